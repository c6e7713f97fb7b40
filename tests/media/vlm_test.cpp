// The picture-model pack against fake Python programs: the section it renders, its answer line, the
// error line shown to users, and the install steps with their exact commands.
#include "indexer/media/vlm.h"
#include "support/media_machine.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace vlm = indexer::media::vlm;
using testsupport::make_program;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// Every rendered section ends with this line, also when there is no caption.
constexpr const char* kClosing = "_Read on this computer. Nothing was sent to any cloud service._\n\n";

}  // namespace

TEST(VlmSection, RendersCaptionObjectsAndText) {
  // An empty result still renders a heading and a closing line. An answer of "{}" is valid too and
  // renders the same, so no field is required.
  EXPECT_EQ(vlm::render_vlm_markdown({}), std::string("## Visual understanding\n\n_Caption unavailable._\n\n") + kClosing);
  EXPECT_EQ(vlm::render_vlm_markdown(*vlm::parse_answer("{}")), vlm::render_vlm_markdown({}));

  vlm::VlmResult r;
  r.caption = "  A dog on a beach.  ";
  // Coordinates round to the nearest whole number, and halves go to the even neighbour: 0.5
  // becomes 0, 1.5 and 2.5 both become 2, 3.5 becomes 4. A box without exactly four numbers, like
  // the three of "ball", is shown as unknown, but the object stays in the list.
  r.objects = {{"dog", {12.4f, 30, 200.6f, 180.2f}}, {"ball", {1, 2, 3}}, {"tie", {0.5f, 1.5f, 2.5f, 3.5f}}};
  // The text block and the counts treat these differently. The block trims " A " and drops the
  // empty entry, while the summary counts all 3 regions and the untrimmed characters: 3 + 0 + 1 =
  // 4.
  r.ocr = {{" A "}, {""}, {"B"}};
  EXPECT_EQ(vlm::render_vlm_markdown(r),
            "## Visual understanding\n\nA dog on a beach.\n\n### Objects and positions\n\n"
            "- **dog**: box (12, 30)\u2013(201, 180)\n- **ball**: box unknown\n- **tie**: box (0, 2)\u2013(2, 4)\n\n"
            "### Text read from the picture\n\n```\nA\nB\n```\n\n- OCR regions: 3 \u00b7 characters: 4\n\n" +
                std::string(kClosing));

  vlm::VlmResult many;
  // Five more than the section lists: it stops at 40 objects however many the model reports.
  many.objects.assign(45, {"cat", {}});
  const std::string md = vlm::render_vlm_markdown(many);
  size_t n = 0;
  // Searching again from p + 1 moves past the match just counted; from p it would find the same
  // one forever.
  for (size_t p = md.find("- **cat**"); p != std::string::npos; p = md.find("- **cat**", p + 1)) ++n;
  EXPECT_EQ(n, 40u);
}

// Unknown keys such as "quad" and "width" are let through, so the script may send more than is
// read here. Duplicate keys are refused at the top level and inside objects, as are a wrong value
// type, text after the object, and an answer that is not an object.
TEST(VlmSection, AnswerLineMustBeOneCleanObject) {
  auto ok = vlm::parse_answer(
      R"({"caption":"x","objects":[{"label":"cup","box":[1,2,3,4]}],"ocr":[{"text":"hi","quad":[1,2]}],"width":3})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->objects[0].box.size(), 4u);
  EXPECT_EQ(ok->ocr[0].text, "hi");
  for (const char* bad : {R"({"caption":"a","caption":"b"})", R"({"objects":[{"label":"a","label":"b"}]})",
                          R"({"caption":1})", R"({"caption":"a"} trailing)", "[1,2]", "{broken"})
    EXPECT_FALSE(vlm::parse_answer(bad)) << bad;
}

// Picks one line out of a program's output and words it for users. In the first case the
// traceback, the source lines and the carriage return are dropped, and the full model id is
// replaced as one piece. The second has no line worth showing, so a fixed hint takes its place.
// The third is cut to 200 characters: 7 for "ERROR: " and 193 of the 250. The last shows the
// replacement ignoring case and leaving the "2" behind.
TEST(VlmErrors, OneLineWorthShowing) {
  struct Case {
    std::string output;
    std::string shown;
  };
  const Case cases[] = {
      {"Traceback (most recent call last):\n  File \"x.py\", line 3, in <module>\n    load()\n    ^^^^^^\n"
       "OSError: microsoft/Florence-2-base-ft does not appear to have a file named config.json\r\n",
       "OSError: the picture model does not appear to have a file named config.json"},
      {"UserWarning: careful\n  warnings.warn(\nTraceback (most recent call last):\n- item\n\n",
       "Try again, or email support@lirvex.app."},
      {"ERROR: " + std::string(250, 'x') + "\n", "ERROR: " + std::string(193, 'x')},
      {"Florence2 and florence2 and Florence", "the picture model2 and the picture model and the picture model"},
  };
  for (const auto& c : cases) EXPECT_EQ(vlm::real_error(c.output), c.shown);
}

// The interpreter is a shell script that logs each start, so a missing log proves that nothing
// ran. The order matters: the two refusals are checked before the first real run creates the log.
TEST(VlmDescribe, RunsTheScriptOnlyWhenReadyAndReadsTheLastObjectLine) {
  testsupport::MediaMachine m;
  const fs::path ran = m.home / "ran.log";
  const fs::path python = vlm::venv_python();
  const fs::path picture = m.home / "p.png";
  write_file(picture, "pixels");
  // Replaces the interpreter with one that prints the given text and exits with the given status.
  // The text sits between single quotes in the shell script, so it must not contain one. $1 is the
  // script's path; $2 and $3 are the option and the picture.
  auto fake = [&](const std::string& out, int status) {
    make_program(python, "#!/bin/sh\necho \"$HF_HOME|$2|$3\" >> '" + ran.string() + "'\nprintf '%s' '" + out +
                             "'\nexit " + std::to_string(status) + "\n");
  };
  fake(R"({"caption":"A red kite over hills"})", 0);
  // The interpreter exists and would answer well, but without the marker it is not started.
  EXPECT_FALSE(vlm::describe_image(m.tools, picture));  // no marker yet
  EXPECT_FALSE(fs::exists(ran));
  write_file(m.home / ".lirvex/models/florence2/.ready", "ok\n");
  ASSERT_TRUE(vlm::vision_ready());
  // A name that is not valid UTF-8 gives no section and starts no program, even with the marker in
  // place.
  EXPECT_FALSE(vlm::describe_image(m.tools, m.home / "bad\xff.png"));
  EXPECT_FALSE(fs::exists(ran));

  struct Case {
    const char* name;
    std::string out;
    int status;
    bool section;
  };
  // The last line that starts an object decides. Noise before it and blank lines after it are
  // skipped, but when it is broken the good line above is not used instead. A good answer from a
  // run that exits with 1 is dropped too.
  const Case cases[] = {
      {"answer after noise", "loading\n{\"caption\":\"A red kite over hills\"}\n\n", 0, true},
      {"broken last object line", "{\"caption\":\"ok\"}\n{\"caption\":\n", 0, false},
      {"no object line", "nothing here\n", 0, false},
      {"failed run", "{\"caption\":\"x\"}\n", 1, false},
  };
  for (const auto& c : cases) {
    fake(c.out, c.status);
    auto md = vlm::describe_image(m.tools, picture);
    EXPECT_EQ(md.has_value(), c.section) << c.name;
    if (c.section) {
      // rfind with position 0 matches only at the start, so this is a prefix check.
      EXPECT_EQ(md->rfind("## Visual understanding\n\nA red kite over hills\n\n", 0), 0u);
    }
  }
  const fs::path script = m.bin() / "lirvex_vision.py";
  // The log grows by one line per run; the first stands for all, since each run gets the same
  // arguments.
  EXPECT_EQ(read_file(ran).substr(0, read_file(ran).find('\n')),
            vlm::huggingface_home().string() + "|--image|" + picture.string());
  // The script is in the bin folder although no install took place in this test.
  EXPECT_NE(read_file(script).find("MODEL_ID = \"microsoft/Florence-2-base-ft\""), std::string::npos);
}

// Runs a whole install without network: python3 and the environment's interpreter are shell
// scripts writing to one log, so the log gives the commands in the order they ran.
TEST(VlmInstall, StepsCommandsAndReadyMarker) {
  testsupport::MediaMachine m;
  m.tools.vision_revision = "0123abcd";
  const fs::path log = m.home / "commands.log";
  // The venv's interpreter: logs every call; the warm-up writes the marker the way the real script does.
  const std::string venv_python =
      "#!/bin/sh\necho \"venv $*\" >> '" + log.string() + "'\n"
      "case \"$2\" in --warmup) mkdir -p \"$HOME/.lirvex/models/florence2\"; echo ok > "
      "\"$HOME/.lirvex/models/florence2/.ready\"; echo \"HF_HOME=$HF_HOME\" >> '" + log.string() + "';"
      " echo '{\"ok\": true, \"warmup\": true}';; esac\nexit 0\n";
  // Kept as a file so that the python3 below can copy it into the new environment with cat,
  // without quoting one shell script inside another.
  write_file(m.home / "venv_python", venv_python);
  // Only "-m venv <dir>" has an effect: it creates the interpreter at <dir>/bin/python, as the
  // real module would. Other calls, such as the "-c" one, are logged and succeed.
  make_program(m.path_dir / "python3",
               "#!/bin/sh\necho \"python3 $1\" >> '" + log.string() + "'\n"
               "if [ \"$1\" = -m ] && [ \"$2\" = venv ]; then mkdir -p \"$3/bin\"; cat '" +
                   (m.home / "venv_python").string() + "' > \"$3/bin/python\"; chmod 755 \"$3/bin/python\"; fi\nexit 0\n");
  // The python3 script calls chmod by its bare name, so it has to be on the machine's PATH before
  // the install starts.
  m.link_system("chmod");
  std::vector<std::pair<std::string, int>> events;
  auto r = vlm::install_vision_pack(m.tools, [&](const std::string& msg, int pct) { events.emplace_back(msg, pct); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(events, (std::vector<std::pair<std::string, int>>{
                        {"Preparing Visual understanding\u2026", 5},
                        {"Setting up local tools\u2026", 15},
                        {"Installing picture tools (several minutes)\u2026", 35},
                        {"Downloading the picture model (~500 MB, once)\u2026", 70},
                        {"What's in a photo is ready", 100}}));
  // The version range of transformers arrives intact as an argument; a shell would have taken its
  // < and > for redirections. HF_HOME is logged by the warm-up, which shows that the model
  // download is pointed at the application's own folder.
  EXPECT_EQ(read_file(log),
            "python3 -c\npython3 -m\n"
            "venv -m pip install --upgrade pip\n"
            "venv -m pip install torch torchvision\n"
            "venv -m pip install pillow timm einops transformers>=4.41,<4.45\n"
            "venv " + (m.bin() / "lirvex_vision.py").string() + " --warmup\n" +
            "HF_HOME=" + vlm::huggingface_home().string() + "\n");
  // The script written is the source tree's file with the revision filled in, nothing else changed.
  std::string expected = read_file(LIRVEX_SOURCE_DIR "/src/indexer/media/lirvex_vision.py");
  // ASSERT, because replace would throw if the placeholder were not found. 10 is the length of
  // "@REVISION@".
  ASSERT_NE(expected.find("REVISION = \"@REVISION@\""), std::string::npos);
  expected.replace(expected.find("@REVISION@"), 10, "0123abcd");
  EXPECT_EQ(read_file(m.bin() / "lirvex_vision.py"), expected);
  EXPECT_TRUE(vlm::vision_ready());
}

// Each block gets one step further than the last, and the recorded percentages show where the
// install stopped.
TEST(VlmInstall, Failures) {
  testsupport::MediaMachine m;
  std::vector<int> percents;
  auto progress = [&](const std::string&, int pct) { percents.push_back(pct); };
  {
    // The machine starts without a python3, so the install ends after its first progress message.
    auto none = vlm::install_vision_pack(m.tools, progress);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().rfind("Python 3.10 or newer is needed for What's in a photo.", 0), 0u);
    EXPECT_EQ(percents, std::vector<int>{5});
  }
  // An environment exists already; pip fails at the PyTorch step with a traceback.
  make_program(m.path_dir / "python3", "#!/bin/sh\nexit 0\n");
  // Only commands that mention torch fail, so upgrading pip still passes. The user sees the step's
  // own sentence, then the ERROR line without the traceback above it.
  make_program(vlm::venv_python(), "#!/bin/sh\ncase \"$*\" in *torch*) printf 'Traceback\\nERROR: No matching "
                                   "distribution found for torch\\n' >&2; exit 1;; esac\nexit 0\n");
  m.tools.forget_lookups();  // as every feature install begins: programs are looked up anew
  {
    percents.clear();
    auto torch = vlm::install_vision_pack(m.tools, progress);
    ASSERT_FALSE(torch);
    EXPECT_EQ(torch.error(), "Could not install PyTorch. Check your network and try again. Install step failed. "
                             "ERROR: No matching distribution found for torch");
    EXPECT_EQ(percents, (std::vector<int>{5, 15, 35}));
  }
  // Without a reviewed revision nothing is installed: no pip step runs.
  m.tools.vision_revision = "";
  // This interpreter leaves a file behind on any call. The progress still reaches 35, so the
  // missing file, not the percentages, proves that no pip command ran.
  make_program(vlm::venv_python(), "#!/bin/sh\necho ran > '" + (m.home / "pip.log").string() + "'\nexit 0\n");
  percents.clear();
  auto refused = vlm::install_vision_pack(m.tools, progress);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This build does not name a reviewed revision of the picture model, so What's in a photo "
                             "cannot be installed.");
  EXPECT_EQ(percents, (std::vector<int>{5, 15, 35}));
  EXPECT_FALSE(fs::exists(m.home / "pip.log"));
}

/*
 * Installs and runs an optional picture model in a private Python environment and turns its answer
 * into Markdown. install_vision_pack finds a system Python, builds the environment, installs the
 * packages and runs the script once to warm up. Later, describe_image runs the same script on one
 * picture, passes a JSON line of its output to parse_answer and the result to render_vlm_markdown.
 * Both runs share the script path, the environment's Python and the Hugging Face folder, so the
 * folder settings must stay the same in both. Install errors reach the user as text, whereas
 * describe_image answers a failure with no section.
 */
#include "indexer/media/vlm.h"

#include "account/home.h"
#include "config/embedded.h"
#include "indexer/media/tools.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/unicode_text.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

namespace fs = std::filesystem;
using nlohmann::json;

namespace indexer::media::vlm {
namespace {

constexpr const char* kSupportEmail = "support@lirvex.app";
constexpr const char* kModelId = "microsoft/Florence-2-base-ft";

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// nearbyint follows the current rounding mode, by default ties to even: 2.5 gives 2 and 3.5 gives
// 4.
std::string round_even(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(std::nearbyint(v)));
  return buf;
}

}  // namespace

fs::path venv_python() { return account::lirvex_home() / "venv-vision" / "bin" / "python"; }
fs::path huggingface_home() { return account::lirvex_home() / "models" / "huggingface"; }

// Both files must exist: the environment's Python alone does not show that the model is ready.
// describe_image asks this before each run, and install_vision_pack asks it as its final check.
bool vision_ready() {
  return is_file(venv_python()) && is_file(account::lirvex_home() / "models" / "florence2" / ".ready");
}

// Writes the script out afresh on each call, so the file on disk follows the embedded text and the
// revision in the current settings. The atomic replacement keeps a run that starts meanwhile from
// reading a half-written script.
util::Result<fs::path> vision_script_path(const tools::Settings& settings) {
  auto bin = tools::lirvex_bin_dir();
  if (!bin) return std::move(bin).take_error();
  // The script is a file of the source tree, embedded at build time; the revision is filled in here.
  std::string script(config::embedded::vision_script_py());
  // 10 is the length of the placeholder and must change with it. One occurrence is filled in, the
  // first.
  if (const size_t at = script.find("@REVISION@"); at != std::string::npos) script.replace(at, 10, settings.vision_revision);
  const fs::path path = *bin / "lirvex_vision.py";
  if (auto w = util::replace_file_atomically(path, script); !w) return std::move(w).take_error();
  return path;
}

// Lets the candidate judge itself: it exits with 0 from version 3.10 on and with 1 below. A
// candidate that cannot be started counts as unsupported too.
bool python_is_supported(const tools::Settings& settings, const fs::path& python) {
  util::process::Options options;
  options.pass_to_stderr = true;
  auto out = tools::run_helper(
      settings, tools::Helper::which,
      {python.native(), "-c", "import sys; raise SystemExit(0 if sys.version_info >= (3, 10) else 1)"}, options);
  return out && out->success();
}

// Picks the one line of a Python or pip error output worth showing. It searches from the end,
// because a Python traceback puts the exception last, and passes over blank lines, marker lines,
// traceback frames and warnings. For a traceback ending in "ValueError: Florence-2 failed" it
// returns "ValueError: the picture model failed". If no line is left, the user gets a general
// hint.
std::string real_error(const std::string& error_output) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= error_output.size()) {
    size_t end = error_output.find('\n', start);
    std::string line = error_output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string chosen;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string t(util::trim(*it));
    if (t.empty() || t[0] == '~' || t[0] == '^') continue;
    bool skip = false;
    for (const char* p : {"Traceback", "warnings.warn", "A new version of the following files", ". Make sure", "- ",
                          "File \""})
      skip = skip || util::starts_with(t, p);
    if (skip || t.find("Warning:") != std::string::npos) continue;
    chosen = t;
    break;
  }
  // Longest name first: replacing the short name early would leave pieces such as "microsoft/" or
  // "-base-ft" around the new words.
  for (const char* name : {kModelId, "Florence-2-base-ft", "Florence-2", "florence2", "Florence"}) {
    const std::string n = name;
    // 17 is the length of "the picture model", so the search goes on after the inserted text.
    for (size_t pos = chosen.find(n); pos != std::string::npos; pos = chosen.find(n, pos + 17))
      chosen.replace(pos, n.size(), "the picture model");
  }
  if (chosen.empty()) return std::string("Try again, or email ") + kSupportEmail + ".";
  return std::string(util::first_chars(chosen, 200));
}

// Installs into whichever environment the given Python belongs to, so callers pass venv_python()
// to keep the system's packages untouched. The two errors differ: the first means pip could not be
// run, the second that it ran and failed, with the reason taken from its error output.
util::Status pip_install(const tools::Settings& settings, const fs::path& python,
                         const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{python.native(), "-m", "pip", "install"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto out = tools::run_helper(settings, tools::Helper::python, argv);
  if (!out) return util::err("pip failed: " + out.error());
  if (!out->success()) return util::err("Install step failed. " + real_error(util::lossy_utf8(out->err)));
  return {};
}

util::Status install_vision_pack(const tools::Settings& settings, const Progress& progress) {
  progress("Preparing Visual understanding\u2026", 5);
  std::optional<fs::path> python;
  // Fixed places come before the search by name below. A bare python3 can be any version, which is
  // why each candidate is also checked with python_is_supported.
  for (const char* p : {"/usr/local/bin/python3.12", "/usr/local/bin/python3.11", "/usr/local/bin/python3.10",
                        "/usr/local/bin/python3", "/usr/bin/python3.12", "/usr/bin/python3.11", "/usr/bin/python3"}) {
    if (const fs::path place = settings.fixed_place(p); is_file(place) && python_is_supported(settings, place)) {
      python = place;
      break;
    }
  }
  for (const char* name : {"python3.12", "python3.11", "python3.10", "python3", "python"}) {
    if (python) break;
    if (auto found = tools::which(settings, name); found && python_is_supported(settings, *found)) python = *found;
  }
  if (!python)
    return util::err("Python 3.10 or newer is needed for What's in a photo. Install Python 3 with "
                     "`sudo apt install python3 python3-venv`, then click Install again.");
  const fs::path env = account::lirvex_home() / "venv-vision";
  progress("Setting up local tools\u2026", 15);
  // An environment left by an earlier attempt is reused, so clicking Install again goes on to the
  // packages without building it anew. The system Python found above serves just this step; the
  // later ones use the environment's own.
  if (!is_file(venv_python())) {
    util::process::Options options;
    options.pass_to_stderr = true;
    auto out =
        tools::run_helper(settings, tools::Helper::python, {python->native(), "-m", "venv", env.native()}, options);
    if (!out) return util::err("Could not set up Visual understanding: " + out.error());
    if (!out->success()) return util::err("Could not create the local Python environment for What's in a photo.");
  }
  if (!is_file(venv_python())) return util::err("Python environment is missing. Click Install again.");

  progress("Installing picture tools (several minutes)\u2026", 35);
  // The model repository's code runs on this computer: only a reviewed revision of it.
  if (settings.vision_revision.empty())
    return util::err("This build does not name a reviewed revision of the picture model, so What's in a photo cannot "
                     "be installed.");
  if (auto r = pip_install(settings, venv_python(), {"--upgrade", "pip"}); !r) return r;
  if (auto r = pip_install(settings, venv_python(), {"torch", "torchvision"}); !r)
    return util::err("Could not install PyTorch. Check your network and try again. " + r.error());
  // The upper bound is part of the requirement: without it pip could choose a transformers release
  // outside the range given here.
  if (auto r = pip_install(settings, venv_python(), {"pillow", "timm", "einops", "transformers>=4.41,<4.45"}); !r) return r;

  auto script = vision_script_path(settings);
  if (!script) return std::move(script).take_error();
  progress("Downloading the picture model (~500 MB, once)\u2026", 70);
  std::error_code ec;
  fs::create_directories(huggingface_home(), ec);
  util::process::Options options;
  // HF_HOME tells the Hugging Face libraries where to keep downloads. describe_image sets the same
  // folder, so it finds the model fetched by this warm-up.
  options.env = {{"HF_HOME", huggingface_home().native()}};
  auto warm = tools::run_helper(settings, tools::Helper::python,
                                {venv_python().native(), script->native(), "--warmup"}, options);
  if (!warm) return util::err("Could not start the picture download: " + warm.error());
  if (!warm->success()) return util::err("Could not finish the download. " + real_error(util::lossy_utf8(warm->err)));
  progress("What's in a photo is ready", 100);
  if (!vision_ready()) return util::err("Vision pack installed but not detected. Reopen Lirvex and try again.");
  return {};
}

std::optional<VlmResult> parse_answer(const std::string& line) {
  bool duplicate = false;
  // One set of names per open object, innermost last. Two entries of "objects" may therefore each
  // have a "label", while a name repeated within one object rejects the answer. The parser alone
  // would accept the repeat without an error.
  std::vector<std::set<std::string>> keys;
  json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) keys.emplace_back();
    if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == json::parse_event_t::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  // With false as the last argument, bad JSON yields a discarded value instead of an exception.
  json j = json::parse(line, cb, false);
  if (duplicate || j.is_discarded() || !j.is_object()) return std::nullopt;
  VlmResult r;
  // Absent members keep their defaults, but one of the wrong type, such as a number as caption,
  // makes get throw and the entire answer is dropped.
  try {
    if (j.contains("caption")) r.caption = j.at("caption").get<std::string>();
    if (j.contains("objects")) {
      for (const auto& o : j.at("objects")) {
        VlmObject obj;
        if (!o.is_object()) return std::nullopt;
        if (o.contains("label")) obj.label = o.at("label").get<std::string>();
        if (o.contains("box")) obj.box = o.at("box").get<std::vector<float>>();
        r.objects.push_back(std::move(obj));
      }
    }
    if (j.contains("ocr")) {
      for (const auto& o : j.at("ocr")) {
        if (!o.is_object()) return std::nullopt;
        r.ocr.push_back({o.contains("text") ? o.at("text").get<std::string>() : ""});
      }
    }
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return r;
}

std::optional<std::string> describe_image(const tools::Settings& settings, const fs::path& image) {
  if (!vision_ready()) return std::nullopt;
  // Checked before the script is written or a process started; such a picture simply gets no
  // section.
  if (!util::is_valid_utf8(image.native())) return std::nullopt;
  auto script = vision_script_path(settings);
  if (!script) return std::nullopt;
  util::process::Options options;
  options.env = {{"HF_HOME", huggingface_home().native()}};
  auto out = tools::run_helper(settings, tools::Helper::python,
                               {venv_python().native(), script->native(), "--image", image.native()}, options);
  if (!out) return std::nullopt;
  // The one failure here that is logged, cut to 400 characters; the others return without a trace.
  if (!out->success()) {
    util::log::write("vlm", util::first_chars(util::lossy_utf8(out->err), 400));
    return std::nullopt;
  }
  const std::string text = util::lossy_utf8(out->out);
  size_t end = text.size();
  while (true) {
    size_t begin = text.rfind('\n', end == 0 ? 0 : end - 1);
    size_t from = begin == std::string::npos ? 0 : begin + 1;
    std::string line(util::trim(std::string_view(text).substr(from, end - from)));
    if (!line.empty() && line[0] == '{') {
      // The last line that starts with a brace decides. If it does not parse, earlier lines are
      // not tried.
      auto parsed = parse_answer(line);
      if (!parsed) return std::nullopt;
      return render_vlm_markdown(*parsed);
    }
    if (begin == std::string::npos || from == 0) return std::nullopt;
    end = begin;
  }
}

std::string render_vlm_markdown(const VlmResult& r) {
  std::string out = "## Visual understanding\n\n";
  std::string caption(util::trim(r.caption));
  out += r.caption.empty() ? std::string("_Caption unavailable._\n\n") : caption + "\n\n";
  if (!r.objects.empty()) {
    out += "### Objects and positions\n\n";
    // Objects after the fortieth are left out without a note.
    for (size_t i = 0; i < r.objects.size() && i < 40; ++i) {
      const auto& o = r.objects[i];
      std::string box = "box unknown";
      // parse_answer accepts a box of any length, so the size is checked before indexing. A box of
      // 1.5, 2.5, 10, 20 is written as (2, 2)–(10, 20).
      if (o.box.size() >= 4)
        box = "box (" + round_even(o.box[0]) + ", " + round_even(o.box[1]) + ")\u2013(" + round_even(o.box[2]) + ", " +
              round_even(o.box[3]) + ")";
      out += "- **" + o.label + "**: " + box + "\n";
    }
    out += "\n";
  }
  if (!r.ocr.empty()) {
    out += "### Text read from the picture\n\n```\n";
    size_t chars = 0;
    for (const auto& o : r.ocr) {
      chars += util::count_chars(o.text);
      std::string t(util::trim(o.text));
      if (!t.empty()) out += t + "\n";
    }
    out += "```\n\n- OCR regions: " + std::to_string(r.ocr.size()) + " \u00b7 characters: " + std::to_string(chars) +
           "\n\n";
  }
  out += "_Read on this computer. Nothing was sent to any cloud service._\n\n";
  return out;
}

}  // namespace indexer::media::vlm

// Tesseract's TSV words, the on-screen text section, and the image document with the real tesseract.
#include "indexer/media/ocr.h"
#include "media/media_fixtures.h"
#include "support/media_machine.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace ocr = indexer::media::ocr;
namespace tools = indexer::media::tools;
using testsupport::make_program;

namespace {

// Tesseract's TSV header, twelve column names with real tabs and a real newline in the string, so
// the fake tesseract further down can print it from single quotes as it stands.
constexpr const char* kHead =
    "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n";

// Gives one twelve-field line: six leading fields (page, block, paragraph and word fixed at 1),
// then box, confidence and text. The box must bring its own three tabs, as in "1\t2\t3\t4", or the
// later fields shift.
std::string row(int level, int line, const std::string& box, const std::string& conf, const std::string& text) {
  return std::to_string(level) + "\t1\t1\t1\t" + std::to_string(line) + "\t1\t" + box + "\t" + conf + "\t" + text + "\n";
}

// Top 0, height 10 and confidence 90 are fixed, so a test varies the text, the line number and the
// horizontal place.
ocr::OcrWord word(const std::string& text, uint32_t line = 1, uint32_t left = 0, uint32_t width = 10) {
  return {text, left, 0, width, 10, 90, line};
}

}  // namespace

TEST(OcrTsv, KeepsConfidentWordsOnly) {
  // Each dropped row fails for one reason: confidence under 20, negative or unreadable, a level
  // other than 5 or unreadable, blank text, or eleven fields. A bad box number does not drop its
  // word; that number becomes 0.
  const std::string tsv = std::string("header is skipped whatever it holds\t5\n") +
                          row(5, 1, "1\t2\t3\t4", "20", "  kept  ") + row(5, 1, "1\t2\t3\t4", "19.9", "low") +
                          row(4, 1, "1\t2\t3\t4", "95", "line-level") + row(5, 1, "1\t2\t3\t4", "-1", "minus") +
                          row(5, 1, "1\t2\t3\t4", "abc", "unreadable") + row(5, 1, "1\t2\t3\t4", "90", "   ") +
                          "5\t1\t1\t1\t1\t1\t1\t2\t3\t4\t90\n" +  // 11 fields
                          row(5, 2, "+7\tjunk\t99999999999\t5", "88.5", "boxes") + "x\t1\t1\t1\t1\t1\t1\t1\t1\t1\t90\tbadlevel\r\n";
  auto words = ocr::parse_tsv(tsv);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].text, "kept");
  // The limit is inclusive: 20 stays while 19.9 goes.
  EXPECT_EQ(words[0].conf, 20.0f);
  EXPECT_EQ(words[1].text, "boxes");
  EXPECT_EQ(words[1].left, 7u);
  EXPECT_EQ(words[1].top, 0u);     // unreadable
  EXPECT_EQ(words[1].width, 0u);   // out of range
  EXPECT_EQ(words[1].height, 5u);
  EXPECT_EQ(words[1].line, 2u);
}

TEST(OcrSection, StatisticsFullTextAndTable) {
  // The words come out of line order on purpose: the full text is grouped by line, while the table
  // and the order inside a line follow the input. Centres decide the region: in a width of 300 a
  // third is 100, so 95 + 5 = 100 is "center" and 94 + 5 = 99 is still "left".
  std::vector<ocr::OcrWord> words = {word("second", 2, 95, 10), word("a|b", 1, 94, 10), word("\xc3\xa9t\xc3\xa9", 2)};
  words[0].conf = 91;
  words[1].conf = 90;
  words[2].conf = 92.5;
  // Characters are code points, 6 + 3 + 3 = 12, although "été" is five bytes. With spaces it is 3
  // + 10 plus the newline between the two lines, 14. The average is 273.5 / 3 = 91.17. The pipe is
  // escaped in the table, where it would end the cell, and left alone in the fenced text.
  EXPECT_EQ(ocr::render_ocr_section(words, 300, 30),
            "## On-screen text\n\n"
            "- Words: 3\n"
            "- Characters (letters/digits in words): 12\n"
            "- Characters including spaces: 14\n"
            "- Lines: 2\n"
            "- Average OCR confidence: 91%\n\n"
            "### Full text\n\n```\na|b\nsecond \xc3\xa9t\xc3\xa9\n```\n\n"
            "### Text map (what / where / size)\n\n"
            "| Text | Chars | Region | Box (x, y, w\u00d7h px) | Confidence |\n"
            "| --- | ---: | --- | --- | ---: |\n"
            "| second | 6 | top-center | 95, 0 \u00b7 10\u00d710 | 91% |\n"
            "| a\\|b | 3 | top-left | 94, 0 \u00b7 10\u00d710 | 90% |\n"
            "| \xc3\xa9t\xc3\xa9 | 3 | top-left | 0, 0 \u00b7 10\u00d710 | 92% |\n\n");
}

TEST(OcrSection, TableStopsAtEightyRows) {
  // 80 words fill the table exactly and need no note; 81 is the first size that does. With a
  // picture size of 0 by 0 the region is "center", which the search string below relies on.
  for (size_t n : {80u, 81u}) {
    std::vector<ocr::OcrWord> words(n, word("w"));
    const std::string md = ocr::render_ocr_section(words, 0, 0);
    size_t rows = 0;
    for (size_t pos = md.find("| w | 1 | center |"); pos != std::string::npos; pos = md.find("| w | 1 | center |", pos + 1))
      ++rows;
    EXPECT_EQ(rows, 80u);
    EXPECT_EQ(md.find("more words omitted") != std::string::npos, n == 81) << n;
    if (n == 81) {
      EXPECT_NE(md.find("\n_1 more words omitted from the table._\n\n"), std::string::npos);
    }
  }
  // A single line has no newline to add, so the count is just the four letters.
  EXPECT_NE(ocr::render_ocr_section({word("solo")}, 10, 10).find("- Characters including spaces: 4\n"),
            std::string::npos);
}

TEST(OcrImage, RealTesseractReadsTheDrawnWords) {
  testsupport::MediaMachine m;
  m.link_system("tesseract");
  const fs::path img = m.home / "shot.png";
  ASSERT_TRUE(mediafix::text_picture(img, "INVOICE 4821 PAID"));
  auto doc = ocr::extract_image_text(m.tools, img);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->rfind("## File\n\n- Name: `shot.png`\n- Format: PNG\n- Bytes: ", 0), 0u) << *doc;
  // 900 × 240 is 216,000 pixels, shown as 0.22 megapixels.
  EXPECT_NE(doc->find("- Pixels: 900\u00d7240 (0.22 megapixels)\n\n## Visual appearance\n\n"), std::string::npos);
  EXPECT_NE(doc->find("## Visual understanding\n\nNot installed."), std::string::npos);
  EXPECT_NE(doc->find("## On-screen text\n\n- Words: 3\n"), std::string::npos) << *doc;
  EXPECT_NE(doc->find("```\nINVOICE 4821 PAID\n```"), std::string::npos) << *doc;
  EXPECT_TRUE(doc->ends_with("## Extract notes\n\n- Engine: local pixel analysis + Tesseract OCR (offline). No cloud "
                             "vision model.\n"));
  EXPECT_EQ(ocr::ocr_plain_text(m.tools, img), "INVOICE 4821 PAID");
}

TEST(OcrImage, WithoutUsableTesseract) {
  testsupport::MediaMachine m;
  const fs::path img = m.home / "plain.png";
  mediafix::write_png(img, 40, 40, 128, 128, 128);
  struct Case {
    const char* name;
    std::string program;  // body of a fake tesseract in bin; empty: none at all
    const char* section;
    const char* engine;
  };
  const fs::path log = m.home / "modes.log";
  // The order matters: a program written for one case stays in bin, so the case without tesseract
  // has to come first.
  const Case cases[] = {
      {"missing", "", "Not extracted. Install **Text in images** in Features", " only. Tesseract not installed.\n"},
      {"fails in every mode", "#!/bin/sh\necho \"$6\" >> '" + log.string() + "'\nexit 1\n",
       "No readable text found (photo without type, or very small type).\n\n", " + Tesseract OCR (offline)."},
  };
  for (const auto& c : cases) {
    // The fake logs its sixth argument, the page mode, before it fails. A failure in each mode
    // still gives a document, with a sentence in place of the text.
    if (!c.program.empty()) make_program(m.bin() / "tesseract", c.program);
    auto doc = ocr::extract_image_text(m.tools, img);
    ASSERT_TRUE(doc) << c.name << ": " << doc.error();
    EXPECT_NE(doc->find(std::string("## On-screen text\n\n") + c.section), std::string::npos) << c.name;
    EXPECT_NE(doc->find(c.engine), std::string::npos) << c.name;
  }
  // The log belongs to the second case alone, since the first had no program to run. It shows the
  // modes tried and their order.
  EXPECT_EQ(testsupport::read_file(log), "6\n11\n3\n");
}

TEST(OcrImage, FirstModeWithWordsEndsTheRunsAndAHungRunEndsTheOcr) {
  testsupport::MediaMachine m;
  const fs::path log = m.home / "modes.log";
  // The row's "\\t" reaches the shell as a backslash and a t, which printf turns into a tab. Its
  // twelve fields and confidence of 96 pass the filter of parse_tsv.
  const std::string found = "printf '" + std::string(kHead) + "' \n" +
                            "printf '5\\t1\\t1\\t1\\t1\\t1\\t0\\t0\\t5\\t5\\t96\\tfound\\n'\n";
  // Short enough to cut off the 20-second sleep below, long enough for the fake that answers at
  // once.
  m.tools.time_limits[tools::Helper::tesseract] = std::chrono::seconds(3);

  // Words in the first mode: no other mode runs.
  make_program(m.bin() / "tesseract", "#!/bin/sh\necho \"$6\" >> '" + log.string() + "'\n" + found);
  // x.png is not created: the fake does not look at its input.
  auto words = ocr::run_tesseract_tsv(m.tools, m.home / "x.png");
  ASSERT_TRUE(words);
  ASSERT_EQ(words->size(), 1u);
  EXPECT_EQ((*words)[0].text, "found");
  EXPECT_EQ(testsupport::read_file(log), "6\n");

  // A run that hangs costs one time limit, not one per mode: the picture's OCR ends there.
  std::filesystem::remove(log);
  // Only mode 6 sleeps; the other modes would print a word, so an empty result shows that they
  // were not tried. The old log had to go first because the script appends.
  make_program(m.bin() / "tesseract", "#!/bin/sh\necho \"$6\" >> '" + log.string() + "'\n" +
                                          "if [ \"$6\" = 6 ]; then sleep 20; fi\n" + found);
  auto hung = ocr::run_tesseract_tsv(m.tools, m.home / "x.png");
  ASSERT_TRUE(hung);
  // A time-out counts as a picture without words, not as an error.
  EXPECT_TRUE(hung->empty());
  EXPECT_EQ(testsupport::read_file(log), "6\n");  // modes 11 and 3 never ran

  // Extraction failures of the image itself.
  auto missing = ocr::extract_image_text(m.tools, m.home / "missing.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  testsupport::write_file(m.home / "bad.png", "x");
  auto bad = ocr::extract_image_text(m.tools, m.home / "bad.png");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "This picture is damaged or not a picture this application reads");
}

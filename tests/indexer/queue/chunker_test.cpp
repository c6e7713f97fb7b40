/*
 * Pins down how a note's text is cut into chunks for the index. semantic_chunk drops sections by
 * heading and single noise lines, then packs the remaining paragraphs into chunks of at most 3200
 * bytes with a heading, a token estimate and some overlap; the tests follow roughly that order.
 * The closing tests cover two other ways in: chunk_whole, which keeps the noise, and
 * written_noise, whose result is handed to chunk_edited_note. Expected contents are exact, so a
 * change in cleaning or packing shows up as a byte difference.
 */
#include "indexer/queue/chunker.h"
#include "util/path_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using indexer::chunker::is_noise_line;
using indexer::chunker::kMaxChunkBytes;
using indexer::chunker::semantic_chunk;
using indexer::chunker::strip_noise_lines;
using indexer::chunker::TextChunk;

struct Expected {
  std::string content;
  std::vector<std::string> heading;
};

// The size is asserted first because the loop indexes want by the length of got. The assertion
// leaves only this helper, so the calling test goes on after a mismatch.
void expect_chunks(const std::vector<TextChunk>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].index, i);
    EXPECT_EQ(got[i].content, want[i].content) << "chunk " << i;
    EXPECT_EQ(got[i].heading_path, want[i].heading) << "chunk " << i;
  }
}

// Words "w0000 w0001 ..." of 5 bytes each, separated by single spaces.
std::string words(size_t n, char letter = 'w') {
  // For n above zero the result has 6n - 1 bytes, which the tests use to aim at limits: 80 words
  // give 479, 333 give 1997 and 532 give 3191. The fixed width holds up to 10000 words.
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out.push_back(' ');
    char buf[32];
    snprintf(buf, sizeof buf, "%c%04zu", letter, i);
    out += buf;
  }
  return out;
}

TEST(ChunkerNoise, LinesClassified) {
  struct Case {
    std::string line;
    bool noise;
  };
  // Several rows differ in one detail: brightness counts as noise with a percent sign or a figure
  // in backticks beside it but not as a plain word, the colour code counts once a pixel size
  // follows, and confidence counts at the start of the line but not after "OCR".
  const std::vector<Case> cases = {
      {"", false},
      {"| a | b |", true},
      {"  | indented table", false},  // callers pass trimmed lines; only the first character counts
      {"Brightness: 52%", true},
      {"Mean BRIGHTNESS `0.4`", true},
      {"brightness is a word here", false},
      {"- Dominant colors: red, blue", true},
      {"Color temperature: warm", true},
      {"Where colors sit in the frame", true},
      {"a 3\u00d73 grid", true},
      {"a 3X3 grid", true},
      {"swatch `#ff0000` at 12px", true},
      {"swatch `#ff0000` only", false},
      {"Confidence: 91", true},
      {"OCR confidence 91", false},
      {"An ordinary sentence.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_noise_line(c.line), c.noise) << c.line;
}

TEST(ChunkerNoise, StripKeepsOtherLinesUnchanged) {
  // The tab before "Brightness" does not hide that line from the noise rule, yet a kept line keeps
  // its own indentation. The line break at the very end is dropped.
  EXPECT_EQ(strip_noise_lines("  indented\n| row |\r\n\tBrightness 3%\nlast\n"), "  indented\nlast");
  EXPECT_EQ(strip_noise_lines("a\n\nb"), "a\n\nb");
  EXPECT_EQ(strip_noise_lines(""), "");
}

TEST(ChunkerSections, NothingIndexableGivesNoChunk) {
  for (const std::string text : {"", "   \n\t \n", "| a | b |\n| --- | --- |\n", "Brightness 40%\nConfidence: 90\n",
                                 "\u3000\u00a0\n"}) {
    EXPECT_TRUE(semantic_chunk(text).empty()) << text;
  }
}

TEST(ChunkerSections, DroppedAndKeptSectionsByHeading) {
  struct Case {
    std::string heading;
    bool kept;
  };
  // The heading is matched from its start and without regard to case: "Files" goes, but "Profile"
  // and "My file" stay although they contain the same letters. "Notes" alone stays, while "Extract
  // notes" goes.
  const std::vector<Case> cases = {
      {"File facts", false},        {"Files", false},       {"DOCUMENT STATS", false},
      {"Visual appearance", false}, {"visual Journal", false}, {"Extract notes", false},
      {"Where colors sit", false},  {"Text map", false},    {"Objects and positions", false},
      {"Profile", true},            {"My file", true},      {"Notes", true},
  };
  for (const auto& c : cases) {
    const std::string text = "## Intro\n\nLead paragraph.\n\n## " + c.heading + "\n\nSecret body text.\n";
    const auto chunks = semantic_chunk(text);
    ASSERT_EQ(chunks.size(), 1u) << c.heading;
    const std::string kept = "## Intro\n\nLead paragraph.\n\n## " + c.heading + "\n\nSecret body text.";
    EXPECT_EQ(chunks[0].content, c.kept ? kept : "## Intro\n\nLead paragraph.") << c.heading;
  }
}

TEST(ChunkerSections, OnlyDroppedSectionsFallBackToWholeText) {
  // Dropping the File section would leave nothing, so the whole text is used instead, heading
  // included. The noise rule still applies to it, which is why the table row is missing.
  const auto chunks = semantic_chunk("## File\n\n- Name: x\n| row |\n");
  expect_chunks(chunks, {{"## File\n\n- Name: x", {}}});
}

TEST(ChunkerSections, LevelThreeHeadingsStayInTextAndSetHeading) {
  const std::string body = words(80);  // 479 bytes, long enough to keep its heading
  // A heading counts when it opens its paragraph. Here it is the second line of the first
  // paragraph, so the path stays empty despite the length; in the second call a blank line puts it
  // at the start of its own paragraph.
  const auto chunks = semantic_chunk("Intro line\n### Sub part\n\n" + body + "\n");
  expect_chunks(chunks, {{"Intro line\n### Sub part\n\n" + body, {}}});

  const auto headed = semantic_chunk("Intro line\n\n### Sub part\n\n" + body + "\n");
  expect_chunks(headed, {{"Intro line\n\n### Sub part\n\n" + body, {"Sub part"}}});
}

TEST(ChunkerSections, MarkdownTableIsNotIndexed) {
  const auto chunks = semantic_chunk("Before\n| a | b |\n| --- | --- |\n| 1 | 2 |\nAfter\n");
  expect_chunks(chunks, {{"Before\nAfter", {}}});
}

TEST(ChunkerSections, OcrSectionCleaning) {
  struct Case {
    std::string name;
    std::string body;
    std::string cleaned;
  };
  // Cleaning depends on the subheading last seen. Under "Full text" even two-letter lines and
  // blank lines stay; under "Text map", or after a table head with a confidence column, lines are
  // skipped; elsewhere list items and short lines go. In the third row the skipping would remove
  // everything, so the body is cleaned by the noise rule alone, which drops the table head and
  // keeps the long line.
  const std::vector<Case> cases = {
      {"full text keeps short lines and blank lines until the next subheading",
       "- Words: 3\n### Full text\n\nab\n\ncd\n### Other\nshort\nthis line is long enough\n",
       "ab\n\ncd\nthis line is long enough"},
      {"text map rows skipped until the next subheading",
       "### Text map (what / where / size)\nsome long line of text here\n| a | b |\n### Notes heading line\n"
       "another long line of text\n",
       "### Notes heading line\nanother long line of text"},
      {"a confidence table head starts skipping; nothing left falls back to the noise rule",
       "| text | confidence |\nlong line after the table\n", "long line after the table"},
      {"noise inside the full text is dropped", "### Full text\nBrightness 50%\nkept\n", "kept"},
      {"outside the full text, list items and short lines are dropped",
       "- a list item that is long\ntiny\nA sentence long enough.\n", "A sentence long enough."},
  };
  for (const auto& heading : {std::string("On-screen text"), std::string("OCR result")}) {
    for (const auto& c : cases) {
      const auto chunks = semantic_chunk("## " + heading + "\n\n" + c.body);
      ASSERT_EQ(chunks.size(), 1u) << c.name;
      EXPECT_EQ(chunks[0].content, "## " + heading + "\n\n" + c.cleaned) << c.name;
    }
  }
}

TEST(ChunkerSections, PictureModelSectionCleaning) {
  // Unlike in the OCR sections, list items stay here. The caption subheading, the table row and
  // the two lines about a model that is not installed go, and from "Objects" on everything goes,
  // the ordinary sentence after the list included.
  const std::string text =
      "## Visual understanding\n\n"
      "A red bicycle leaning against a wall.\n"
      "### Caption\n"
      "| a | b |\n"
      "- detail that stays\n"
      "Model not installed here\n"
      "Then open **Features to add it\n"
      "### Objects\n"
      "- bicycle\n"
      "Text after the objects\n";
  expect_chunks(semantic_chunk(text),
                {{"## Visual understanding\n\nA red bicycle leaning against a wall.\n- detail that stays", {}}});

  // The fixed "not installed" paragraph leaves nothing, so the section disappears.
  const std::string not_installed =
      "## Summary\n\nKept text.\n\n## Visual understanding\n\nNot installed. Open **Features \u2192 What's in a "
      "photo** (~0.5 to 2 GB, one time) then reindex.\n";
  expect_chunks(semantic_chunk(not_installed), {{"## Summary\n\nKept text.", {}}});
}

TEST(ChunkerSections, ImageDocumentLayout) {
  const std::string note =
      "# photo\n\nSource file: `photo.png`\nProcessed: local Lirvex extract (image)\n\n"
      "## File\n\n- Name: `photo.png`\n- Format: PNG\n- Bytes: 1234\n- Pixels: 640\u00d7480 (0.31 megapixels)\n\n"
      "## Visual appearance\n\n- Brightness: 52%\n- Dominant colors: red\n\n"
      "## Visual understanding\n\nA red bicycle leaning against a brick wall.\n### Objects\n- bicycle\n\n"
      "## On-screen text\n\n- Words: 3\n- Characters (letters/digits in words): 12\n- Lines: 2\n"
      "- Average OCR confidence: 91%\n\n### Full text\n\n```\nOPEN\nMon-Fri 9-5\n```\n\n"
      "### Text map (what / where / size)\n\n| Text | Chars | Region | Box (x, y, w\u00d7h px) | Confidence |\n"
      "| --- | ---: | --- | --- | ---: |\n| OPEN | 4 | top-left | 1, 2 \u00b7 3\u00d74 | 90% |\n\n"
      "## Extract notes\n\n- Engine: local pixel analysis only. Tesseract not installed.\n";
  // What is left after the rules above work together: the File, Visual appearance and Extract
  // notes sections go by heading, the object list and the text map go inside their sections, and
  // the short line "OPEN" and the code fences survive because they stand under "Full text".
  const std::string expected =
      "# photo\n\nSource file: `photo.png`\nProcessed: local Lirvex extract (image)\n\n"
      "## Visual understanding\n\nA red bicycle leaning against a brick wall.\n\n"
      "## On-screen text\n\n```\nOPEN\nMon-Fri 9-5\n```";
  // Under 397 bytes: the final chunk drops its heading.
  expect_chunks(semantic_chunk(note), {{expected, {}}});

  // Long enough, the chunk carries the latest heading seen.
  const std::string long_note = note + "\n## Summary\n\n" + words(70) + "\n";
  expect_chunks(semantic_chunk(long_note), {{expected + "\n\n## Summary\n\n" + words(70), {"Summary"}}});
}

TEST(ChunkerSections, CompanionHeaderTitleBecomesHeading) {
  const std::string body = words(70);
  const std::string note = "# Annual report\n\nSource file: `annual_report.pdf`\nProcessed: local Lirvex extract (pdf)\n\n"
                           "## Document stats\n\n- Characters: 5\n- Words: 1\n- Non-empty lines: 1\n\n"
                           "## Content\n\n" + body + "\n\n";
  // The path holds the latest heading alone, not the chain above it: "Content" replaces "Annual
  // report". The removed statistics section leaves no trace in it.
  expect_chunks(semantic_chunk(note),
                {{"# Annual report\n\nSource file: `annual_report.pdf`\nProcessed: local Lirvex extract (pdf)\n\n"
                  "## Content\n\n" + body,
                  {"Content"}}});
  // Without further headings the title paragraph sets the heading.
  const std::string plain = "# Annual report\n\n" + body + "\n";
  expect_chunks(semantic_chunk(plain), {{"# Annual report\n\n" + body, {"Annual report"}}});
}

TEST(ChunkerPacking, FinalChunkHeadingNeedsLength) {
  struct Case {
    size_t body_bytes;
    bool headed;
  };
  // "# T\n\n" is 5 bytes; the buffer length decides.
  for (const Case c : {Case{391, false}, Case{392, true}, Case{1000, true}}) {
    // With the 5 heading bytes the rows make 396, 397 and 1005 bytes, so 397 is the shortest final
    // chunk that keeps its heading. By the token estimate checked below, 397 bytes are also the
    // first to reach 100 tokens: (397 + 3) / 4.
    const std::string text = "# T\n\n" + std::string(c.body_bytes, 'x');
    const auto chunks = semantic_chunk(text);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].heading_path, c.headed ? std::vector<std::string>{"T"} : std::vector<std::string>{})
        << c.body_bytes;
  }
  // Without a heading paragraph the path stays empty however long the text.
  EXPECT_TRUE(semantic_chunk(std::string(1000, 'x'))[0].heading_path.empty());
  // "#" alone gives one empty heading.
  EXPECT_EQ(semantic_chunk("###\n\n" + std::string(500, 'x'))[0].heading_path, std::vector<std::string>{""});
}

TEST(ChunkerPacking, SizeLimits) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::pair<size_t, uint64_t>> sizes_and_tokens;  // content bytes, token estimate
  };
  const std::string x2000(2000, 'x');
  const std::string y1199(1199, 'y');
  // The estimate is the byte count plus 3, divided by 4 and rounded down, so 1 byte costs 1 token
  // and 2002 bytes cost 501. In the last row the two pieces of 1000 share a chunk with 2 bytes
  // between them; adding the piece of 1300 would make 3304.
  const std::vector<Case> cases = {
      {"exactly 3200 bytes fits", std::string(3200, 'a'), {{3200, 800}}},
      {"3201 bytes are cut at a sentence end", x2000 + ". " + y1199, {{2000, 500}, {1199, 300}}},
      {"a word longer than a chunk is cut at the size", std::string(3201, 'a'), {{3200, 800}, {1, 1}}},
      {"sentence pieces are packed while they fit", std::string(1000, 'a') + ". " + std::string(1000, 'b') +
                                                        ". " + std::string(1300, 'c'),
       {{2002, 501}, {1300, 325}}},
  };
  for (const auto& c : cases) {
    const auto chunks = semantic_chunk(c.text);
    ASSERT_EQ(chunks.size(), c.sizes_and_tokens.size()) << c.name;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].content.size(), c.sizes_and_tokens[i].first) << c.name << " chunk " << i;
      EXPECT_EQ(chunks[i].token_count, c.sizes_and_tokens[i].second) << c.name << " chunk " << i;
      EXPECT_EQ(chunks[i].index, i);
    }
  }
  // The pieces lose their separators but are not trimmed.
  const auto cut = semantic_chunk(x2000 + ". " + y1199);
  EXPECT_EQ(cut[0].content, x2000);
  EXPECT_EQ(cut[1].content, y1199);
}

TEST(ChunkerPacking, TextWithoutSentenceEndsIsCutBetweenWords) {
  // One 40 KB line of words: no chunk passes the size, no word is split, nothing is lost.
  std::string line;
  // The words differ in length (6 or 7 bytes with their space), so the size limit does not fall at
  // the same place in a word each time. The line has 41380 bytes, which needs at least 13 chunks.
  for (int i = 0; i < 6000; ++i) line += "word" + std::to_string(i % 97) + " ";
  const auto chunks = semantic_chunk(line);
  ASSERT_GT(chunks.size(), 10u);
  std::string joined;
  for (const auto& chunk : chunks) {
    EXPECT_LE(chunk.content.size(), kMaxChunkBytes);
    EXPECT_EQ(chunk.content.rfind("word", 0), 0u) << "chunk starts inside a word";
    joined += chunk.content + " ";
  }
  // Equality also shows that the pieces of one oversized paragraph carry no overlap; repeated
  // words would make the joined text longer. Each cut removes just the one space that the loop
  // puts back.
  EXPECT_EQ(joined, line);

  // A word of two-byte characters longer than a chunk is cut between characters.
  std::string accents;
  for (int i = 0; i < 2000; ++i) accents += "\xC3\xA9";
  const auto cut = semantic_chunk(accents);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].content.size(), 3200u);
  EXPECT_TRUE(util::is_valid_utf8(cut[0].content));
  EXPECT_TRUE(util::is_valid_utf8(cut[1].content));
}

TEST(ChunkerPacking, OverlapCarriesLastFifthOfWords) {
  const std::string p1 = words(333, 'a');  // 1997 bytes
  const std::string p2 = words(333, 'b');
  const auto chunks = semantic_chunk(p1 + "\n\n" + p2 + "\n");
  // Both paragraphs and the blank line between them take 3996 bytes, so the first chunk closes
  // after p1. The overlap starts at word 333 - 66 = 267, and the second chunk comes to 395 + 2 +
  // 1997 = 2394 bytes.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].content, p1);
  EXPECT_EQ(chunks[0].token_count, (1997u + 3) / 4);
  // 333 × 0.2 = 66.6: the last 66 words of the first chunk open the second.
  const std::string overlap = p1.substr(p1.size() - (66 * 6 - 1));
  EXPECT_EQ(overlap.substr(0, 5), "a0267");
  EXPECT_EQ(chunks[1].content, overlap + "\n\n" + p2);
  EXPECT_EQ(chunks[1].token_count, (overlap.size() + 2 + p2.size() + 3) / 4);
}

TEST(ChunkerPacking, ShortPreviousChunkCarriesNoOverlap) {
  const std::string first = "one two three four";
  // This length leaves 10 bytes in a chunk: enough for the overlap word "four" and a blank line
  // (6), too little for the 18-byte paragraph before it.
  const std::string second(3190, 'z');
  const auto chunks = semantic_chunk("# Head\n\n" + first + "\n\n" + second);
  ASSERT_EQ(chunks.size(), 2u);
  // "# Head" (6) + 2 + 18 + 2 + 3190 > 3200, so the buffer closes before the long paragraph.
  EXPECT_EQ(chunks[0].content, "# Head\n\n" + first);
  // A chunk closed because the next paragraph does not fit keeps its heading even at 26 bytes. The
  // 397-byte minimum applies to the final chunk.
  EXPECT_EQ(chunks[0].heading_path, std::vector<std::string>{"Head"});
  // Five words make one overlap word; with four words there would be none.
  EXPECT_EQ(chunks[1].content, "four\n\n" + second);

  // Without the heading the two paragraphs still overflow: 18 + 2 + 3190 = 3210. A fifth of four
  // words is 0.8, which rounds down to no overlap.
  const auto bare = semantic_chunk(first + "\n\n" + second);
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[1].content, second);
  // The leading "\n\n" is trimmed from the content but counted in the estimate.
  EXPECT_EQ(bare[1].token_count, (2u + 3190 + 3) / 4);
}

TEST(ChunkerPacking, HeadingIsSetBeforeTheBufferCloses) {
  const std::string body = words(300);  // 1799 bytes
  const auto chunks = semantic_chunk(body + "\n\n# Next part\n\n" + std::string(500, 'q'));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].heading_path, std::vector<std::string>{"Next part"});

  // The heading is recorded before the fit is checked. 3191 + 2 + 11 = 3204 bytes is too much, so
  // the first chunk closes, and it already carries "Next part" although that heading's text is in
  // the second chunk.
  const std::string big = words(532);  // 3191 bytes: the heading paragraph no longer fits
  const auto split = semantic_chunk(big + "\n\n# Next part\n\n" + std::string(500, 'q'));
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].heading_path, std::vector<std::string>{"Next part"});
  EXPECT_EQ(split[0].content, big);
}

TEST(ChunkerPacking, BlankSentencePieceMakesNoEmptyChunk) {
  // The cut yields the pieces "", " " and the long run (itself cut at the size); the blank buffer is not
  // emitted as a chunk.
  const std::string run(3300, 'r');
  expect_chunks(semantic_chunk(".  . " + run), {{run.substr(0, 3200), {}}, {run.substr(3200), {}}});
}

TEST(ChunkerPacking, IndexesRunWithoutGaps) {
  std::string text;
  for (int i = 0; i < 12; ++i) text += "## Part " + std::to_string(i) + "\n\n" + words(150) + "\n\n";
  const auto chunks = semantic_chunk(text);
  // The text has about 10900 bytes and three full chunks hold 9600, so a fourth is certain.
  ASSERT_GT(chunks.size(), 3u);
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].index, i);
    EXPECT_LE(chunks[i].heading_path.size(), 1u);
    // Rounding up keeps four times the estimate at or above the content size. It can't be an
    // equality, since the estimate may count separators that are trimmed from the content.
    EXPECT_LE(chunks[i].content.size(), 4 * chunks[i].token_count);
  }
}

TEST(ChunkerPacking, CarriageReturnsAndUnicodeSpaceAreHandled) {
  // A line holding just a carriage return still separates paragraphs, and the no-break and
  // ideographic spaces are trimmed like plain ones. The result is too short to keep its heading.
  const auto chunks = semantic_chunk("## Notes\r\n\r\n\u00a0Body text\u3000\r\n");
  expect_chunks(chunks, {{"## Notes\n\nBody text", {}}});
}

}  // namespace

TEST(ChunkerOwnFiles, KeepEveryLine) {
  // Holds three things semantic_chunk would remove: a section whose heading starts with "File",
  // table rows and a brightness line with a percent sign. chunk_whole keeps them, while the
  // heading path is still empty for so short a text.
  const std::string text = "# Trip\n\n## Files to bring\n\n| Item | Count |\n| sunscreen | 2 |\n\nBrightness 80% please\n";
  expect_chunks(indexer::chunker::chunk_whole(text),
                {{"# Trip\n\n## Files to bring\n\n| Item | Count |\n| sunscreen | 2 |\n\nBrightness 80% please", {}}});
  EXPECT_TRUE(indexer::chunker::chunk_whole(" \n\n\t\n").empty());
}

TEST(ChunkerEditedNotes, LoseOnlyTheLinesTheyWereWrittenWith) {
  const std::string note =
      "# photo\n\nSource file: `photo.png`\n\n## Visual understanding\n\nA red bicycle.\n\n"
      "## File\n\n- Name: `photo.png`\n- Bytes: 1234\n\n## Extract notes\n\n- Engine: local\n";
  // Collects the lines that cleaning would drop, the section headings among them, one per line and
  // without the blank lines. It has to be taken from the note as written, before any edit, because
  // chunk_edited_note removes what it finds in this list.
  const std::string noise = indexer::chunker::written_noise(note);
  EXPECT_EQ(noise, "## File\n- Name: `photo.png`\n- Bytes: 1234\n## Extract notes\n- Engine: local\n");
  // As written, the note chunks as the full cleaning does.
  const auto as_written = indexer::chunker::chunk_edited_note(note, noise);
  const auto cleaned = semantic_chunk(note);
  ASSERT_EQ(as_written.size(), 1u);
  ASSERT_EQ(cleaned.size(), 1u);
  EXPECT_EQ(as_written[0].content, cleaned[0].content);
  struct Case {
    std::string edited;
    std::string kept;  // what the only chunk holds
  };
  // A listed line is used up by its first match: "- Engine: local" is listed once and occurs twice
  // in the first row, so the second one stays. Lines must match whole, so "- Bytes: 99 and a note"
  // is not taken for "- Bytes: 1234", though the unchanged "## File" above it goes.
  const std::vector<Case> cases = {
      // A line typed into the last section, a table of the user's own and a repeated line all stay.
      {note + "- Engine: my own line\n| mine | 1 |\n- Engine: local\n",
       "# photo\n\nSource file: `photo.png`\n\n## Visual understanding\n\nA red bicycle.\n\n"
       "- Engine: my own line\n| mine | 1 |\n- Engine: local"},
      // A figure the user changed is theirs.
      {"# photo\n\nSource file: `photo.png`\n\n## File\n\n- Bytes: 99 and a note\n",
       "# photo\n\nSource file: `photo.png`\n\n- Bytes: 99 and a note"},
  };
  for (const auto& c : cases) expect_chunks(indexer::chunker::chunk_edited_note(c.edited, noise), {{c.kept, {}}});
}

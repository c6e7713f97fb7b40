/*
 * Checks how a path becomes text, or which error comes back when it can't. The extension picks the
 * route (plain text, PDF, DOCX, picture or media), and outcome() folds a result into one prefixed
 * string so that successes and failures can share a table. Tests that need files write them to a
 * temporary directory and then extract; the media type, extension and XML tests pass bare names or
 * strings. Many error messages are compared word for word, so rewording one in a parser breaks
 * rows here.
 */
#include "support/extract_fixtures.h"
#include "indexer/parsers/docx.h"
#include "indexer/parsers/file_read.h"
#include "indexer/parsers/pdf.h"
#include "indexer/parsers/text.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using extract_fixtures::document_xml;
using extract_fixtures::write_zip;
using indexer::parsers::text::is_indexable_path;
using indexer::parsers::text::mime_for_path;
using testsupport::TempDir;
using testsupport::write_file;

// Documents only: the helper programs of media files play no part here.
util::Result<std::string> extract_text(const fs::path& path) {
  static const indexer::media::tools::Settings tools;
  return indexer::parsers::text::extract_text(tools, path);
}

constexpr const char* kNoPdfText =
    "No extractable text in this PDF (likely a scan / image-only). Install Text in images in Features, export pages "
    "as images, and add those. Page-raster OCR is not in this desktop build yet.";

// The prefix keeps the two sides apart: a file whose text happens to equal an error message still
// compares as a success. Empty text becomes "ok:", not an empty string.
std::string outcome(const util::Result<std::string>& r) { return r ? "ok:" + *r : "err:" + r.error(); }

TEST(TextExtraction, DispatchByExtension) {
  TempDir dir;
  // The bytes 0xFF and 0xFE can't occur in UTF-8, so reading this as text fails and the error
  // shows which rule applied: a known text extension reports the encoding, an unknown or absent
  // one reports the file type.
  const std::string invalid_utf8 = "abc\xff\xfe";
  struct Case {
    std::string name;
    std::optional<std::string> content;  // absent: the file is not created
    std::string expected;
  };
  // For some names the extension is judged before the disk: "missing.bin" and "gone.DOC" get their
  // type error although no file exists, while "missing.txt" gets the system's error. The message
  // shows the extension in lower case without its dot, so "blob.Weird" ends in "weird" and
  // "trailing." in nothing.
  const std::vector<Case> cases = {
      {"notes.md", "# Hi\r\nthere\n", "ok:# Hi\r\nthere\n"},
      {"UPPER.MD", "caps", "ok:caps"},
      {"main.swift", "let x = 1", "ok:let x = 1"},
      {"server.log", "log line", "ok:log line"},  // not indexable, still read as text
      {"README", "no extension", "ok:no extension"},
      {"empty.txt", "", "ok:"},
      {"bad.txt", invalid_utf8, "err:stream did not contain valid UTF-8"},
      {"bad.JSON", invalid_utf8, "err:stream did not contain valid UTF-8"},
      {"blob", invalid_utf8, "err:Unsupported file type: "},
      {"blob.Weird", invalid_utf8, "err:Unsupported file type: weird"},
      {"trailing.", invalid_utf8, "err:Unsupported file type: "},
      {"missing.txt", std::nullopt, "err:No such file or directory"},
      {"missing.bin", std::nullopt, "err:Unsupported file type: bin"},
      {"old.doc", "anything", "err:Legacy .doc is not supported locally. Save as .docx or PDF, then add again."},
      {"gone.DOC", std::nullopt,
       "err:Legacy .doc is not supported locally. Save as .docx or PDF, then add again."},
      {"photo.JPG", "x", "err:This picture is damaged or not a picture this application reads"},
      {"shot.webp", "x", "err:This picture is damaged or not a picture this application reads"},
      {"song.m4a", "x",
       "err:This audio file is damaged or not in a format this application reads (ffmpeg could not extract audio from "
       "this media file)."},
      {"silence.mp3", "", "err:This file is empty (0 bytes), so there is nothing to transcribe."},
      {"blank.mp4", "", "err:This file is empty (0 bytes), so there is nothing to transcribe."},
  };
  for (const auto& c : cases) {
    if (c.content) write_file(dir / c.name, *c.content);
    EXPECT_EQ(outcome(extract_text(dir / c.name)), c.expected) << c.name;
  }
}

TEST(TextExtraction, NonUtf8ExtensionCountsAsNone) {
  TempDir dir;
  // The hex escape stops at the x, which is no hex digit, so the extension is the four bytes t,
  // 0xFF, x, t. The content is invalid UTF-8 as well; valid text without an extension is read
  // successfully and would not show this error.
  const fs::path p = dir / "file.t\xffxt";
  write_file(p, "\xff");
  EXPECT_EQ(outcome(extract_text(p)), "err:Unsupported file type: ");
  EXPECT_EQ(mime_for_path(p), std::nullopt);
  EXPECT_FALSE(is_indexable_path(p));
}

TEST(TextExtraction, OddFilesFailWithoutHanging) {
  TempDir dir;
  fs::create_directories(dir / "folder.txt");
  // The .txt name sends the directory down the text route, so the error comes from reading it and
  // not from an unknown extension.
  EXPECT_EQ(outcome(extract_text(dir / "folder.txt")), "err:Is a directory");
  // A FIFO without a writer would block a plain read forever.
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  EXPECT_EQ(outcome(extract_text(dir / "pipe.txt")), "err:Not a regular file");
}

TEST(TextExtraction, FilesAboveTheSizeLimitAreRefused) {
  TempDir dir;
  // Sparse files: the size is what counts, nothing is written to disk.
  struct Case {
    std::string name;
    uint64_t size;
    bool refused;
  };
  using indexer::parsers::kMaxDocumentFileBytes;
  using indexer::parsers::kMaxTextFileBytes;
  // One byte over is the smallest size that must be refused, and "limit.txt" pins the limit itself
  // as allowed. A name without an extension falls under the text limit.
  const std::vector<Case> cases = {
      {"big.txt", kMaxTextFileBytes + 1, true},
      {"big-no-extension", kMaxTextFileBytes + 1, true},
      {"big.pdf", kMaxDocumentFileBytes + 1, true},
      {"big.docx", kMaxDocumentFileBytes + 1, true},
      {"limit.txt", kMaxTextFileBytes, false},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, "");
    fs::resize_file(dir / c.name, c.size);
    const auto r = extract_text(dir / c.name);
    // Stops at a wrongly accepted file before the error accessors are called on a success. For an
    // accepted row this condition can't fail; the else branch checks that result.
    ASSERT_FALSE(r.ok() && c.refused) << c.name;
    if (c.refused) {
      EXPECT_EQ(r.error_kind(), util::ErrorKind::too_large) << c.name << ": " << r.error();
      EXPECT_NE(r.error().find("the limit for this kind of file is"), std::string::npos);
    } else {
      // Zero bytes are valid UTF-8: a text file at the limit is read in full.
      ASSERT_TRUE(r.ok()) << r.error();
      // Uses the constant and not c.size, which holds while the one accepted row sits at the text
      // limit. An accepted row of another size would need c.size here.
      EXPECT_EQ(r->size(), kMaxTextFileBytes);
    }
  }
}

// An extension without a type of its own gives application/octet-stream, and a name without an
// extension gives nullopt. "a." counts as having one, though empty, while the leading dot of
// ".bashrc" and the dot in the folder "dir.d" do not start one.
TEST(TextExtraction, MediaTypes) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a.md", "text/markdown"},
      {"A.MD", "text/markdown"},
      {"a.txt", "text/plain"},
      {"a.PDF", "application/pdf"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.mp4", "video/mp4"},
      {"a.mov", "video/quicktime"},
      {"a.webm", "video/webm"},
      {"a.mp3", "audio/mpeg"},
      {"a.wav", "audio/wav"},
      {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.doc", "application/octet-stream"},
      {"a.json", "application/octet-stream"},
      {"a.py", "application/octet-stream"},
      {"a.mkv", "application/octet-stream"},
      {"a.", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"Makefile", std::nullopt},
      {".bashrc", std::nullopt},
      {"dir.d/noext", std::nullopt},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(mime_for_path(name), type) << name;
}

TEST(TextExtraction, IndexableExtensions) {
  const std::vector<std::string> indexable = {
      "c",   "h",   "md",   "ts",   "js",   "py",   "rs",   "go",    "sh",  "rb",  "kt",  "cs",  "txt", "csv", "tsx",
      "jsx", "css", "xml",  "yml",  "sql",  "cpp",  "hpp",  "json",  "html", "yaml", "toml", "java", "swift", "pdf",
      "png", "jpg", "gif",  "jpeg", "webp", "mp4",  "mov",  "mkv",   "m4v", "avi", "mp3", "wav", "m4a", "webm", "docx"};
  // Guards the list above against a lost row. The number is not taken from the indexer, so an
  // extension added there calls for a row here and a new count.
  EXPECT_EQ(indexable.size(), 44u);
  for (const auto& ext : indexable) {
    EXPECT_TRUE(is_indexable_path("dir/file." + ext)) << ext;
    std::string upper = ext;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(is_indexable_path("FILE." + upper)) << upper;
  }
  // Being readable and being indexable differ: "a.log" is rejected here, though the dispatch test
  // reads a .log file as text. ".md" is a bare name with a leading dot, not an extension.
  for (const std::string name : {"a.doc", "a.log", "a.", "README", ".md", "a.md.bak", "a.markdown", "a.htm"}) {
    EXPECT_FALSE(is_indexable_path(name)) << name;
  }
}

TEST(PdfExtraction, TextPdfGivesStatisticsAndFullText) {
  TempDir dir;
  write_file(dir / "report.PDF",
             extract_fixtures::text_pdf({{"Hello PDF World", "Second line here"}, {"Page two"}}));
  const auto r = extract_text(dir / "report.PDF");
  ASSERT_TRUE(r.ok()) << r.error();
  // The counts cover the joined text: 15 + 16 + 8 characters plus 2 line breaks make 41, and 3 + 3
  // + 2 words make 8. A page change adds one line break, and none follows the last page.
  EXPECT_EQ(*r,
            "## Document stats\n\n- Characters: 41\n- Words: 8\n- Non-empty lines: 3\n\n## Full text\n\n"
            "Hello PDF World\nSecond line here\nPage two");
}

TEST(PdfExtraction, TooLittleTextIsRefused) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  // The two text rows sit on either side of the threshold: 7 characters are refused with the same
  // message as a scan, 8 are accepted.
  const std::vector<Case> cases = {
      {"scan.pdf", extract_fixtures::scan_pdf(), std::string("err:") + kNoPdfText},
      {"short.pdf", extract_fixtures::text_pdf({{"Seven77"}}), std::string("err:") + kNoPdfText},
      {"eight.pdf", extract_fixtures::text_pdf({{"Eight888"}}),
       "ok:## Document stats\n\n- Characters: 8\n- Words: 1\n- Non-empty lines: 1\n\n## Full text\n\nEight888"},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, c.bytes);
    EXPECT_EQ(outcome(indexer::parsers::pdf::extract_pdf(dir / c.name)), c.expected) << c.name;
  }
}

TEST(PdfExtraction, BrokenAndMissingFiles) {
  TempDir dir;
  write_file(dir / "fake.pdf", "this is not a PDF file at all");
  const auto broken = extract_text(dir / "fake.pdf");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().rfind("Could not read PDF", 0), 0u) << broken.error();
  EXPECT_EQ(outcome(extract_text(dir / "absent.pdf")), "err:No such file or directory");
}

TEST(DocxExtraction, ParagraphsBecomeLines) {
  TempDir dir;
  write_zip(dir / "letter.docx", {{"[Content_Types].xml", "<Types/>"},
                                  {"word/document.xml", document_xml({"Hello", "World"})}});
  // Here the last paragraph ends in a line break too, and the breaks are counted: 6 + 6 gives 12
  // characters.
  EXPECT_EQ(outcome(extract_text(dir / "letter.docx")),
            "ok:## Document stats\n\n- Characters: 12\n- Words: 2\n- Non-empty lines: 2\n\n## Full text\n\n"
            "Hello\nWorld\n");
}

TEST(DocxExtraction, XmlCharacterLoop) {
  using indexer::parsers::docx::xml_to_text;
  // A ">" adds a line break unless the output is still empty or already ends in white space, even
  // when it closes no tag. In the first row the opening a tag adds nothing, its closing tag ends
  // "Hello", and the opening b tag finds a break already there. Entities stay undecoded.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<a>Hello</a><b>World</b>", "Hello\nWorld\n"},
      {"<t>Hello   big\tworld</t>", "Hello big world\n"},
      {"<t>  lead</t>", "lead\n"},
      {"<t>a\u00a0\u3000b\u2028c</t>", "a b c\n"},
      {"<t>Fish &amp; chips</t>", "Fish &amp; chips\n"},
      {"<t>caf\u00e9 \u00fcber</t>", "caf\u00e9 \u00fcber\n"},
      {"<t>x>y</t>", "x\ny\n"},
      {"<w:t xml:space=\"preserve\">x > y</w:t>", "x y\n"},  // a stray ">" after a space adds no break
      {"no tags at all", "no tags at all"},
      {"", ""},
  };
  for (const auto& [xml, text] : cases) EXPECT_EQ(xml_to_text(xml), text) << xml;
}

TEST(DocxExtraction, Failures) {
  TempDir dir;
  write_file(dir / "plain.docx", "PK? no, just text");
  write_zip(dir / "nobody.docx", {{"word/styles.xml", "<styles/>"}});
  write_zip(dir / "empty.docx", {{"word/document.xml", document_xml({" ", ""})}});
  // In UTF-8 the byte 0xE9 starts a three-byte character, and the "<" after it can't continue one,
  // so decoding fails.
  write_zip(dir / "latin1.docx", {{"word/document.xml", "<w:t>caf\xe9</w:t>"}});
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain.docx", "err:Invalid DOCX: Not a zip archive"},
      {"nobody.docx", "err:DOCX missing word/document.xml"},
      {"empty.docx", "err:No text found in Word document"},
      {"latin1.docx", "err:Could not read DOCX: stream did not contain valid UTF-8"},
      {"absent.docx", "err:No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(extract_text(dir / c.name)), c.expected) << c.name;
}

TEST(DocxExtraction, EntryExpansionIsBounded) {
  TempDir dir;
  // Deflates to a small archive but unpacks past the limit.
  const std::string huge(indexer::parsers::kMaxDocxXmlBytes + 1, ' ');
  write_zip(dir / "bomb.docx", {{"word/document.xml", huge}});
  // The archive stays under 1 MiB on disk, so the refusal below depends on the unpacked size. The
  // expected message spells the limit out, so it has to change together with kMaxDocxXmlBytes.
  EXPECT_LT(fs::file_size(dir / "bomb.docx"), 1u << 20);
  EXPECT_EQ(outcome(extract_text(dir / "bomb.docx")),
            "err:Could not read DOCX: word/document.xml unpacks to more than 128 MiB");
}

}  // namespace

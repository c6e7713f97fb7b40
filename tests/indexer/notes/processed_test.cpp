/*
 * Checks the notes made from files such as PDFs, pictures and recordings, and the rules that keep
 * some paths out of the index. Writing a note picks a free name, records the original's name and
 * kind in a header, and moves the original into "_originals" beside the note unless it came from a
 * watch folder. Later lookups go the other way, from the header to the original, or by the note's
 * stem when the named file is gone. Deleting relies on the stricter lookup, which returns an
 * original only if it belongs to that note.
 */
#include "indexer/notes/processed.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace indexer::processed;
using testsupport::read_file;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_file;

// A temporary HOME (so the meta database is a fresh one) and a vault-like folder inside it.
class ProcessedNotes : public ::testing::Test {
 protected:
  // The order of these members matters: env and folder are built from home, and since destruction
  // runs backwards, env goes before the folder it points to.
  TempDir home;
  ScopedEnv env{"HOME", home.path().c_str()};
  fs::path folder = home / "vault";

  void SetUp() override { fs::create_directories(folder); }
};

// Spells out the expected note separately from the code that writes it. The source must be passed
// as it appears in the header, already escaped, and the body is added as it is, with its own line
// ends.
std::string note_text(const std::string& title, const std::string& source, const std::string& kind,
                      const std::string& body) {
  return "# " + title + "\n\nSource file: `" + source + "`\nProcessed: local Lirvex extract (" + kind + ")\n\n" + body;
}

TEST(ProcessedNames, KindLabels) {
  // The label depends on the extension alone, in any case; none of these files exists. Extensions
  // without a label of their own, and names without an extension, give "file".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.pdf", "pdf"},   {"a.PNG", "image"}, {"a.jpg", "image"},  {"a.gif", "image"},   {"a.jpeg", "image"},
      {"a.webp", "image"}, {"a.mp4", "video"}, {"a.MOV", "video"},  {"a.mkv", "video"},   {"a.m4v", "video"},
      {"a.avi", "video"},  {"a.webm", "video"}, {"a.mp3", "audio"}, {"a.wav", "audio"},   {"a.m4a", "audio"},
      {"a.docx", "docx"},  {"a.doc", "file"},  {"a.md", "file"},    {"noext", "file"},
  };
  for (const auto& [path, label] : cases) EXPECT_EQ(kind_label(path), label) << path;
}

TEST(ProcessedNames, TitleStems) {
  // A stem counts as machine-made when it consists of at least 20 hex digits, with hyphens,
  // underscores and blanks ignored. It then becomes the kind and the first eight digits in their
  // own case, so "dead_beef-dead beef dead", exactly 20 digits, gives "docx-deadbeef". One other
  // letter, such as the final "g", keeps the name. A name that is not valid UTF-8, or no name at
  // all, gives "document".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/v/3f2a9c1e-4b5d-6e7f-8a9b-0c1d2e3f4a5b.png", "image-3f2a9c1e"},
      {"/v/0123456789abcdef012.pdf", "0123456789abcdef012"},  // 19 hex digits keep their name
      {"/v/0123456789abcdef0123.pdf", "pdf-01234567"},
      {"/v/ABCDEF0123456789ABCD.mp3", "audio-ABCDEF01"},
      {"/v/dead_beef-dead beef dead.docx", "docx-deadbeef"},
      {"/v/deadbeefdeadbeefdeadbeefg.pdf", "deadbeefdeadbeefdeadbeefg"},
      {"/v/my_report-v2.pdf", "my_report-v2"},
      {"/v/archive.tar.gz", "archive.tar"},
      {"/v/.hidden", ".hidden"},
      {"/v/bad\xff.pdf", "document"},
      {"/", "document"},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(title_stem(path), stem) << path;
}

TEST(ProcessedNames, RenderedNote) {
  struct Case {
    std::string original;
    std::string text;
    std::string note;
  };
  // The title gets blanks for "_" and "-", while the source line keeps the file name. Text without
  // a heading of its own is trimmed and put under "## Content"; text that starts with one is only
  // trimmed. Blank text leaves just the header, and a byte that is not UTF-8 shows as U+FFFD in
  // the source line.
  const std::vector<Case> cases = {
      {"/v/my_annual-report.pdf", "  Body text\n", note_text("my annual report", "my_annual-report.pdf", "pdf",
                                                              "## Content\n\nBody text\n\n")},
      {"/v/photo.png", "\n## File\n\n- Name: x\n\n", note_text("photo", "photo.png", "image", "## File\n\n- Name: x\n")},
      {"/v/clip.webm", " \n\t", note_text("clip", "clip.webm", "video", "")},
      {"/v/odd\xff.docx", "x", note_text("document", "odd\xef\xbf\xbd.docx", "docx", "## Content\n\nx\n\n")},
  };
  for (const auto& c : cases) EXPECT_EQ(render_processed_markdown(c.original, c.text), c.note) << c.original;
}

// A name's control characters cannot break the header: it stays one line and reads back as the name it was.
TEST(ProcessedNames, NamesStayOnOneLine) {
  // Control characters are written as \x and two hex digits. A backslash stays as it is unless
  // what follows would read as such an escape: "looks\x41escaped" gets its backslash written as
  // \x5C, or the reader would turn it into "looksAescaped".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain name.png", "plain name.png"},
      {"two\nlines.png", "two\\x0Alines.png"},
      {"cr\r\ttab\x7f.pdf", "cr\\x0D\\x09tab\\x7F.pdf"},
      {"back\\slash.pdf", "back\\slash.pdf"},
      {"looks\\x41escaped.pdf", "looks\\x5Cx41escaped.pdf"},
      {"\xc3\xa9t\xc3\xa9.mp3", "\xc3\xa9t\xc3\xa9.mp3"},
  };
  for (const auto& [name, line] : cases) {
    EXPECT_EQ(name_on_one_line(name), line) << name;
    // Reading the line back must give the exact name, because that name is used to find the file
    // on disk.
    EXPECT_EQ(name_from_line(line), name) << name;
  }
  // Written unchanged, this name would put a second "Source file:" line into the header and point
  // the note at b.pdf. In the title, each line break becomes a blank instead.
  const std::string note = render_processed_markdown("/v/a\nSource file: `b.pdf`\n.png", "# Body\n");
  EXPECT_EQ(note, note_text("a Source file: `b.pdf` ", "a\\x0ASource file: `b.pdf`\\x0A.png", "image", "# Body\n"));
}

TEST_F(ProcessedNotes, ANoteOfANameWithControlCharactersFindsItsOriginal) {
  const fs::path original = folder / "scan\n2024\r.pdf";
  write_file(original, "%PDF");
  // The last argument says whether the file lies in a watch folder; false means the original is
  // moved into the archive.
  auto note = write_processed_markdown(original, "text", false);
  ASSERT_TRUE(note.ok()) << note.error();
  auto header = read_note_header(*note);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->source_name, "scan\n2024\r.pdf");
  EXPECT_EQ(header->kind, "pdf");
  // Only the header is escaped. The archived file keeps its real name, line break included, so the
  // name must be decoded before the lookup.
  EXPECT_EQ(find_own_original_for_md(*note), folder / "_originals" / "scan\n2024\r.pdf");
}

TEST_F(ProcessedNotes, DestinationNamesNeverTakeAnExistingPath) {
  const fs::path pdf = folder / "report.pdf";
  // The function only chooses a name and creates nothing, so the test takes each answer itself
  // before asking again. The choices run from the stem, through the full file name, to the full
  // name with a number.
  EXPECT_EQ(dest_markdown_path(folder, pdf), folder / "report.md");
  write_file(folder / "report.md", "mine");
  EXPECT_EQ(dest_markdown_path(folder, pdf), folder / "report.pdf.md");
  write_file(folder / "report.pdf.md", "x");
  EXPECT_EQ(dest_markdown_path(folder, pdf), folder / "report.pdf-1.md");
  EXPECT_EQ(dest_markdown_path(folder, folder / "Scan.PDF"), folder / "Scan.md");

  write_file(folder / "notes.md", "x");
  // Without an extension the full file name gives the same "notes.md" that is already taken, so
  // "-file" is added to tell them apart.
  EXPECT_EQ(dest_markdown_path(folder, folder / "notes"), folder / "notes-file.md");
  // A dangling link is taken too: writing through it would create a file somewhere else.
  fs::create_symlink(home / "elsewhere.md", folder / "link.md");
  // A plain existence test follows the link and reports nothing there, so the link itself has to
  // be looked at.
  EXPECT_EQ(dest_markdown_path(folder, folder / "link.pdf"), folder / "link.pdf.md");
}

TEST_F(ProcessedNotes, NoteWrittenAndOriginalArchived) {
  const fs::path pdf = folder / "my_report.pdf";
  write_file(pdf, "%PDF original");
  auto note = write_processed_markdown(pdf, "## Document stats\n\n- Characters: 4\n", false);
  ASSERT_TRUE(note.ok()) << note.error();
  EXPECT_EQ(*note, folder / "my_report.md");
  EXPECT_EQ(read_file(*note), note_text("my report", "my_report.pdf", "pdf", "## Document stats\n\n- Characters: 4\n"));
  // The original is moved and not copied, so afterwards it exists only in the archive.
  EXPECT_FALSE(fs::exists(pdf));
  EXPECT_EQ(read_file(folder / "_originals" / "my_report.pdf"), "%PDF original");
  EXPECT_EQ(find_original_for_md(*note), folder / "_originals" / "my_report.pdf");
}

TEST_F(ProcessedNotes, SecondOriginalWithTheSameStemGetsItsOwnNamesAndNoteNamesIt) {
  write_file(folder / "report.pdf", "first");
  auto first = write_processed_markdown(folder / "report.pdf", "one", false);
  ASSERT_TRUE(first.ok()) << first.error();
  // The first original has been moved away, so the same path is free again for a different file.
  write_file(folder / "report.pdf", "second");
  auto second = write_processed_markdown(folder / "report.pdf", "two", false);
  ASSERT_TRUE(second.ok()) << second.error();

  EXPECT_EQ(*first, folder / "report.md");
  // Note and archived file are numbered independently: the second note takes the full file name
  // while its original becomes "report-1.pdf". The link between them is therefore the header and
  // not a shared name.
  EXPECT_EQ(*second, folder / "report.pdf.md");
  EXPECT_EQ(read_file(folder / "_originals" / "report.pdf"), "first");
  EXPECT_EQ(read_file(folder / "_originals" / "report-1.pdf"), "second");
  // The note names the file as archived, so each note leads to its own original.
  EXPECT_EQ(read_file(*second), note_text("report", "report-1.pdf", "pdf", "## Content\n\ntwo\n\n"));
  EXPECT_EQ(find_original_for_md(*first), folder / "_originals" / "report.pdf");
  EXPECT_EQ(find_original_for_md(*second), folder / "_originals" / "report-1.pdf");
  EXPECT_EQ(find_own_original_for_md(*second), folder / "_originals" / "report-1.pdf");

  write_file(folder / "report.pdf", "third");
  auto third = write_processed_markdown(folder / "report.pdf", "three", false);
  ASSERT_TRUE(third.ok());
  // The numbers drift apart further: the third note ends in "-1" and its original in "-2".
  EXPECT_EQ(*third, folder / "report.pdf-1.md");
  EXPECT_EQ(read_file(folder / "_originals" / "report-2.pdf"), "third");
}

TEST_F(ProcessedNotes, WatchFolderOriginalStaysInPlace) {
  const fs::path watch = home / "watched";
  fs::create_directories(watch);
  write_file(watch / "scan.pdf", "pdf bytes");

  // With true the original is left where the user keeps it, and no archive folder is made.
  auto first = write_processed_markdown(watch / "scan.pdf", "text", true);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, watch / "scan.md");
  EXPECT_EQ(read_file(watch / "scan.pdf"), "pdf bytes");
  EXPECT_FALSE(fs::exists(watch / "_originals"));
  // Indexed again (the watcher saw it change): a second note, the first stays.
  auto again = write_processed_markdown(watch / "scan.pdf", "text 2", true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, watch / "scan.pdf.md");
  EXPECT_TRUE(fs::exists(watch / "scan.md"));

  // Outside a watch folder the original goes into the archive.
  write_file(folder / "scan.pdf", "vault pdf");
  ASSERT_TRUE(write_processed_markdown(folder / "scan.pdf", "t", false).ok());
  EXPECT_TRUE(fs::exists(folder / "_originals" / "scan.pdf"));
}

TEST_F(ProcessedNotes, WriteFailures) {
  EXPECT_EQ(write_processed_markdown("/", "x", false).error(), "File has no parent folder");
  // A missing folder is not created; the system's own reason is added to the message.
  EXPECT_EQ(write_processed_markdown(home / "missing-folder" / "a.pdf", "x", false).error(),
            "Could not write processed markdown: No such file or directory");

  // An "_originals" that is a file: the archive step fails, the note stays, the original stays.
  write_file(folder / "_originals", "not a folder");
  write_file(folder / "a.pdf", "pdf");
  auto blocked = write_processed_markdown(folder / "a.pdf", "x", false);
  // The failure is reported although the note is already on disk, so a caller must not take an
  // error to mean that nothing was written.
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "Not a directory");
  EXPECT_TRUE(fs::exists(folder / "a.md"));
  EXPECT_TRUE(fs::exists(folder / "a.pdf"));
}

TEST_F(ProcessedNotes, SourceLineMustNameAPlainFileInsideTheArchive) {
  const fs::path archive = folder / "_originals";
  fs::create_directories(archive);
  write_file(home / "secret.key", "secret");
  write_file(archive / "real.pdf", "pdf");
  // The link has an acceptable name and lies inside the archive but leads outside it, so checking
  // the name alone would not be enough.
  fs::create_symlink(home / "secret.key", archive / "link.pdf");
  fs::create_directories(archive / "sub");
  write_file(archive / "sub" / "inner.pdf", "pdf");

  struct Case {
    std::string source;
    std::optional<fs::path> found;
  };
  // Blanks and a stray backtick round the name are dropped. Anything with a folder in it, an
  // absolute path, a folder, a link or a missing file finds nothing, since the header is plain
  // text that anyone can edit.
  const std::vector<Case> cases = {
      {"real.pdf", archive / "real.pdf"},
      {"  real.pdf ", archive / "real.pdf"},
      {"`real.pdf", archive / "real.pdf"},
      {"../../secret.key", std::nullopt},
      {"../secret.key", std::nullopt},
      {(home / "secret.key").string(), std::nullopt},
      {"sub/inner.pdf", std::nullopt},
      {"sub", std::nullopt},
      {"..", std::nullopt},
      {"link.pdf", std::nullopt},
      {"gone.pdf", std::nullopt},
  };
  for (const auto& c : cases) {
    // The note's own name matches no file in the archive, so the stem rule cannot help and the
    // result comes from the source line alone.
    write_file(folder / "unrelated.md", note_text("x", c.source, "pdf", "body"));
    EXPECT_EQ(find_original_for_md(folder / "unrelated.md"), c.found) << c.source;
  }
}

TEST_F(ProcessedNotes, ArchiveFolderThatIsALinkIsIgnored) {
  const fs::path outside = home / "outside";
  write_file(outside / "doc.pdf", "pdf");
  // The file exists and both its name and its stem match the note, so the archive folder being a
  // link is the only reason for finding nothing.
  fs::create_directory_symlink(outside, folder / "_originals");
  write_file(folder / "doc.md", note_text("doc", "doc.pdf", "pdf", ""));
  EXPECT_EQ(find_original_for_md(folder / "doc.md"), std::nullopt);
}

TEST_F(ProcessedNotes, StemFallback) {
  const fs::path archive = folder / "_originals";
  // For a note called "report", a stem matches when it is followed by a hyphen and a number.
  // "reporting" merely begins the same way, and the stem of "report.tar.gz" is "report.tar".
  for (const std::string name : {"report-2.pdf", "report-10.pdf", "reporting.pdf", "report.tar.gz"}) {
    write_file(archive / name, "x");
  }
  // It would come first in byte order, so it would be returned if folders were not passed over.
  fs::create_directories(archive / "report-0.pdf");  // a folder, not a file

  // The named file is gone: the first matching stem in byte order ("-1" sorts before "-2").
  write_file(folder / "report.md", note_text("report", "report.pdf", "pdf", ""));
  EXPECT_EQ(find_original_for_md(folder / "report.md"), archive / "report-10.pdf");

  // A "Source file:" line after the 30th line is not read; only the stem rule applies.
  std::string late(31, '\n');
  write_file(folder / "report.md", "# report\n" + late + "Source file: `reporting.pdf`\n");
  EXPECT_EQ(find_original_for_md(folder / "report.md"), archive / "report-10.pdf");

  // An unreadable note still gets the stem rule; a note of another stem finds nothing.
  write_file(folder / "report-2.md", "\xff\xfe not text");
  // Here the stem is "report-2" itself, which matches exactly one archived file.
  EXPECT_EQ(find_original_for_md(folder / "report-2.md"), archive / "report-2.pdf");
  write_file(folder / "other.md", "plain");
  EXPECT_EQ(find_original_for_md(folder / "other.md"), std::nullopt);

  // Without an archive folder beside the note nothing is found, even when the original exists elsewhere.
  write_file(home / "elsewhere" / "report.md", note_text("report", "report-2.pdf", "pdf", ""));
  // Only an archive in the note's own folder counts, although report-2.pdf does exist in the
  // vault's archive.
  EXPECT_EQ(find_original_for_md(home / "elsewhere" / "report.md"), std::nullopt);
}

TEST_F(ProcessedNotes, RecognisesCompanionNotes) {
  struct Case {
    std::string content;
    bool companion;
  };
  // The title must come first, and the "Source file:" and "Processed:" lines must follow each
  // other directly; a blank line between them is enough to make it the user's own text.
  const std::vector<Case> cases = {
      {note_text("t", "a.pdf", "pdf", "## Content\n\nx\n\n"), true},
      {note_text("t", "a.pdf", "pdf", ""), true},
      {"# Title\n\nSource file: `a.pdf`\n\nProcessed: local Lirvex extract (pdf)\n", false},
      {"# My notes\n\nSource file: mentioned in passing\n", false},
      {"Source file: `a.pdf`\nProcessed: local Lirvex extract (pdf)\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    write_file(folder / "n.md", c.content);
    EXPECT_EQ(is_companion_note(folder / "n.md"), c.companion) << c.content;
  }
  EXPECT_FALSE(is_companion_note(folder / "missing.md"));
}

TEST_F(ProcessedNotes, UsersOwnMarkdownNeverClaimsAnotherNotesOriginal) {
  // The user's own report.md was there first, so the PDF's note became report.pdf.md.
  write_file(folder / "report.md", "# My report\n\nWritten by hand.\n");
  write_file(folder / "report.pdf", "pdf");
  auto note = write_processed_markdown(folder / "report.pdf", "text", false);
  ASSERT_TRUE(note.ok()) << note.error();
  ASSERT_EQ(*note, folder / "report.pdf.md");
  const fs::path original = folder / "_originals" / "report.pdf";

  // The stem rule reaches the PDF from the user's file, but nothing destructive follows from it.
  EXPECT_EQ(find_original_for_md(folder / "report.md"), original);
  // The user's file has no header, so it owns no original, and the delete call after this must
  // change nothing.
  EXPECT_EQ(find_own_original_for_md(folder / "report.md"), std::nullopt);
  delete_original_sidecar(folder / "report.md");
  EXPECT_TRUE(fs::exists(original));

  EXPECT_EQ(find_own_original_for_md(*note), original);
  // The same call does remove the file when the note's header names it.
  delete_original_sidecar(*note);
  EXPECT_FALSE(fs::exists(original));
}

TEST_F(ProcessedNotes, OriginalFoundByStemIsKeptWhileAnotherNoteClaimsIt) {
  const fs::path archive = folder / "_originals";
  write_file(archive / "report-1.pdf", "second");
  // Note A lost its own original and reaches report-1.pdf by stem; note B names that file.
  write_file(folder / "report.md", note_text("report", "report.pdf", "pdf", "a"));
  write_file(folder / "report-1.md", note_text("report 1", "report-1.pdf", "pdf", "b"));

  // The lenient lookup still shows the file; only the strict one, which deletion depends on, holds
  // it back while another note names it.
  EXPECT_EQ(find_original_for_md(folder / "report.md"), archive / "report-1.pdf");
  EXPECT_EQ(find_own_original_for_md(folder / "report.md"), std::nullopt);
  delete_original_sidecar(folder / "report.md");
  EXPECT_TRUE(fs::exists(archive / "report-1.pdf"));

  // Once no other note stands for it, the stem match is the note's own.
  fs::remove(folder / "report-1.md");
  // Unlike the user's own report.md in the test before, this note carries a header, so the stem
  // match may be accepted once nobody else claims the file.
  EXPECT_EQ(find_own_original_for_md(folder / "report.md"), archive / "report-1.pdf");
}

TEST(PathRules, SkippedPaths) {
  struct Case {
    std::string path;
    bool skipped;
  };
  // Three kinds of rule meet here. Hidden names, system files and unfinished downloads are judged
  // by the file name in any case, while folders such as ".git" and "_originals" must match exactly
  // and as a whole part of the path. A captions side file needs something before ".captions.txt",
  // so a plain "captions.txt" is indexed, and so is a name that is not valid UTF-8.
  const std::vector<Case> cases = {
      {"/v/notes.md", false},
      {"/v/.hidden.md", true},
      {"/v/.DS_Store", true},
      {"/v/sub/.ds_store", true},
      {"/v/Thumbs.DB", true},
      {"/v/movie.mp4.part", true},
      {"/v/movie.mp4.PART", true},
      {"/v/movie.ytdl", true},
      {"/v/clip.Captions.TXT", true},
      {"/v/captions.txt", false},
      {"/v/clip.f137.mp4", true},
      {"/v/clip.F251.webm", true},
      {"/v/clip.f140.m4a.tmp", true},
      {"/v/a.f1.opus", true},
      {"/v/a.f.mp4", false},
      {"/v/a.f1x.mp4", false},
      {"/v/a.f137.pdf", false},
      {"/v/f137.mp4", true},
      {"/v/repo/.git/config", true},
      {"/v/app/node_modules/x/index.js", true},
      {"/v/_originals/report.pdf", true},
      {"/v/_originals", true},
      {"/v/_Originals/report.pdf", false},
      {"/v/Node_Modules/x.js", false},
      {"/v/.GIT/config", false},  // only the file name counts as hidden; the folder rule is case-sensitive
      {"/v/.cache/data.md", false},
      {"/v/git/config", false},
      {"/v/report_originals.pdf", false},
      {"/v/bad\xff.md", false},
  };
  for (const auto& c : cases) EXPECT_EQ(should_skip_path(c.path), c.skipped) << c.path;
}

TEST(PathRules, DownloaderFragments) {
  // A fragment has "f" and digits as a whole part directly before a known media extension.
  // "v.f9.aac" has the number but not a listed extension, "v.mp4.f137" has the parts in the wrong
  // order, and "F1.MP4" shows that nothing is needed in front and that case does not matter.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"v.f137.mp4", true}, {"v.f22.ogg", true},  {"v.f9.mkv", true},   {"v.f9.m4v", true},
      {"v.f9.aac", false},  {"v.fx.mp4", false},  {"v.137.mp4", false}, {"vf137mp4", false},
      {"v.mp4.f137", false}, {"F1.MP4", true},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_ytdlp_format_file(name), expected) << name;
}

}  // namespace

TEST_F(ProcessedNotes, OneReaderForTheHeaderThisModuleWrites) {
  // What the writer puts down, the reader gives back.
  write_file(folder / "round.md", render_processed_markdown(folder / "Deck 2.pdf", "## Slides\n\ntext"));
  // Written and read by the module's own functions, so a change to the header on one side only
  // fails here.
  const auto written = read_note_header(folder / "round.md");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->source_name, "Deck 2.pdf");
  EXPECT_EQ(written->kind, "pdf");

  struct Case {
    const char* name;
    std::string text;
    std::optional<std::pair<std::string, std::string>> header;  // source name, kind
  };
  // Line ends from Windows are accepted, and the carriage return must not end up in the name or
  // the kind. A missing title, a line between the two header lines or a byte that is not UTF-8
  // means there is no header at all.
  const std::vector<Case> cases = {
      {"companion", note_text("t", "a.pdf", "pdf", "body"), std::make_pair("a.pdf", "pdf")},
      {"CRLF lines", "# t\r\n\r\nSource file: `a.mp3`\r\nProcessed: local Lirvex extract (audio)\r\n", std::make_pair("a.mp3", "audio")},
      {"no title", "t\n\nSource file: `a.pdf`\nProcessed: local Lirvex extract (pdf)\n", std::nullopt},
      {"no processed line", "# t\n\nSource file: `a.pdf`\n\nbody\n", std::nullopt},
      {"processed line elsewhere", "# t\n\nSource file: `a.pdf`\nx\nProcessed: local Lirvex extract (pdf)\n", std::nullopt},
      {"user's own Markdown", "# My notes\n\nWritten by hand.\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"not UTF-8", "# t\n\nSource file: `\xFF.pdf`\nProcessed: local Lirvex extract (pdf)\n", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(folder / "n.md", c.text);
    const auto got = read_note_header(folder / "n.md");
    ASSERT_EQ(got.has_value(), c.header.has_value()) << c.name;
    // Both functions must agree on each text, or a file could count as a companion note without a
    // readable header.
    EXPECT_EQ(is_companion_note(folder / "n.md"), c.header.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->source_name, c.header->first) << c.name;
    EXPECT_EQ(got->kind, c.header->second) << c.name;
  }
  EXPECT_FALSE(read_note_header(folder / "missing.md"));
}

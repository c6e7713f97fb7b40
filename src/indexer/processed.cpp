/*
 * Writes a markdown companion note beside an extracted file, moves the original into an archive
 * folder next to it, and later finds the way back from note to original. write_processed_markdown
 * settles the archive name first, writes the note that names it, then moves the file. The lookups
 * read a bounded head of the note, try the name on its source line and fall back to matching file
 * stems. Deletion also checks that no other note could claim a file found by stem.
 */
#include "indexer/processed.h"

#include "account/home.h"
#include "db/database.h"
#include "indexer/parsers/file_read.h"
#include "indexer/parsers/text.h"
#include "util/path_text.h"
#include "util/unicode_text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace indexer::processed {
namespace {

namespace fs = std::filesystem;
using util::starts_with;

constexpr size_t kHeaderLines = 30;
// The header lines sit at the top; a bounded read keeps folder scans cheap even beside huge notes.
constexpr size_t kHeadBytes = 64 * 1024;
constexpr std::string_view kSourcePrefix = "Source file:";
// render_note writes these same words as literals. A change to one side alone would stop
// head_is_companion from recognising notes, including those already on disk.
constexpr std::string_view kProcessedPrefix = "Processed: local Lirvex extract (";

// The last component, also for a path that ends in a separator; empty for "..", "." and the root.
fs::path last_component(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() && path.has_relative_path()) name = path.parent_path().filename();
  if (name == "." || name == "..") return {};
  return name;
}

// A dangling link counts as existing here, while fs::exists would follow it and report nothing. An
// error counts as absent; the exclusive create in write_new_file still catches a taken name.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

// Looks at the link itself, so a link to a regular file is refused, and an error gives false. A
// link in the archive is therefore not returned as an original.
bool is_real_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

bool is_real_directory(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// A name read from a note's content may come from anywhere: only one plain component stays inside the folder.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The first bytes of a note as text; absent when it cannot be read or is not UTF-8.
std::optional<std::string> read_note_head(const fs::path& note) {
  // O_NONBLOCK keeps the open from hanging when the path turns out to be a FIFO with no writer.
  parsers::UniqueFd fd(::open(note.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  std::string head(kHeadBytes, '\0');
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  // A full buffer means the file may go on past the bound. With the last line feed at index 65000,
  // 65001 bytes stay. Without any line feed the head stays whole, and a character split at its end
  // fails the check below.
  if (got == kHeadBytes) {
    // Cut after the last complete line, so a character split by the bound does not count as bad text.
    const size_t nl = head.rfind('\n');
    if (nl != std::string::npos) head.resize(nl + 1);
  }
  if (!util::is_valid_utf8(head)) return std::nullopt;
  return head;
}

std::vector<std::string_view> header_lines(std::string_view head) {
  std::vector<std::string_view> lines = util::split_lines(head);
  if (lines.size() > kHeaderLines) lines.resize(kHeaderLines);
  return lines;
}

// The name on a "Source file:" line with its backquotes removed; absent for other lines or an empty name.
std::optional<std::string_view> source_name(std::string_view line) {
  const std::string_view t = util::trim(line);
  if (!starts_with(t, kSourcePrefix)) return std::nullopt;
  // Looser than head_is_companion: the name is accepted with or without backquotes and surrounding
  // space.
  std::string_view name = util::trim(t.substr(kSourcePrefix.size()));
  while (!name.empty() && name.front() == '`') name.remove_prefix(1);
  while (!name.empty() && name.back() == '`') name.remove_suffix(1);
  name = util::trim(name);
  if (name.empty()) return std::nullopt;
  return name;
}

// Asks for the shape render_note writes: a level-one title first, then a source line directly
// followed by the processed line. In a fresh note these are the lines at index 0, 2 and 3. Lines
// added between title and source line do no harm while the pair stays together within the first 30
// lines.
bool head_is_companion(std::string_view head) {
  const std::vector<std::string_view> lines = header_lines(head);
  if (lines.empty() || !starts_with(lines[0], "# ")) return false;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    if (starts_with(lines[i], "Source file: `") && starts_with(lines[i + 1], kProcessedPrefix)) return true;
  }
  return false;
}

// The archived file that the note's own header names, when it is a regular file inside the archive folder.
std::optional<fs::path> original_by_source_line(std::string_view head, const fs::path& archive) {
  // The first line that yields a name decides. If that name is not a plain component or no such
  // regular file exists, later source lines are not tried, and lookup_original goes on to the stem
  // match.
  for (std::string_view line : header_lines(head)) {
    const std::optional<std::string_view> name = source_name(line);
    if (!name) continue;
    if (!is_plain_file_name(*name)) return std::nullopt;
    const fs::path candidate = archive / std::string(*name);
    if (is_real_regular_file(candidate)) return candidate;
    return std::nullopt;
  }
  return std::nullopt;
}

// For the note stem report, the file stems report and report-2 match and report2 does not. A
// separate title such as report-final matches too, which is why deletion asks
// claimed_by_other_note about stem matches.
bool stem_matches(const std::string& file_stem, const std::string& note_stem) {
  return file_stem == note_stem || starts_with(file_stem, note_stem + "-");
}

std::optional<fs::path> original_by_stem(const fs::path& note, const fs::path& archive) {
  const std::string stem = last_component(note).stem().native();
  if (stem.empty() || !util::is_valid_utf8(stem)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(archive, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> found;
  for (const auto& entry : it) {
    if (!is_real_regular_file(entry.path())) continue;
    if (stem_matches(entry.path().stem().native(), stem)) found.push_back(entry.path());
  }
  // Several archived files can match one stem. Taking the smallest file name in byte order makes
  // the answer repeatable, as directory order is unspecified.
  if (found.empty()) return std::nullopt;
  return *std::min_element(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
}

struct Lookup {
  fs::path original;
  bool by_source_line = false;
};

// An absent head, from an unreadable or non-UTF-8 note, skips the source line but still allows the
// stem match.
std::optional<Lookup> lookup_original(const fs::path& note, const std::optional<std::string>& head) {
  if (last_component(note).empty()) return std::nullopt;
  const fs::path archive = note.parent_path() / kOriginalsFolder;
  if (!is_real_directory(archive)) return std::nullopt;
  if (head) {
    if (auto named = original_by_source_line(*head, archive)) return Lookup{*named, true};
  }
  if (auto by_stem = original_by_stem(note, archive)) return Lookup{*by_stem, false};
  return std::nullopt;
}

// True when a companion note other than `note` in the same folder could stand for `original`.
bool claimed_by_other_note(const fs::path& note, const fs::path& original) {
  std::error_code ec;
  fs::directory_iterator it(note.parent_path(), ec);
  if (ec) return true;  // cannot tell: keep the file
  const std::string original_name = original.filename().native();
  const std::string original_stem = original.stem().native();
  for (const auto& entry : it) {
    const fs::path& other = entry.path();
    if (other.filename() == last_component(note) || !is_real_regular_file(other)) continue;
    if (util::to_lower(other.extension().native()) != ".md") continue;
    const std::optional<std::string> head = read_note_head(other);
    if (!head || !head_is_companion(*head)) continue;
    for (std::string_view line : header_lines(*head)) {
      const std::optional<std::string_view> name = source_name(line);
      if (!name) continue;
      if (*name == original_name) return true;
      // Only the first source line counts, as in original_by_source_line. A note that names a
      // different file is not ruled out yet: its stem is still compared below.
      break;
    }
    // A note whose own original is gone reaches archived files by stem as well.
    if (stem_matches(original_stem, other.stem().native())) return true;
  }
  return false;
}

// Whether the original lies in a watch folder of the active account; any failure counts as no.
bool in_watch_folder(const fs::path& original) {
  // The active account's id comes from the meta database, its watch folders from that account's
  // own database. A no lets write_processed_markdown move the original; a yes leaves it in place.
  auto meta = db::Database::open(account::meta_db_path());
  if (!meta) return false;
  auto user = meta.value()->get_setting("active_user_id");
  if (!user || !user.value() || user.value()->empty()) return false;
  auto account_db = account::open_user_database(*user.value());
  if (!account_db) return false;
  return account_db.value()->is_under_watch_root(original);
}

// The source name is passed in, because the archived file may carry another name than the
// original. The title turns hyphens and underscores into spaces, so my_tax-report.pdf is headed my
// tax report.
std::string render_note(const fs::path& original, const std::string& source_file_name, std::string_view text) {
  std::string title = title_stem(original);
  std::replace(title.begin(), title.end(), '-', ' ');
  std::replace(title.begin(), title.end(), '_', ' ');
  std::string out = "# " + title + "\n\nSource file: `" + source_file_name + "`\nProcessed: local Lirvex extract (" +
                    kind_label(original) + ")\n\n";
  const std::string_view body = util::trim(text);
  if (body.empty()) return out;
  // Text that opens with its own heading is kept as it is; other text gets a level-two heading,
  // which sets it apart from the header lines above.
  if (starts_with(body, "#")) {
    out.append(body).append("\n");
  } else {
    out.append("## Content\n\n").append(body).append("\n\n");
  }
  return out;
}

std::string display_name(const fs::path& path) {
  const fs::path name = last_component(path);
  return name.empty() ? "file" : util::path_to_text(name);
}

// 0 or the errno of the failed write.
int write_all(int fd, std::string_view content) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Creates the file only when nothing is at the path (links included); EEXIST tells the caller to pick again.
int write_new_file(const fs::path& path, std::string_view content) {
  parsers::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return errno;
  const int error = write_all(fd.get(), content);
  // A half-written note is removed, so a full disk leaves no truncated companion behind. This call
  // created the path, so no earlier file is lost.
  if (error != 0) ::unlink(path.c_str());
  return error;
}

// Without O_CREAT, a note removed in the meantime is not brought back, and O_NOFOLLOW refuses a
// link at the note's path.
int replace_file(const fs::path& path, std::string_view content) {
  parsers::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return errno;
  return write_all(fd.get(), content);
}

// Moves the original into the archive without ever replacing a file there; returns where it went.
util::Result<fs::path> archive_original(const fs::path& original, const fs::path& archive, const std::string& name) {
  constexpr int kAttempts = 32;
  // A name is chosen anew on each round, because another process can take it between the choice
  // and the move. RENAME_NOREPLACE turns that race into EEXIST instead of an overwrite.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const fs::path target = account::unique_dest_path(archive, name);
    if (::renameat2(AT_FDCWD, original.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EEXIST) continue;
    if (errno == EINVAL || errno == ENOSYS) {
      // The file system cannot refuse to replace: link, which never replaces, then drop the old name.
      if (::link(original.c_str(), target.c_str()) == 0) {
        if (::unlink(original.c_str()) == 0) return target;
        // The unlink that follows may change errno, so the cause is saved first. Dropping the new
        // link leaves the original under its old name alone.
        const int saved = errno;
        ::unlink(target.c_str());
        return util::err("Could not archive original file: " + parsers::system_error_text(saved));
      }
      if (errno == EEXIST) continue;
    }
    // Another file system, or no rename at all: copy into a new file, then remove the original.
    std::error_code ec;
    // With copy_options::none an existing target is an error and is not replaced, so this path
    // keeps the same rule as the rename. A rename across file systems fails with EXDEV and arrives
    // here.
    fs::copy_file(original, target, fs::copy_options::none, ec);
    if (ec == std::errc::file_exists) continue;
    if (ec) return util::err("Could not archive original file: " + ec.message());
    fs::remove(original, ec);
    if (ec) return util::err("Could not archive original file: " + ec.message());
    return target;
  }
  return util::err("Could not archive original file: " + parsers::system_error_text(EEXIST));
}

}  // namespace

std::string kind_label(const fs::path& path) {
  const std::string ext = parsers::text::lower_extension(path).value_or("");
  if (ext == "pdf") return "pdf";
  if (ext == "png" || ext == "jpg" || ext == "gif" || ext == "jpeg" || ext == "webp") return "image";
  if (ext == "mp4" || ext == "mov" || ext == "mkv" || ext == "m4v" || ext == "avi" || ext == "webm") return "video";
  if (ext == "mp3" || ext == "wav" || ext == "m4a") return "audio";
  if (ext == "docx") return "docx";
  return "file";
}

// Shortens long hexadecimal names, which make poor titles:
// 123e4567-e89b-12d3-a456-426614174000.pdf has 32 ASCII letters and digits, all hexadecimal, and
// becomes pdf-123e4567. At least 20 are needed, so a word such as facade stays. An empty or
// non-UTF-8 stem becomes document.
std::string title_stem(const fs::path& path) {
  std::string stem = last_component(path).stem().native();
  if (stem.empty() || !util::is_valid_utf8(stem)) stem = "document";
  std::string alnum;
  for (char c : stem) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) alnum.push_back(c);
  }
  const bool all_hex = std::all_of(alnum.begin(), alnum.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (alnum.size() >= 20 && all_hex) return kind_label(path) + "-" + alnum.substr(0, 8);
  return stem;
}

std::string render_processed_markdown(const fs::path& original, std::string_view text) {
  return render_note(original, display_name(original), text);
}

// For report.pdf the candidates are report.md, then report.pdf.md, then a free name based on the
// second. The choice reserves nothing; the exclusive create in write_new_file settles races.
fs::path dest_markdown_path(const fs::path& folder, const fs::path& original) {
  const std::string s = title_stem(original);
  const fs::path first = folder / (s + ".md");
  if (!exists_no_follow(first)) return first;
  const std::optional<std::string> ext = parsers::text::lower_extension(original);
  const std::string second = ext ? s + "." + *ext + ".md" : s + "-file.md";
  if (!exists_no_follow(folder / second)) return folder / second;
  return account::unique_dest_path(folder, second);
}

util::Result<fs::path> write_processed_markdown(const fs::path& original, std::string_view text) {
  const fs::path name = last_component(original);
  if (name.empty()) return util::err("File has no parent folder");
  const fs::path folder = original.parent_path();

  // Known before the note is written, so that its "Source file:" line names the archived file exactly.
  std::error_code exists_ec;
  const bool archive = fs::exists(original, exists_ec) && !in_watch_folder(original);
  const fs::path archive_folder = folder / kOriginalsFolder;
  const std::string archived_name =
      archive ? account::unique_dest_path(archive_folder, name.native()).filename().native() : name.native();
  // The note must be valid UTF-8 or read_note_head would refuse it later, so the raw file name is
  // converted before it is shown.
  const std::string shown_name = archive ? util::lossy_utf8(archived_name) : display_name(original);

  fs::path note;
  int error = EEXIST;
  // The note never replaces a file: if a chosen name is taken in the meantime, choose again.
  for (int attempt = 0; attempt < 32 && error == EEXIST; ++attempt) {
    note = dest_markdown_path(folder, original);
    error = write_new_file(note, render_note(original, shown_name, text));
  }
  // The original has not been touched up to here, so a failed note leaves it in place.
  if (error != 0) return util::err("Could not write processed markdown: " + parsers::system_error_text(error));
  if (!archive) return note;

  std::error_code ec;
  fs::create_directories(archive_folder, ec);
  if (ec) return util::err(ec.message());
  auto target = archive_original(original, archive_folder, archived_name);
  if (!target) return std::move(target).take_error();
  if (target->filename().native() != archived_name) {
    // The chosen archive name was taken meanwhile; the note must name the file that is there.
    (void)replace_file(note, render_note(original, util::path_to_text(target->filename()), text));
  }
  return note;
}

// Accepts a note with or without the companion header and may answer by stem alone. Code that
// deletes needs find_own_original_for_md instead.
std::optional<fs::path> find_original_for_md(const fs::path& note) {
  const std::optional<Lookup> found = lookup_original(note, read_note_head(note));
  if (!found) return std::nullopt;
  return found->original;
}

bool is_companion_note(const fs::path& note) {
  const std::optional<std::string> head = read_note_head(note);
  return head && head_is_companion(*head);
}

// A file named by the note's own source line is returned directly; a stem match counts only if no
// other companion could own it. Say report.md has lost its named file and report-2.md names
// report-2.pdf: the stem match would give report-2.pdf to report.md, and the claim check prevents
// that.
std::optional<fs::path> find_own_original_for_md(const fs::path& note) {
  const std::optional<std::string> head = read_note_head(note);
  if (!head || !head_is_companion(*head)) return std::nullopt;
  const std::optional<Lookup> found = lookup_original(note, head);
  if (!found) return std::nullopt;
  if (!found->by_source_line && claimed_by_other_note(note, found->original)) return std::nullopt;
  return found->original;
}

// A stem match is turned down here, so the answer is a file that the note's header names.
std::optional<fs::path> source_line_original(const fs::path& note) {
  const std::optional<std::string> head = read_note_head(note);
  if (!head || !head_is_companion(*head)) return std::nullopt;
  const std::optional<Lookup> found = lookup_original(note, head);
  if (!found || !found->by_source_line) return std::nullopt;
  return found->original;
}

// Must run while the note still exists, because the lookup reads its header. Without an original
// of its own nothing is removed, and a failed removal is ignored.
void delete_original_sidecar(const fs::path& note) {
  if (const auto original = find_own_original_for_md(note)) {
    std::error_code ec;
    fs::remove(*original, ec);
  }
}

// Looks for a piece made of f and digits directly before a media extension: clip.f137.mp4 splits
// into clip, f137 and mp4 and matches, while clip.mp4 does not. The pair may sit anywhere in the
// name, so clip.f137.mp4.part matches too.
bool is_ytdlp_format_file(const fs::path& path) {
  const std::string name = util::to_lower(util::path_to_text(last_component(path)));
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    pieces.push_back(std::string_view(name).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  static constexpr std::array<std::string_view, 7> kMedia = {"mp4", "m4a", "mkv", "m4v", "ogg", "webm", "opus"};
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    const std::string_view p = pieces[i];
    // The size test matters because all_of is true for an empty range: a lone f would otherwise
    // count as a format id.
    const bool format_id = p.size() >= 2 && p[0] == 'f' &&
                           std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (format_id && std::find(kMedia.begin(), kMedia.end(), pieces[i + 1]) != kMedia.end()) return true;
  }
  return false;
}

bool should_skip_path(const fs::path& path) {
  const std::string raw = last_component(path).native();
  // A name that is not UTF-8 becomes empty and so passes the name tests; the later tests on the
  // path still apply.
  const std::string name = util::is_valid_utf8(raw) ? util::to_lower(raw) : std::string();
  if (starts_with(name, ".") || name == "thumbs.db") return true;
  for (std::string_view suffix : {".captions.txt", ".part", ".ytdl"}) {
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  if (is_ytdlp_format_file(path)) return true;
  // Each component is compared, so files at any depth below these folders are skipped. The archive
  // folder is among them, which keeps moved originals from being picked up again. Unlike the name
  // tests, this comparison heeds case.
  for (const fs::path& component : path) {
    const std::string text = util::path_to_text(component);
    if (text == ".git" || text == "node_modules" || text == kOriginalsFolder) return true;
  }
  return false;
}

}  // namespace indexer::processed

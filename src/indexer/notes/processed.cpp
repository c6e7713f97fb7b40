/*
 * Writes companion notes beside their originals, moves originals into an archive folder and finds
 * the way back from a note to its original. The link between the two is the note's header:
 * render_note writes it and parse_header has to recognise the same layout. A lookup tries the file
 * named there first and falls back to comparing stems, with stricter forms for callers that must
 * not touch another note's file. The note is on disk before the original is moved, so a failed
 * write leaves the original in place. Names can be taken by others at any time, so new files are
 * placed without replacing and the choice is repeated on a clash.
 */
#include "indexer/notes/processed.h"
#include "util/system_error.h"

#include "account/home.h"
#include "indexer/file_kind.h"
#include "indexer/parsers/file_read.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/path_parts.h"
#include "util/path_text.h"
#include "util/place_file.h"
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
// These two prefixes must match the text that render_note writes. Changing either would also stop
// notes already on disk from being recognised.
constexpr std::string_view kSourcePrefix = "Source file:";
constexpr std::string_view kProcessedPrefix = "Processed: local Lirvex extract (";

// Looks at the entry itself, so a link counts as present even when its target is gone, and its
// name is not taken for free.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

// A link to a regular file does not pass, so lookups in the archive do not lead to a file
// elsewhere.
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
  // O_NONBLOCK keeps the open from waiting forever when the name belongs to a pipe with no writer.
  util::UniqueFd fd(::open(note.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  std::string head(kHeadBytes, '\0');
  size_t got = 0;
  // One read may return less than was asked for, so reading goes on until the buffer is full or
  // the file ends; an interrupted call is repeated.
  while (got < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  // A full buffer means the text may go on past it. A shorter file is complete, and its last line
  // is kept even without a line break.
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

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Expects a character that is_hex accepted. Setting bit 0x20 turns capitals into small letters, so
// 'B' and 'b' both give 11.
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Tests for the four characters of an escape such as \x0A; the length check keeps the last two
// digits inside the text.
bool escape_at(std::string_view text, size_t i) {
  return i + 3 < text.size() && text[i] == '\\' && text[i + 1] == 'x' && is_hex(text[i + 2]) && is_hex(text[i + 3]);
}

// The name on a "Source file:" line with its backquotes removed; absent for other lines or an empty name.
std::optional<std::string_view> source_name(std::string_view line) {
  const std::string_view t = util::trim(line);
  if (!starts_with(t, kSourcePrefix)) return std::nullopt;
  std::string_view name = util::trim(t.substr(kSourcePrefix.size()));
  while (!name.empty() && name.front() == '`') name.remove_prefix(1);
  while (!name.empty() && name.back() == '`') name.remove_suffix(1);
  name = util::trim(name);
  if (name.empty()) return std::nullopt;
  return name;
}

// The one reading of a note's header: the name on its first "Source file:" line, and, when that line
// follows the title and the "Processed:" line follows it, the kind label, which makes it a companion note.
struct HeaderFields {
  std::optional<std::string> source;
  // A view into the head given to parse_header, so that text must outlive it; source is a decoded
  // copy of its own.
  std::optional<std::string_view> kind;
};

HeaderFields parse_header(std::string_view head) {
  const std::vector<std::string_view> lines = header_lines(head);
  const bool titled = !lines.empty() && starts_with(lines[0], "# ");
  HeaderFields fields;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::optional<std::string_view> source = source_name(lines[i]);
    if (!source) continue;
    fields.source = name_from_line(*source);
    // render_note puts the title on the first line, then a blank one, then the source and
    // processed lines. Without the title above and the processed line directly below, the name is
    // still kept but the text is not a companion note.
    if (titled && i >= 1 && i + 1 < lines.size() && starts_with(lines[i + 1], kProcessedPrefix)) {
      std::string_view kind = util::trim(lines[i + 1].substr(kProcessedPrefix.size()));
      if (!kind.empty() && kind.back() == ')') kind.remove_suffix(1);
      fields.kind = kind;
    }
    // Only the first source line counts, so a similar line further down in the body cannot change
    // the result.
    break;
  }
  return fields;
}

bool head_is_companion(std::string_view head) { return parse_header(head).kind.has_value(); }

// The archived file that the note's own header names, when it is a regular file inside the archive folder.
std::optional<fs::path> original_by_source_line(std::string_view head, const fs::path& archive) {
  const std::optional<std::string> name = parse_header(head).source;
  // The name comes from editable text, so it is checked before it is joined to the archive path.
  if (!name || !is_plain_file_name(*name)) return std::nullopt;
  const fs::path candidate = archive / *name;
  if (is_real_regular_file(candidate)) return candidate;
  return std::nullopt;
}

// For the note stem "report", files named "report" and "report-2" match, but "report2" does not:
// the hyphen has to follow the whole stem.
bool stem_matches(const std::string& file_stem, const std::string& note_stem) {
  return file_stem == note_stem || starts_with(file_stem, note_stem + "-");
}

std::optional<fs::path> original_by_stem(const fs::path& note, const fs::path& archive) {
  const std::string stem = util::last_component(note).stem().native();
  if (stem.empty() || !util::is_valid_utf8(stem)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(archive, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> found;
  // The error-code forms only: a listing that fails part-way must not throw on the worker thread.
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (!is_real_regular_file(it->path())) continue;
    if (stem_matches(it->path().stem().native(), stem)) found.push_back(it->path());
  }
  if (found.empty()) return std::nullopt;
  // Takes the smallest name in byte order, so the answer does not depend on how the folder happens
  // to be listed. In that order "a-10.pdf" comes before "a-2.pdf".
  return *std::min_element(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
}

// Records how the original was found. A name in the header is firm evidence; a matching stem is a
// guess that another note may share.
struct Lookup {
  fs::path original;
  bool by_source_line = false;
};

std::optional<Lookup> lookup_original(const fs::path& note, const std::optional<std::string>& head) {
  if (util::last_component(note).empty()) return std::nullopt;
  const fs::path archive = note.parent_path() / kOriginalsFolder;
  if (!is_real_directory(archive)) return std::nullopt;
  // Without a readable head the search still goes on by stem, so a note with a damaged header can
  // find its original.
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
  for (const fs::directory_iterator end;; it.increment(ec)) {
    // Must come before the end test: a failed increment also leaves the iterator at the end, and a
    // broken listing would then pass for a complete one without a claim.
    if (ec) return true;
    if (it == end) break;
    const fs::path& other = it->path();
    // Skips the note itself, and links, which do not count as notes of their own.
    if (other.filename() == util::last_component(note) || !is_real_regular_file(other)) continue;
    if (util::to_lower(other.extension().native()) != ".md") continue;
    const std::optional<std::string> head = read_note_head(other);
    if (!head) continue;
    const HeaderFields fields = parse_header(*head);
    if (!fields.kind) continue;
    if (fields.source == original_name) return true;
    // A note whose own original is gone reaches archived files by stem as well.
    if (stem_matches(original_stem, other.stem().native())) return true;
  }
  return false;
}

std::string render_note(const fs::path& original, const std::string& source_file_name, std::string_view text) {
  std::string title = title_stem(original);
  // Turns a stem such as "trip_notes-2" into the title "trip notes 2".
  std::replace(title.begin(), title.end(), '-', ' ');
  std::replace(title.begin(), title.end(), '_', ' ');
  // Control characters become spaces so that the title stays on one line, where parse_header
  // expects it. Where char is signed, bytes of multi-byte characters are negative, and the c >= 0
  // test leaves them alone.
  std::replace_if(title.begin(), title.end(), [](char c) { return (c >= 0 && c < 0x20) || c == 0x7f; }, ' ');
  std::string out = "# " + title + "\n\nSource file: `" + name_on_one_line(source_file_name) +
                    "`\nProcessed: local Lirvex extract (" +
                    kind_label(original) + ")\n\n";
  const std::string_view body = util::trim(text);
  if (body.empty()) return out;
  // A body that opens with its own heading is used as it is; any other text gets a "Content"
  // heading.
  if (starts_with(body, "#")) {
    out.append(body).append("\n");
  } else {
    out.append("## Content\n\n").append(body).append("\n\n");
  }
  return out;
}

std::string display_name(const fs::path& path) {
  const fs::path name = util::last_component(path);
  return name.empty() ? "file" : util::path_to_text(name);
}

// Moves the original into the archive without ever replacing a file there; returns where it went.
util::Result<fs::path> archive_original(const fs::path& original, const fs::path& archive, const std::string& name) {
  constexpr int kAttempts = 32;
  // Each round picks a free name anew, because the name chosen a moment ago may be taken before
  // the move happens.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const fs::path target = account::unique_dest_path(archive, name);
    const int placed = util::place_without_replacing(original, target);
    if (placed == 0) return target;
    if (placed == EEXIST) continue;
    // Another file system, or no rename at all: copy into a new file, then remove the original.
    std::error_code ec;
    // With no copy options an existing target is an error rather than overwritten, so this road
    // keeps the no-replace rule as well and a clash leads to another round.
    fs::copy_file(original, target, fs::copy_options::none, ec);
    if (ec == std::errc::file_exists) continue;
    if (ec) return util::system_err(ec, "Could not archive original file: ");
    // The original goes only after the copy is complete, so a failed copy does not lose it.
    fs::remove(original, ec);
    if (ec) return util::system_err(ec, "Could not archive original file: ");
    return target;
  }
  return util::err("Could not archive original file: " + parsers::system_error_text(EEXIST));
}

}  // namespace

std::string name_on_one_line(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  // Escapes control bytes, and also a backslash that already begins something like an escape, so
  // that name_from_line restores the exact name. A line break becomes \x0A; a name that really
  // holds the characters \x41 is written \x5Cx41 and reads back unchanged.
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || escape_at(name, i)) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string name_from_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (escape_at(text, i)) {
      out += static_cast<char>(hex_value(text[i + 2]) * 16 + hex_value(text[i + 3]));
      // Skips the three characters after the backslash. Decoded output is not scanned again, so a
      // restored backslash does not start a new escape.
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string kind_label(const fs::path& path) {
  const file_kind::FileKind* known = file_kind::of_path(path);
  return std::string(known ? file_kind::note_label(known->kind) : "file");
}

std::string title_stem(const fs::path& path) {
  std::string stem = util::last_component(path).stem().native();
  // The stem becomes a title and a note name, so it has to be non-empty, valid UTF-8.
  if (stem.empty() || !util::is_valid_utf8(stem)) stem = "document";
  std::string alnum;
  for (char c : stem) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) alnum.push_back(c);
  }
  const bool all_hex = std::all_of(alnum.begin(), alnum.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  // Names that look like a hash or an identifier get a readable title: 20 or more letters and
  // digits, all hexadecimal, become the kind label and the first eight. "0123456789abcdef0123" has
  // exactly 20 and ends in "-01234567". Hyphens are not counted, so grouped identifiers qualify
  // too.
  if (alnum.size() >= 20 && all_hex) return kind_label(path) + "-" + alnum.substr(0, 8);
  return stem;
}

std::string render_processed_markdown(const fs::path& original, std::string_view text) {
  return render_note(original, display_name(original), text);
}

// For photo.jpg this tries photo.md, then photo.jpg.md, then a unique form of the latter; a file
// without an extension uses photo-file.md as its second choice. The name is free only at the time
// of the check, so the caller must still create the file without replacing.
fs::path dest_markdown_path(const fs::path& folder, const fs::path& original) {
  const std::string s = title_stem(original);
  const fs::path first = folder / (s + ".md");
  if (!exists_no_follow(first)) return first;
  const std::optional<std::string> ext = file_kind::lower_extension(original);
  const std::string second = ext ? s + "." + *ext + ".md" : s + "-file.md";
  if (!exists_no_follow(folder / second)) return folder / second;
  return account::unique_dest_path(folder, second);
}

util::Result<fs::path> write_processed_markdown(const fs::path& original, std::string_view text,
                                               bool in_watch_folder, const std::function<fs::path()>& choose) {
  const fs::path name = util::last_component(original);
  if (name.empty()) return util::err("File has no parent folder");
  const fs::path folder = original.parent_path();

  // Known before the note is written, so that its "Source file:" line names the archived file exactly.
  std::error_code exists_ec;
  // An original in a watch folder stays where it is, and one that does not exist cannot be moved;
  // in both cases only the note is written.
  const bool archive = fs::exists(original, exists_ec) && !in_watch_folder;
  const fs::path archive_folder = folder / kOriginalsFolder;
  const std::string archived_name =
      archive ? account::unique_dest_path(archive_folder, name.native()).filename().native() : name.native();
  const std::string shown_name = archive ? util::lossy_utf8(archived_name) : display_name(original);

  fs::path note;
  // Starts as EEXIST so that the loop is entered; any other result, success included, ends it.
  int error = EEXIST;
  // The note never replaces a file: if a chosen name is taken in the meantime, choose again.
  for (int attempt = 0; attempt < 32 && error == EEXIST; ++attempt) {
    note = choose ? choose() : dest_markdown_path(folder, original);
    error = util::create_file_atomically(note, render_note(original, shown_name, text));
  }
  if (error != 0) return util::errno_err(error, "Could not write processed markdown: ");
  if (!archive) return note;

  std::error_code ec;
  fs::create_directories(archive_folder, ec);
  if (ec) return util::system_err(ec);
  // The note already exists at this point, so an error from here on is returned with the note left
  // on disk.
  auto target = archive_original(original, archive_folder, archived_name);
  if (!target) return std::move(target).take_error();
  if (target->filename().native() != archived_name) {
    // The chosen archive name was taken meanwhile; the note must name the file that is there.
    util::log::write_if_failed(
        "indexer", "the note " + util::path_to_text(note.filename()) + " names the archived original wrongly",
        util::replace_file_atomically(note, render_note(original, util::path_to_text(target->filename()), text)));
  }
  // Captions left by a video import go with the original, so a re-extraction from the archive has them.
  const fs::path captions = captions_sidecar_path(original);
  // The side file is renamed after the archived name, not the old one: for clip-2.mp4 it becomes
  // clip-2.captions.txt, where captions_sidecar_path will look for it. A link is left alone, and a
  // failed rename does not fail the call.
  if (fs::is_regular_file(fs::symlink_status(captions, ec))) fs::rename(captions, captions_sidecar_path(*target), ec);
  return note;
}

// The most lenient lookup: it accepts a file that is no companion note, and a match by stem alone.
std::optional<fs::path> find_original_for_md(const fs::path& note) {
  const std::optional<Lookup> found = lookup_original(note, read_note_head(note));
  if (!found) return std::nullopt;
  return found->original;
}

std::optional<NoteHeader> read_note_header(const fs::path& note) {
  const std::optional<std::string> head = read_note_head(note);
  if (!head) return std::nullopt;
  const HeaderFields fields = parse_header(*head);
  if (!fields.kind) return std::nullopt;
  // parse_header sets kind only after source, so source can be read here without a test of its
  // own.
  return NoteHeader{std::string(*fields.source), std::string(*fields.kind)};
}

bool is_companion_note(const fs::path& note) { return read_note_header(note).has_value(); }

std::optional<fs::path> find_own_original_for_md(const fs::path& note) {
  const std::optional<std::string> head = read_note_head(note);
  if (!head || !head_is_companion(*head)) return std::nullopt;
  const std::optional<Lookup> found = lookup_original(note, head);
  if (!found) return std::nullopt;
  // A match by stem alone is given up when another companion note could stand for the same file,
  // or when the folder cannot be listed to find out.
  if (!found->by_source_line && claimed_by_other_note(note, found->original)) return std::nullopt;
  return found->original;
}

std::optional<fs::path> source_line_original(const fs::path& note) {
  const std::optional<std::string> head = read_note_head(note);
  if (!head || !head_is_companion(*head)) return std::nullopt;
  const std::optional<Lookup> found = lookup_original(note, head);
  // Accepts only the file that the header names; a match by stem is not enough here.
  if (!found || !found->by_source_line) return std::nullopt;
  return found->original;
}

void delete_original_sidecar(const fs::path& note) {
  // Uses the strict lookup, since a wrong match here would remove another note's original.
  if (const auto original = find_own_original_for_md(note)) {
    std::error_code ec;
    fs::remove(*original, ec);
  }
}

bool is_ytdlp_format_file(const fs::path& path) {
  const std::string name = util::to_lower(util::path_to_text(util::last_component(path)));
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    // The pieces are views into name, which must stay unchanged while they are in use.
    pieces.push_back(std::string_view(name).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  static constexpr std::array<std::string_view, 7> kMedia = {"mp4", "m4a", "mkv", "m4v", "ogg", "webm", "opus"};
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    const std::string_view p = pieces[i];
    // Needs an "f" with at least one digit and, right after it, a media extension: "clip.f137.mp4"
    // matches, "clip.f.mp4" and "clip.mp4" do not. The loop stops one piece early so that the
    // following one exists.
    const bool format_id = p.size() >= 2 && p[0] == 'f' &&
                           std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (format_id && std::find(kMedia.begin(), kMedia.end(), pieces[i + 1]) != kMedia.end()) return true;
  }
  return false;
}

bool should_skip_path(const fs::path& path) {
  const std::string raw = util::last_component(path).native();
  // A name that is not valid UTF-8 becomes empty here, so none of the name tests match it; the
  // folder test below still applies.
  const std::string name = util::is_valid_utf8(raw) ? util::to_lower(raw) : std::string();
  if (starts_with(name, ".") || name == "thumbs.db") return true;
  // Caption side files belong to their video, and the other two endings mark downloads in
  // progress, so none of them is taken as a document.
  for (std::string_view suffix : {".captions.txt", ".part", ".ytdl"}) {
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  if (is_ytdlp_format_file(path)) return true;
  // Checks the whole path, so a file at any depth below one of these folders is skipped. The
  // comparison is case-sensitive, unlike the name tests above.
  for (const fs::path& component : path) {
    const std::string text = util::path_to_text(component);
    if (text == ".git" || text == "node_modules" || text == kOriginalsFolder) return true;
  }
  return false;
}

fs::path captions_sidecar_path(const fs::path& media) {
  const fs::path folder = media.has_parent_path() ? media.parent_path() : media;
  // Only the last extension is dropped, so talk.en.mp4 leads to talk.en.captions.txt. The code
  // that moves the side file and the code that reads it both come through here, so the rule has to
  // stay the same for both.
  std::string stem = media.stem().native();
  if (stem.empty() || !util::is_valid_utf8(stem)) stem = "video";
  return folder / (stem + ".captions.txt");
}

}  // namespace indexer::processed

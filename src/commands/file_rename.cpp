/*
 * Renames a vault file in three steps that must stay in order: the file moves on disk, a moved
 * Markdown file gets a matching title line, and the database row follows last. Since the row is
 * written last, a failure there is answered by undoing the earlier steps in reverse, for which the
 * old text is kept in memory. The name is cleaned and given its extension before the disk is
 * touched.
 */
#include "commands/file_rename.h"

#include "util/atomic_file.h"
#include "util/dest_path.h"
#include "util/path_parts.h"
#include "util/path_text.h"
#include "util/place_file.h"
#include "util/unicode_text.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace commands {
namespace {

bool is_regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The cleaning steps shared by every rename: last plain component, forbidden characters, white space runs.
std::string clean_new_name(const std::string& trimmed) {
  std::string name = trimmed;
  {
    auto parts = util::path_components(trimmed);
    if (!parts.empty()) {
      const std::string& last = parts.back();
      if (last != "/" && last != "." && last != "..") name = last;
    }
  }
  for (auto& c : name) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': c = ' '; break;
      default: break;
    }
  }
  std::string joined;
  for (std::string_view word : util::split_white_space(name)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

bool read_text(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  // Text that is not valid UTF-8 counts as unreadable, so the caller leaves such a file's content
  // as it is.
  return util::is_valid_utf8(out);
}

}  // namespace

std::string rewrite_markdown_title(const std::string& text, const std::string& title) {
  const std::string heading = "# " + title;
  if (text.empty()) return heading + "\n";
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) {
      lines.push_back(text.substr(i));
      break;
    }
    std::string line = text.substr(i, j - i);
    // Dropping the "\r" lets a first line from a CRLF file be compared like any other.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    i = j + 1;
  }
  std::string first = lines.empty() ? std::string() : lines.front();
  const std::string_view stripped = util::trim_start(first);
  // Only a single "#" followed by a space is replaced, indented or not; "## Part" and "#tag" stay
  // and get the new heading above them.
  if (stripped.size() >= 2 && stripped[0] == '#' && stripped[1] == ' ') {
    std::string out = heading + "\n";
    // Lines are joined again with "\n" alone and the last one gains an end: "# Old\r\nbody" with
    // the title "New" becomes "# New\nbody\n". Without an old heading the text is kept byte for
    // byte below the new one.
    for (size_t k = 1; k < lines.size(); ++k) out += lines[k] + "\n";
    return out;
  }
  return heading + "\n" + text;
}

util::Result<db::VaultFile> rename_file(db::Database& db, const std::string& id, const std::string& requested) {
  auto row = db.get_file(id);
  if (!row.ok()) return std::move(row).take_error();
  if (!row.value()) return util::err("File not found");
  const db::VaultFile current = *row.value();

  std::string trimmed(util::trim(requested));
  if (trimmed.empty()) return util::err("Name cannot be empty");
  std::string name = clean_new_name(trimmed);
  if (name.empty()) return util::err("Name cannot be empty");

  const fs::path current_path(current.path);
  // Extensions are compared in lower case, so "Note.MD" counts as Markdown. A requested extension
  // of another type is kept as part of the name: "run.py" renamed to "build.txt" becomes
  // "build.txt.py".
  const std::string current_ext = util::to_lower(current_path.extension().string());
  const bool markdown = current_ext == ".md";
  if (markdown) {
    if (!util::to_lower(name).ends_with(".md")) name += ".md";
  } else if (!current_ext.empty() && !util::to_lower(name).ends_with(current_ext)) {
    // A code or data file keeps its type: its own extension comes back, never ".md".
    name += current_path.extension().string();
  }

  if (!is_regular_file_at(current_path)) return util::err("File is missing on disk");
  if (!current_path.has_parent_path()) return util::err("Invalid file path");
  const fs::path parent = current_path.parent_path();
  // Asking for the name the file already has keeps its path; the move and the retitling are then
  // skipped, and only the row is written again.
  fs::path target = current_path.filename() == fs::path(name) ? current_path : util::unique_dest_path(parent, name);

  if (target != current_path) {
    // The chosen name can be taken before the move: never replace, choose again.
    int code = util::place_without_replacing(current_path, target);
    // At most 64 more tries, and only while the name turns out to be taken; any other error ends
    // the rename before the row is touched.
    for (int attempt = 0; code == EEXIST && attempt < 64; ++attempt) {
      target = util::unique_dest_path(parent, name);
      code = util::place_without_replacing(current_path, target);
    }
    if (code != 0) return util::err("Could not rename: " + std::generic_category().message(code));
  }
  std::string old_content;
  bool retitled = false;
  if (target != current_path && markdown && read_text(target, old_content)) {
    // The title comes from the requested name, not from `target`, so whatever was added to find a
    // free name stays out of it: "trip_to-rome.md" gives "trip to rome".
    std::string title = name;
    while (title.ends_with(".md")) title.resize(title.size() - 3);
    std::replace(title.begin(), title.end(), '_', ' ');
    std::replace(title.begin(), title.end(), '-', ' ');
    // A title that cannot be written does not fail the rename; `retitled` only tells the undo
    // below whether there is old text to restore.
    retitled = util::replace_file_atomically(target, rewrite_markdown_title(old_content, title)).ok();
  }

  // The row's name is the one really used on disk, which may differ from the requested one; the
  // cleaned request stands in when the disk name is not valid UTF-8.
  const std::string file_name = target.filename().native();
  const util::Status recorded =
      db.set_file_path(id, util::path_to_text(target), util::is_valid_utf8(file_name) ? file_name : name);
  if (!recorded.ok()) {
    // The row still names the old path: put the file back as it was so the two agree, and say where it is
    // when that fails too.
    std::string error = recorded.error();
    if (target != current_path) {
      // The text is restored while the file is still at `target`, then the file moves back. That
      // move does not replace either, so a file that took the old name meanwhile is kept and the
      // message names the present place.
      if (retitled && !util::replace_file_atomically(target, old_content).ok()) error += "; its title stays changed";
      if (util::place_without_replacing(target, current_path) != 0) {
        error += "; the file is now " + util::path_to_text(target.filename());
      }
    }
    return util::err(std::move(error));
  }
  auto after = db.get_file(id);
  if (!after.ok()) return std::move(after).take_error();
  if (!after.value()) return util::err("File not found after rename");
  return *after.value();
}

}  // namespace commands

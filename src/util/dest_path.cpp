/*
 * Tries candidate names in order and returns the first with nothing at it, without creating
 * anything.
 */
#include "util/dest_path.h"

#include "util/path_text.h"
#include "util/uuid.h"

#include <system_error>

namespace fs = std::filesystem;

namespace util {

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

fs::path unique_dest_path(const fs::path& folder, const std::string& name) {
  fs::path candidate = folder / name;
  if (!exists_no_follow(candidate)) return candidate;
  const fs::path as_path(name);
  std::string stem = as_path.stem().native();
  // "a.tar.gz" splits into "a.tar" and ".gz", so the first alternative is "a.tar-1.gz". A stem
  // that is not UTF-8 becomes "file".
  if (stem.empty() || !is_valid_utf8(stem)) stem = "file";
  std::string ext = as_path.extension().native();
  if (!is_valid_utf8(ext)) ext.clear();
  for (int i = 1; i <= 9999; ++i) {
    candidate = folder / (stem + "-" + std::to_string(i) + ext);
    if (!exists_no_follow(candidate)) return candidate;
  }
  // Not checked for existence, and without the extension.
  return folder / (stem + "-" + uuid_v4());
}

}  // namespace util

/*
 * Splits paths into lists of component texts and tests containment by comparing those lists from
 * the front, so "/ab" is not under "/a" although its text starts with it.
 */
#include "util/path_parts.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace util {

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path[0] == '/') out.emplace_back("/");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    // A "." survives only as the very first text: "./a" gives "." and "a", while "/./a" gives "/"
    // and "a".
    if (!part.empty() && !(part == "." && !(out.empty() && start == 0))) out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

fs::path last_component(const fs::path& path) {
  fs::path name = path.filename();
  // "/a/b/" has an empty filename, so its parent "/a/b" supplies "b"; "/" has no relative part and
  // stays empty.
  if (name.empty() && path.has_relative_path()) name = path.parent_path().filename();
  if (name == "." || name == "..") return {};
  return name;
}

namespace {

bool starts_with_components(const std::vector<std::string>& path, const std::vector<std::string>& root) {
  return root.size() <= path.size() && std::equal(root.begin(), root.end(), path.begin());
}

}  // namespace

bool is_under_lexically(const fs::path& path, const fs::path& root) {
  return starts_with_components(path_components(path.native()), path_components(root.native()));
}

bool is_under(const fs::path& path, const fs::path& root) {
  // A lexical match is final and skips the disk, so it also holds for paths that do not exist.
  if (is_under_lexically(path, root)) return true;
  std::error_code ec1, ec2;
  const fs::path cp = fs::canonical(path, ec1);
  const fs::path cr = fs::canonical(root, ec2);
  return !ec1 && !ec2 && is_under_lexically(cp, cr);
}

}  // namespace util

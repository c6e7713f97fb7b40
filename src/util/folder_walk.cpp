#include "util/folder_walk.h"

#include "util/path_parts.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

namespace util {

namespace fs = std::filesystem;

namespace {

struct Walk {
  const fs::path& root;
  const std::function<bool(const fs::path&)>& skip;
  const std::function<void(const fs::path&)>& on_file;
  std::set<std::pair<dev_t, ino_t>> seen;

  bool first_visit(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return false;
    return seen.insert({st.st_dev, st.st_ino}).second;
  }

  void collect(const fs::path& dir) {
    if (!first_visit(dir)) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path entry = it->path();
      if (skip(entry)) continue;
      std::error_code sec;
      if (it->is_symlink(sec)) {
        const fs::path target = fs::canonical(entry, sec);
        if (sec || !is_under_lexically(target, root)) continue;
      }
      const fs::file_status st = fs::status(entry, sec);
      if (sec) continue;
      if (fs::is_directory(st)) {
        collect(entry);
      } else if (fs::is_regular_file(st)) {
        on_file(entry);
      }
    }
  }
};

}  // namespace

std::vector<fs::path> resolve_all(const std::vector<fs::path>& roots) {
  std::vector<fs::path> out;
  for (const auto& root : roots) {
    std::error_code ec;
    fs::path resolved = fs::canonical(root, ec);
    if (!ec) out.push_back(std::move(resolved));
  }
  return out;
}

bool resolves_within(const fs::path& path, const std::vector<fs::path>& resolved_roots) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return false;
  return std::any_of(resolved_roots.begin(), resolved_roots.end(),
                     [&](const fs::path& root) { return is_under_lexically(resolved, root); });
}

void walk_within(const fs::path& folder, const fs::path& root, const std::function<bool(const fs::path&)>& skip,
                 const std::function<void(const fs::path&)>& on_file) {
  Walk walk{root, skip, on_file, {}};
  walk.collect(folder);
}

}  // namespace util

// Folder walks that keep inside their root: a symbolic link is followed only when its target stays there.
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace util {

// The roots with every link resolved; roots that cannot be resolved are left out.
std::vector<std::filesystem::path> resolve_all(const std::vector<std::filesystem::path>& roots);

// True when `path`, with every link resolved, lies inside one of `resolved_roots` (from resolve_all).
// A path that cannot be resolved lies nowhere.
bool resolves_within(const std::filesystem::path& path, const std::vector<std::filesystem::path>& resolved_roots);

// A root as configured and the same folder with every link resolved.
struct Root {
  std::filesystem::path given;
  std::filesystem::path resolved;
};
// The roots in order; roots that cannot be resolved are left out.
std::vector<Root> resolve_roots(const std::vector<std::filesystem::path>& roots);

// The one path by which a file or folder inside the roots is known, whatever links lead to it: below the
// first root whose resolved form holds the fully resolved path, that root as configured followed by the rest
// of the resolved path. Absent when no root holds it (or it cannot be resolved).
std::optional<std::filesystem::path> own_path(const std::filesystem::path& path, const std::vector<Root>& roots);
// True when `path` is its own path (own_path names it, component by component): no link below its root.
bool is_own_path(const std::filesystem::path& path, const std::vector<Root>& roots);

// The roots resolved once for many questions. A path spelled below a root costs one look at each component
// below the root (none may be a link) and one at the root, which must still be the folder it was resolved
// to; every other path, and a root that changed, is resolved in full. Answers as own_path does.
class RootSet {
 public:
  explicit RootSet(std::vector<std::filesystem::path> roots);
  const std::vector<std::filesystem::path>& given() const { return given_; }
  bool empty() const { return given_.empty(); }
  std::optional<std::filesystem::path> own_path(const std::filesystem::path& path) const;
  bool is_own_path(const std::filesystem::path& path) const;

 private:
  struct Resolved {
    Root root;
    std::vector<std::string> given_parts;
    uint64_t device = 0, inode = 0;  // of the folder it resolved to
  };
  std::optional<std::filesystem::path> own_from_resolved(const std::filesystem::path& resolved) const;
  std::vector<std::filesystem::path> given_;
  std::vector<Resolved> resolved_;
};

// Depth first, in listing order, below `folder`, never through a symbolic link: every file is reached by
// its own path only. `skip` is asked about every entry first; `on_file` gets every regular file. Listing
// errors end that folder's listing quietly.
void walk_own_paths(const std::filesystem::path& folder, const std::function<bool(const std::filesystem::path&)>& skip,
                    const std::function<void(const std::filesystem::path&)>& on_file);

// Depth first, in listing order, below `folder`: `skip` is asked about every entry before anything else,
// links are followed only when their target lies inside `root` (already resolved), each folder is entered
// once (by device and inode) so the walk always ends, and `on_file` gets every regular file. Listing
// errors end that folder's listing quietly.
void walk_within(const std::filesystem::path& folder, const std::filesystem::path& root,
                 const std::function<bool(const std::filesystem::path&)>& skip,
                 const std::function<void(const std::filesystem::path&)>& on_file);

}  // namespace util

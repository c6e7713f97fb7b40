// Folder walks that keep inside their root: a symbolic link is followed only when its target stays there.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

namespace util {

// The roots with every link resolved; roots that cannot be resolved are left out.
std::vector<std::filesystem::path> resolve_all(const std::vector<std::filesystem::path>& roots);

// True when `path`, with every link resolved, lies inside one of `resolved_roots` (from resolve_all).
// A path that cannot be resolved lies nowhere.
bool resolves_within(const std::filesystem::path& path, const std::vector<std::filesystem::path>& resolved_roots);

// Depth first, in listing order, below `folder`: `skip` is asked about every entry before anything else,
// links are followed only when their target lies inside `root` (already resolved), each folder is entered
// once (by device and inode) so the walk always ends, and `on_file` gets every regular file. Listing
// errors end that folder's listing quietly.
void walk_within(const std::filesystem::path& folder, const std::filesystem::path& root,
                 const std::function<bool(const std::filesystem::path&)>& skip,
                 const std::function<void(const std::filesystem::path&)>& on_file);

}  // namespace util

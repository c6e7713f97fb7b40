// util path parts: comparing paths by their components, and "is under" tests between a path and a folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// The path's components as texts: a leading "/" is one component; empty components and "." ones other than
// a leading one are left out, so "//a/./b/" and "/a/b" compare equal. Nothing is resolved; case counts.
std::vector<std::string> path_components(std::string_view path);

// The last component, also for a path that ends in a separator; empty for "..", "." and the root.
std::filesystem::path last_component(const std::filesystem::path& path);

// Component-wise: `path` is `root` itself or lies below it, without touching the disk.
bool is_under_lexically(const std::filesystem::path& path, const std::filesystem::path& root);

// As above, or else the same test on both paths resolved (links followed); a path that cannot be resolved
// is under nothing but its lexical roots.
bool is_under(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace util

// util::unique_dest_path: a free name in a folder for a file about to be written there.
#pragma once

#include <filesystem>
#include <string>

namespace util {

// True when something (a dangling link too) exists at `path`; links are not followed.
bool exists_no_follow(const std::filesystem::path& path);

// A path in `folder` where nothing exists yet ("name", then "stem-1.ext", ... "stem-9999.ext", then a UUID);
// links are not followed: a dangling link is taken. Callers create the file exclusively (O_EXCL), since two
// callers may get the same answer.
std::filesystem::path unique_dest_path(const std::filesystem::path& folder, const std::string& name);

}  // namespace util

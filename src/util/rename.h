// Moving a file to a name only while that name is free.
#pragma once

#include <filesystem>

namespace util {

// Renames `from` to `to` unless something already has the name `to`; never replaces. Returns 0, or the
// errno value (EEXIST when the name is taken). File systems without an exclusive rename get a hard link
// and an unlink, and those without hard links an exclusive empty file claimed first and then moved over.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The hard-link step of rename_no_replace on its own, for file systems that refuse the exclusive rename.
int link_then_unlink(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace util

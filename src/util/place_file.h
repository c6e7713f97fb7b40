// util::place_without_replacing: moves a finished temporary file to its final name only when nothing is
// there yet, on file systems with and without an exclusive rename.
#pragma once

#include <filesystem>

namespace util {

// 0 on success, else the errno value (EEXIST: the name is taken, choose another).
int place_without_replacing(const std::filesystem::path& tmp, const std::filesystem::path& dest);

// Its hard-link step on its own (link, then unlink `tmp`), for file systems that refuse the exclusive rename.
int link_then_unlink(const std::filesystem::path& tmp, const std::filesystem::path& dest);

}  // namespace util

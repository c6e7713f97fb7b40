// Paths become text only where a value leaves the process (rows, JSON, settings); bad bytes become U+FFFD.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace util {

// Bytes that are not valid UTF-8 are replaced by U+FFFD, one replacement per maximal bad subsequence.
std::string lossy_utf8(std::string_view bytes);

// True when every byte sequence is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The path's bytes as text, with invalid sequences replaced.
inline std::string path_to_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

// A path handed to the page and back (dropped files): the path itself when it is valid UTF-8, else a
// "file://" URI whose percent-escapes keep every byte. The commands that take paths accept both.
std::string path_to_page_text(const std::filesystem::path& p);

}  // namespace util

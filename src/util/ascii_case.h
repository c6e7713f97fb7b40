// ASCII case: only "A" to "Z" and "a" to "z" fold, whatever the locale. For protocol words, host names, media
// types and file name endings. Header only: the loadable HTTP module uses it without the rest of util.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace util {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace util

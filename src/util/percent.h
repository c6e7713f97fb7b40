// Percent-decoding of URL and request-path texts.
#pragma once

#include <string>
#include <string_view>

namespace util {

// "%41" -> "A" (either hex case); a "%" not followed by two hex digits stays as it is. The result is bytes,
// not necessarily UTF-8, and may hold NUL.
std::string percent_decode(std::string_view text);

}  // namespace util

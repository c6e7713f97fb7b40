// Percent-encoding and -decoding of URL and request-path texts.
#pragma once

#include <string>
#include <string_view>

namespace util {

// "%41" -> "A" (either hex case); a "%" not followed by two hex digits stays as it is. The result is bytes,
// not necessarily UTF-8, and may hold NUL.
std::string percent_decode(std::string_view text);

// Every byte but ASCII letters, digits, "-", ".", "_", "~" and those in `also_plain` as "%" and two
// upper-case hexadecimal digits.
std::string percent_encode(std::string_view bytes, std::string_view also_plain = {});

}  // namespace util

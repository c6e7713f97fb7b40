// Percent-encoding and -decoding of URL and request-path texts.
#pragma once

#include <string>
#include <string_view>

namespace util {

// "%41" -> "A" (either hex case); a "%" not followed by two hex digits stays as it is. The result is bytes,
// not necessarily UTF-8, and may hold NUL.
std::string percent_decode(std::string_view text);

// The bytes for which `encoded(byte)` holds as "%" and two upper-case hexadecimal digits, every other byte as
// it is: for the sets of characters that each part of an address leaves plain.
template <typename Encoded>
std::string percent_encode_where(std::string_view bytes, Encoded encoded) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (encoded(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Every byte but ASCII letters, digits, "-", ".", "_", "~" and those in `also_plain`, encoded as above.
std::string percent_encode(std::string_view bytes, std::string_view also_plain = {});

}  // namespace util

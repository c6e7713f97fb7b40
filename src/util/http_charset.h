// util::http body decoding: a fetched body as UTF-8 text, whatever charset it names.
#pragma once

#include <string>
#include <string_view>

namespace util::http {

// The body as UTF-8 text: decoded from the "charset" of the Content-Type (UTF-8 when none is named or the
// name is unknown); bytes that cannot be decoded become U+FFFD.
std::string decode_body(std::string_view body, std::string_view content_type);

}  // namespace util::http

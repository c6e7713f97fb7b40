/*
 * Turns an answer's body into UTF-8 by the charset its content type names. A missing charset,
 * UTF-8 itself and a name iconv does not know go to lossy_utf8; the rest is converted through a
 * fixed buffer. Bad input never fails the call but leaves replacement characters in the text.
 */
#include "util/http_charset.h"

#include "util/path_text.h"
#include "util/ascii_case.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace util::http {
namespace {

// The type text/html; Charset="ISO-8859-1"; x=y gives iso-8859-1: lowered, cut at the next
// semicolon, then stripped of blanks and quotes at both ends.
std::string charset_of(std::string_view content_type) {
  const std::string lowered = ascii_lower(content_type);
  size_t at = lowered.find("charset=");
  if (at == std::string::npos) return "";
  std::string value = lowered.substr(at + 8);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '"' || value.front() == '\'')) value.erase(0, 1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '"' || value.back() == '\'')) value.pop_back();
  return value;
}

}  // namespace

std::string decode_body(std::string_view body, std::string_view content_type) {
  const std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return util::lossy_utf8(body);
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return util::lossy_utf8(body);
  std::string out;
  char* in = const_cast<char*>(body.data());
  size_t in_left = body.size();
  char buf[4096];
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, o - buf);
    // E2BIG only means that `buf` is full; iconv has moved `in` and `in_left` on, and the next
    // round continues with an empty buffer.
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      // An undecodable or cut-off sequence: one replacement, then go on after its first byte.
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
      // Puts the converter back into its initial state, so the bad bytes do not affect what
      // follows.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  char* o = buf;
  size_t o_left = sizeof buf;
  // A call without input writes out what the converter may still hold back.
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf, o - buf);
  iconv_close(cd);
  return out;
}

}  // namespace util::http

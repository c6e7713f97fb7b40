/*
 * Reads single claims from a token: the part after the first dot is cut out, decoded from
 * base64url and parsed as a JSON object. jwt_sub and jwt_exp both go through jwt_claim and then
 * narrow the value to their type. Malformed input gives nothing at whichever step it is noticed.
 */
#include "auth/jwt.h"

#include <cstdint>
#include <limits>

namespace auth::supabase {

namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::optional<std::string> decode_unpadded(std::string_view text) {
  // One character over a multiple of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = sextet(c);
    if (v < 0) return std::nullopt;
    // `count` is the number of low bits not yet written out; older bits simply shift out at the
    // top. "TWE" is 19, 22, 4, which gives the bytes "Ma" and leaves two zero bits.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  // "TWF" ends in 5 instead of 4, so its left-over bits are 01 and it fails.
  if (count > 0 && (bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<int64_t> json_int64(const util::Json& value) {
  if (value.is_number_unsigned()) {
    // Compared while still unsigned, since the cast would turn a larger number negative.
    if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(value.get<uint64_t>());
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.find('=') == std::string_view::npos) return decode_unpadded(text);
  if (text.size() % 4 != 0) return std::nullopt;
  // For text made of '=' alone, npos + 1 wraps to 0 and the body is empty.
  size_t body = text.find_last_not_of('=') + 1;
  size_t pads = text.size() - body;
  if (text.find('=') < body || pads > 2) return std::nullopt;
  // Canonical padding: exactly what the unpadded length needs.
  if ((body + pads) % 4 != 0 || body % 4 == 0 || body % 4 == 1) return std::nullopt;
  return decode_unpadded(text.substr(0, body));
}

std::optional<util::Json> jwt_claim(std::string_view token, const std::string& name) {
  size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = token.substr(first + 1);
  std::string_view payload = rest.substr(0, rest.find('.'));
  auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  util::Json claims;
  if (!util::json_parse(*bytes, claims) || !claims.is_object()) return std::nullopt;
  auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  return *it;
}

std::optional<std::string> jwt_sub(std::string_view token) {
  auto sub = jwt_claim(token, "sub");
  if (!sub || !sub->is_string()) return std::nullopt;
  return sub->get<std::string>();
}

std::optional<int64_t> jwt_exp(std::string_view token) {
  auto exp = jwt_claim(token, "exp");
  if (!exp) return std::nullopt;
  return json_int64(*exp);
}

}  // namespace auth::supabase

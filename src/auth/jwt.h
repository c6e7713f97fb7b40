// auth::supabase token claims: the payload of a JWT read without any signature or time check (the service
// checks the tokens it receives; the claims only serve local bookkeeping such as the user id and expiry).
#pragma once

#include "util/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace auth::supabase {

// Strict base64url: without padding, or else with canonical "=" padding; non-zero trailing bits fail.
std::optional<std::string> base64url_decode(std::string_view text);

// The JSON value of one payload claim, or nothing.
std::optional<util::Json> jwt_claim(std::string_view token, const std::string& name);
// The "sub" claim when it is a string.
std::optional<std::string> jwt_sub(std::string_view token);
// A JSON integer that fits 64 signed bits (fractions, exponents and larger numbers do not).
std::optional<int64_t> json_int64(const util::Json& value);

// The "exp" claim when it is an integer that fits 64 signed bits.
std::optional<int64_t> jwt_exp(std::string_view token);

}  // namespace auth::supabase

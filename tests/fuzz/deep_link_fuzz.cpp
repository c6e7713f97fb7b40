// Untrusted texts of the account side: links any web page can open, stored session JSON and token payloads.
#include "auth/deep_link.h"
#include "auth/jwt.h"
#include "auth/secure_store.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto url = auth::deep_link::parse(text)) {
    auto route = auth::deep_link::route_of(*url);
    if (route != auth::deep_link::Route::ignored && url->scheme != "lirvex") std::abort();
    for (const char* key : {"code", "state", "package_id", "provider"}) (void)auth::deep_link::query_value(url->query, key);
  }
  if (auto session = auth::secure_store::parse_session(text)) {
    // What was read writes back to something that reads the same.
    if (auth::secure_store::parse_session(auth::secure_store::session_json(*session)) != session) std::abort();
  }
  (void)auth::supabase::jwt_claim(text, "sub");
  (void)auth::supabase::base64url_decode(text);
  return 0;
}

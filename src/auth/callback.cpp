#include "auth/callback.h"

#include <cstdio>

namespace auth::callback {

void handle_deep_link(commands::AppHandle& /*app*/, const std::string& url) {
  if (url.rfind("lirvex:", 0) != 0) return;
  // Sign-in and imports are not built yet: say that the link arrived, without its query (it may carry a code).
  std::string shown = url.substr(0, url.find_first_of("?#"));
  std::fprintf(stderr, "[auth] link received: %s\n", shown.c_str());
}

}  // namespace auth::callback

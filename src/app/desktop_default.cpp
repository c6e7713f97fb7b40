#include "app/desktop.h"

#include <cstdio>

namespace app {

// Stand-in until the desktop layer provides its own definition.
__attribute__((weak)) int run_desktop(int /*argc*/, char** /*argv*/) {
  std::fprintf(stderr, "[app] desktop not built\n");
  return 1;
}

}  // namespace app

#include "app/run.h"

#include <cstdio>

namespace app {

int run(int /*argc*/, char** /*argv*/) {
  std::fprintf(stderr, "lirvex: not available yet\n");
  return 0;
}

}  // namespace app

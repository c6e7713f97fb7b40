// Linked into the programs that live below the build tree (tests, benchmarks): they find the build's private
// modules in the folder the build writes them to. The application does not link this and looks beside its
// executable only.
#include "util/private_module.h"

extern "C" const char* const lirvex_module_build_dir = LIRVEX_MODULE_BUILD_DIR;

// The shared copy of the vectors in bench_search: loading it, a second process's first search, and the
// memory of four processes (see shared_copy.cpp).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace searchbench {

struct Options {
  std::string self;                // this bench, started again as a stand-in process
  std::filesystem::path exe;       // lirvex_desktop, for the --mcp processes
  std::filesystem::path model;     // a sentence-model folder, so that --mcp searches semantically
};

// The body of `bench_search --stand-in DATABASE SEED at-once|after`: a process that opens the database and
// starts the load as the window does, searches once (at once, or after the load is done, as when the
// model's warm-up comes first) and then warm; prints "first warm shared" and waits for its input to end.
int stand_in_main(const char* database, unsigned seed, bool after_load);

void report_shared_copy(const std::filesystem::path& database, size_t chunks, const Options& options);

}  // namespace searchbench

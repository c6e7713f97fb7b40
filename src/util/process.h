// Child processes: an argument vector, never a shell; standard input from /dev/null.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace util::process {

struct Output {
  bool exited = false;  // false when a signal ended it
  int exit_code = -1;   // valid when exited
  std::string out;
  std::string err;

  bool success() const { return exited && exit_code == 0; }
};

// The full path of a program: a name with a "/" is taken as it is, any other is looked up on PATH.
std::optional<std::filesystem::path> find_program(const std::string& name);

// What run() does with the program's output.
enum class Streams {
  capture,   // both outputs, read until every writer has closed them
  launcher,  // standard output to /dev/null; standard error only what arrives before the program itself ends,
             // so a started application that inherits it cannot hold the caller up
};

// Runs the program, collects its output as `streams` says and waits for it to end.
// Fails (with the system's error text) only when it cannot be started.
util::Result<Output> run(const std::vector<std::string>& argv, Streams streams = Streams::capture);

// Starts the program in a session of its own with all standard streams on /dev/null and does not wait
// for it. Succeeds once the program has been executed; fails when it cannot be found or executed.
util::Status spawn_detached(const std::vector<std::string>& argv);

}  // namespace util::process

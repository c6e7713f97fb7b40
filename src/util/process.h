// Child processes: an argument vector, never a shell; standard input from /dev/null.
#pragma once

#include "util/result.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace util::process {

struct Output {
  bool exited = false;  // false when a signal ended it
  bool timed_out = false;  // the time limit ran out and the program was killed
  int exit_code = -1;   // valid when exited
  bool truncated = false;  // an output passed Options::max_output_bytes; the rest of it was read and dropped
  std::string out;
  std::string err;

  bool success() const { return exited && exit_code == 0; }
};

// The full path of a program: a name with a "/" is taken as it is, any other is looked up on PATH.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Runs the program, captures both outputs and waits for it to end.
// Fails (with the system's error text) only when it cannot be started.
// A program run with captured output is a helper of this process: it runs in a process group of its own, is
// killed when this process ends, however it ends (kill -9 included), and end_running_helpers() ends its group.
// A launcher's program is not: what it opens belongs to the user.
util::Result<Output> run(const std::vector<std::string>& argv);

// What run() does with the program's output.
enum class Streams {
  capture,   // both outputs, read until every writer has closed them
  launcher,  // standard output to /dev/null; standard error only what arrives before the program itself ends,
             // so a started application that inherits it cannot hold the caller up
};

inline constexpr size_t kDefaultMaxOutputBytes = 16u << 20;

struct Options {
  // Set (or replaced) in the program's environment; the rest is inherited.
  std::vector<std::pair<std::string, std::string>> env;
  // 0: wait for ever. Otherwise the program and everything it started in its process group are killed
  // once it runs longer, and Output::timed_out is set.
  std::chrono::milliseconds time_limit{0};
  // Both outputs go to this process's standard error instead of being captured (never to standard
  // output, which belongs to MCP).
  bool pass_to_stderr = false;
  Streams streams = Streams::capture;
  // Bytes kept of each captured output; a chatty or broken program cannot take the memory of this process.
  size_t max_output_bytes = kDefaultMaxOutputBytes;
};
util::Result<Output> run(const std::vector<std::string>& argv, const Options& options);
util::Result<Output> run(const std::vector<std::string>& argv, Streams streams);

// Kills the process groups of the helpers that run now, with whatever they started: for an
// orderly end of the process (the parent-death signal reaches only the helper itself).
void end_running_helpers();

// Starts the program in a session of its own with all standard streams on /dev/null and does not wait
// for it. Succeeds once the program has been executed; fails when it cannot be found or executed.
util::Status spawn_detached(const std::vector<std::string>& argv);

}  // namespace util::process

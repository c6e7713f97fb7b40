// A child process that a benchmark talks to through pipes: its standard input and output, line by line.
#pragma once

#include "../../tests/support/child_spawn.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output
  std::string buffered;

  // The next line without its line feed; empty once the child's output ends.
  std::string read_line() {
    for (;;) {
      if (auto nl = buffered.find('\n'); nl != std::string::npos) {
        std::string line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return line;
      }
      char chunk[1 << 16];
      const ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffered.append(chunk, static_cast<size_t>(n));
    }
  }
  bool write_line(const std::string& line) {
    const std::string bytes = line + "\n";
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::write(in, bytes.data() + at, bytes.size() - at);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // Closes both pipes and waits: the wait status.
  int finish() {
    ::close(in);
    ::close(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
};

// Starts `args` (the program as a path or a name on PATH). `home` replaces HOME when given; standard error
// goes to `err_file` when given (appended), else stays this process's; `discard_output` sends standard output
// to /dev/null. Exits the benchmark when the pipes cannot be made.
inline Child spawn(const std::vector<std::string>& args, const std::filesystem::path& home = {},
                   const std::filesystem::path& err_file = {}, bool discard_output = false) {
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::exit(1);
  testsupport::ChildLaunch launch{args, {}, home, testsupport::ChildStream::from(to_child[0]),
                              discard_output ? testsupport::ChildStream::write_to("/dev/null")
                                             : testsupport::ChildStream::from(from_child[1]),
                              err_file.empty() ? testsupport::ChildStream{} : testsupport::ChildStream::append_to(err_file)};
  Child child;
  child.pid = testsupport::spawn_child(launch);
  ::close(to_child[0]);
  ::close(from_child[1]);
  child.in = to_child[1];
  child.out = from_child[0];
  return child;
}

}  // namespace bench

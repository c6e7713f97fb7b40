// A child process that a benchmark talks to through pipes: its standard input and output, line by line.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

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

// Starts `args` (the program as a path or a name on PATH) with posix_spawn, so that starting costs the same
// whatever this process holds. `home` replaces HOME when given; standard error goes to `err_file` when given
// (appended), else stays this process's; `discard_output` sends standard output to /dev/null.
inline Child spawn(const std::vector<std::string>& args, const std::filesystem::path& home = {},
                   const std::filesystem::path& err_file = {}, bool discard_output = false) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (home.empty() || std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
  if (!home.empty()) env.push_back("HOME=" + home.string());
  std::vector<char*> envp, argv;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = args;
  for (auto& s : args_copy) argv.push_back(s.data());
  argv.push_back(nullptr);

  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  if (discard_output) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  else posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  if (!err_file.empty()) posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  Child child;
  if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  child.in = to_child[1];
  child.out = from_child[0];
  return child;
}

}  // namespace bench

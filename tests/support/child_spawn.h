// Starting a child process with posix_spawn (so that starting costs the same whatever this process holds):
// its arguments, HOME replaced when asked, each standard stream from a descriptor of ours, a file, or left as
// ours. Header only, with nothing but the system's headers: the benchmarks use it without the test libraries.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

// One standard stream of the child: a descriptor of ours, else a file opened with `flags`, else ours as it is.
struct ChildStream {
  int fd = -1;
  std::filesystem::path file;
  int flags = 0;

  static ChildStream from(int fd) { return {fd, {}, 0}; }
  static ChildStream read_from(const std::filesystem::path& file) { return {-1, file, O_RDONLY}; }
  static ChildStream write_to(const std::filesystem::path& file) { return {-1, file, O_WRONLY | O_CREAT | O_TRUNC}; }
  static ChildStream append_to(const std::filesystem::path& file) { return {-1, file, O_WRONLY | O_CREAT | O_APPEND}; }
};

struct ChildLaunch {
  std::vector<std::string> args;  // args[0]: the program's name
  std::filesystem::path program;  // empty: args[0] (looked up on PATH when it holds no "/")
  std::filesystem::path home;     // when given, HOME (and USERPROFILE, which some tools prefer) is replaced
  ChildStream in, out, err;
};

// Gone, or a zombie nobody has reaped yet (the killed process of another parent).
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(") ");
  if (close == std::string::npos) return true;
  const char state = text[close + 2];
  return state == 'Z' || state == 'X';
}

// This test program started again to run one of its disabled tests alone (`test`: "Suite.DISABLED_Name"), as
// a process of its own that a test can kill; `name` is its args[0].
inline ChildLaunch disabled_test_child(const std::string& name, const std::string& test,
                                       const std::filesystem::path& out, const std::filesystem::path& err) {
  ChildLaunch launch;
  launch.program = std::filesystem::read_symlink("/proc/self/exe");
  launch.args = {name, "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"};
  launch.out = ChildStream::write_to(out);
  launch.err = ChildStream::write_to(err);
  return launch;
}

// The child's process id, or -1 when it could not be started.
inline pid_t spawn_child(const ChildLaunch& launch) {
  if (launch.args.empty()) return -1;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const bool replaced = !launch.home.empty() && (std::strncmp(*e, "HOME=", 5) == 0 || std::strncmp(*e, "USERPROFILE=", 12) == 0);
    if (!replaced) env.emplace_back(*e);
  }
  if (!launch.home.empty()) env.push_back("HOME=" + launch.home.string());
  std::vector<std::string> args = launch.args;
  std::vector<char*> envp, argv;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int target = 0;
  for (const ChildStream* stream : {&launch.in, &launch.out, &launch.err}) {
    if (stream->fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stream->fd, target);
    } else if (!stream->file.empty()) {
      posix_spawn_file_actions_addopen(&actions, target, stream->file.c_str(), stream->flags, 0644);
    }
    ++target;
  }
  const std::string program = launch.program.empty() ? launch.args.front() : launch.program.string();
  pid_t pid = -1;
  if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the child's end: its exit status, or -1 when it did not exit normally (or was no child).
inline int wait_child(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  return got == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport

#include "util/process.h"

#include "util/unique_fd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace util::process {
namespace {

namespace fs = std::filesystem;

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// The inherited environment with the overrides put in place of (or after) the variables they name.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : overrides) replaced = replaced || key == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [key, value] : overrides) out.push_back(key + "=" + value);
  return out;
}

}  // namespace

std::optional<fs::path> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return fs::path(name);
    return std::nullopt;
  }
  const char* path_env = std::getenv("PATH");
  std::string dirs = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    fs::path candidate = fs::path(dir) / name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

util::Result<Output> run(const std::vector<std::string>& argv) { return run(argv, Options{}); }

util::Result<Output> run(const std::vector<std::string>& argv, Streams streams) {
  Options options;
  options.streams = streams;
  return run(argv, options);
}

namespace {

// Keeps what fits under the cap; the rest is read and dropped, so the program never blocks on a full pipe.
void keep(std::string& sink, const char* data, size_t n, size_t cap, bool& truncated) {
  const size_t room = sink.size() < cap ? cap - sink.size() : 0;
  if (n > room) truncated = true;
  sink.append(data, std::min(n, room));
}

// Appends what the non-blocking descriptor holds now, at most a pipe's worth so that a writer that never
// pauses cannot keep the caller here; false once it is closed or broken.
bool drain(int fd, std::string& sink, size_t cap, bool& truncated) {
  char buf[8192];
  for (size_t total = 0; total < 65536;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      keep(sink, buf, static_cast<size_t>(n), cap, truncated);
      total += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// Milliseconds poll may wait before the deadline; -1 without one. False once the deadline has passed.
bool time_left(const std::optional<Clock::time_point>& deadline, int& wait_ms) {
  wait_ms = -1;
  if (!deadline) return true;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  if (left.count() <= 0) return false;
  wait_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
  return true;
}

// Reaps the child, reading standard error (when err_fd >= 0) only until the child itself has ended. Past the
// deadline the child's process group is killed: a helper that closed its streams and then hung must not hold the
// caller forever.
int wait_for_exit(pid_t pid, int err_fd, const std::optional<Clock::time_point>& deadline, size_t cap,
                  Output& result) {
  if (err_fd >= 0) ::fcntl(err_fd, F_SETFL, ::fcntl(err_fd, F_GETFL) | O_NONBLOCK);
  // A pidfd wakes poll when the child ends; kernels without one are checked every 20 ms.
  util::UniqueFd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  bool err_open = err_fd >= 0;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (err_open) drain(err_fd, result.err, cap, result.truncated);
      return status;
    }
    if (done < 0 && errno != EINTR) return -1;
    int wait_ms = -1;
    if (!time_left(deadline, wait_ms)) {
      ::kill(-pid, SIGKILL);
      result.timed_out = true;
      while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
      }
      return status;
    }
    if (pidfd.get() < 0) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);
    pollfd fds[2] = {{err_open ? err_fd : -1, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) return -1;
    if (err_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) err_open = drain(err_fd, result.err, cap, result.truncated);
  }
}

// What a child gets before it runs the program.
struct ChildSetup {
  int out_fd = -1;  // standard output; -1: /dev/null
  int err_fd = -1;
  bool own_group = false;
  bool dies_with_caller = false;
};

// A descriptor numbered 3 or above, so that putting the standard streams in place cannot close it.
util::Status above_standard_streams(util::UniqueFd& fd) {
  if (fd.get() > 2) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return util::err(std::strerror(errno));
  fd.reset(moved);
  return {};
}

[[noreturn]] void report_and_exit(int report_fd, int code) {
  ssize_t ignored = ::write(report_fd, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

// fork and exec; after fork only async-signal-safe calls, since other threads may hold any lock. Fails with
// the system's text when the program cannot be executed.
util::Result<pid_t> start_child(const char* program, char* const* args, char* const* envp, const ChildSetup& setup) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return util::err(std::strerror(errno));
  util::UniqueFd report_r{report[0]}, report_w{report[1]};
  if (auto moved = above_standard_streams(report_w); !moved) return std::move(moved).take_error();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return util::err(std::strerror(errno));
  if (pid == 0) {
    const int rfd = report_w.get();
    if (setup.dies_with_caller) {
      // Killed when the thread that started it ends, which run() outlasts: in effect when this process ends,
      // however it ends. A caller that died before the request took hold is seen as a changed parent.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(rfd, errno);
      if (::getppid() != parent) ::_exit(127);
    }
    if (setup.own_group && ::setpgid(0, 0) != 0) report_and_exit(rfd, errno);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) report_and_exit(rfd, errno);
    const int sources[3] = {null_fd, setup.out_fd >= 0 ? setup.out_fd : null_fd, setup.err_fd >= 0 ? setup.err_fd : null_fd};
    for (int target = 0; target < 3; ++target) {
      // dup2 onto itself would leave the close-on-exec flag set.
      const int done = sources[target] == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(sources[target], target);
      if (done < 0) report_and_exit(rfd, errno);
    }
    // The program starts with default signal handling (this process ignores SIGPIPE) and nothing blocked.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(program, args, envp);
    report_and_exit(rfd, errno);
  }
  report_w.reset();
  // The report pipe closes on a successful exec (close-on-exec) or carries the reason it failed.
  int code = 0;
  ssize_t n;
  do {
    n = ::read(report_r.get(), &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof code)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return util::err(std::strerror(code));
  }
  return pid;
}

// The process groups of the helpers running now, so that an orderly end of this process can end what the
// helpers started as well (the parent-death signal reaches only the helper itself). Slots, not a container:
// ending them must work from any state. Process-wide because the end of the process is: whoever ends it
// (end_running_helpers) holds no runner.
constexpr size_t kGroupSlots = 256;
std::atomic<pid_t> g_groups[kGroupSlots];

class RunningGroup {
 public:
  explicit RunningGroup(pid_t group) {
    if (group <= 0) return;
    for (auto& s : g_groups) {
      pid_t none = 0;
      if (s.compare_exchange_strong(none, group)) {
        slot_ = &s;
        return;
      }
    }
  }
  ~RunningGroup() {
    if (slot_) slot_->store(0);
  }
  RunningGroup(const RunningGroup&) = delete;
  RunningGroup& operator=(const RunningGroup&) = delete;

 private:
  std::atomic<pid_t>* slot_ = nullptr;
};

}  // namespace

util::Result<Output> run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) return util::err("no program given");
  auto program = find_program(argv[0]);
  if (!program) return util::err(std::string(std::strerror(ENOENT)));

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return util::err(std::strerror(errno));
  util::UniqueFd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return util::err(std::strerror(errno));
  util::UniqueFd err_r{err_pipe[0]}, err_w{err_pipe[1]};
  for (util::UniqueFd* fd : {&out_w, &err_w}) {
    if (auto moved = above_standard_streams(*fd); !moved) return std::move(moved).take_error();
  }

  const bool launcher = options.streams == Streams::launcher;
  const bool limited = options.time_limit.count() > 0;
  ChildSetup setup;
  setup.out_fd = launcher ? -1 : out_w.get();
  setup.err_fd = err_w.get();
  // A group of its own, so that a time-out or the end of this process also ends what the helper started.
  setup.own_group = !launcher || limited;
  // A helper works for this process only; an application a launcher opens is the user's and stays.
  setup.dies_with_caller = !launcher;

  auto args = c_argv(argv);
  std::vector<std::string> env_text;
  std::vector<char*> env_ptrs;
  char** envp = environ;
  if (!options.env.empty()) {
    env_text = merged_environment(options.env);
    env_ptrs = c_argv(env_text);
    envp = env_ptrs.data();
  }
  auto started = start_child(program->c_str(), args.data(), envp, setup);
  if (!started) return std::move(started).take_error();
  const pid_t pid = *started;
  RunningGroup group(setup.own_group ? pid : 0);
  out_w.reset();
  err_w.reset();

  Output result;
  int status = 0;
  std::optional<Clock::time_point> deadline;
  if (limited) deadline = Clock::now() + options.time_limit;
  if (launcher) {
    status = wait_for_exit(pid, err_r.get(), deadline, options.max_output_bytes, result);
    if (status < 0) return util::err(std::strerror(errno));
  } else {
    pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[8192];
    while (open_count > 0) {
      int wait_ms = -1;
      if (!time_left(deadline, wait_ms)) break;
      int ready = ::poll(fds, 2, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2 && ready > 0; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          if (options.pass_to_stderr) {
            ssize_t ignored = ::write(2, buf, static_cast<size_t>(n));
            (void)ignored;
          } else {
            keep(*sinks[i], buf, static_cast<size_t>(n), options.max_output_bytes, result.truncated);
          }
        } else if (n == 0 || errno != EINTR) {
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
    status = wait_for_exit(pid, -1, deadline, options.max_output_bytes, result);
    if (status < 0) return util::err(std::strerror(errno));
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

void end_running_helpers() {
  for (auto& s : g_groups) {
    const pid_t group = s.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
}

util::Status spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return util::err("no program given");
  auto program = find_program(argv[0]);
  if (!program) return util::err(std::string(std::strerror(ENOENT)));
  // Everything the children need is prepared here: after fork only async-signal-safe calls are made.
  std::string program_text = program->native();
  auto args = c_argv(argv);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return util::err(std::strerror(errno));
  util::UniqueFd report_r{report[0]}, report_w{report[1]};

  pid_t pid = ::fork();
  if (pid < 0) return util::err(std::strerror(errno));
  if (pid == 0) {
    // First child: new session, then a grandchild that the init process adopts, so nothing is left to reap.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (null_fd > 2) ::close(null_fd);
    }
    ::execve(program_text.c_str(), args.data(), environ);
    int code = errno;
    ssize_t ignored = ::write(report[1], &code, sizeof code);
    (void)ignored;
    ::_exit(127);
  }
  report_w.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The report pipe closes on a successful exec (close-on-exec) or carries the exec error.
  int code = 0;
  ssize_t n;
  do {
    n = ::read(report_r.get(), &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof code)) return util::err(std::strerror(code));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return util::err("could not start the program");
  return {};
}

}  // namespace util::process

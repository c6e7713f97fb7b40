#include "child_process.h"

#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace apptest {

namespace {

// The parent's environment with HOME replaced.
std::vector<std::string> child_environment(const std::filesystem::path& home) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "USERPROFILE=", 12) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("HOME=" + home.string());
  return env_text;
}

}  // namespace

RunningChild::RunningChild(const std::vector<std::string>& args, const std::filesystem::path& home,
                           const std::filesystem::path& scratch, const std::filesystem::path& program)
    : out_path_(scratch / "running.out"), err_path_(scratch / "running.err") {
  std::vector<std::string> env_text = child_environment(home);
  std::vector<char*> envp, argv;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = args;
  for (auto& s : args_copy) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string exe = program.string(), out_text = out_path_.string(), err_text = err_path_.string();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    int out = open(out_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) _exit(126);
    dup2(pipe_fds[0], 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(pipe_fds[0]);
  in_ = pipe_fds[1];
}

RunningChild::~RunningChild() { finish(); }

bool RunningChild::write(const std::string& bytes) {
  size_t done = 0;
  while (in_ >= 0 && done < bytes.size()) {
    const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return in_ >= 0;
}

bool RunningChild::answered(int id, std::chrono::milliseconds limit) const {
  const std::string mark = "\"id\":" + std::to_string(id) + ",";
  return testsupport::wait_until([&] { return out().find(mark) != std::string::npos; }, limit);
}

std::string RunningChild::out() const { return testsupport::read_file(out_path_); }
std::string RunningChild::err() const { return testsupport::read_file(err_path_); }

int RunningChild::finish() {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) status_ = WEXITSTATUS(status);
    pid_ = -1;
  }
  return status_;
}

ChildResult run_child(const std::vector<std::string>& args, const std::filesystem::path& home, const std::string& input,
                      const std::filesystem::path& scratch, const std::filesystem::path& program) {
  const auto in_path = scratch / "child.in", out_path = scratch / "child.out", err_path = scratch / "child.err";
  testsupport::write_file(in_path, input);

  std::vector<std::string> env_text = child_environment(home);
  std::vector<char*> envp, argv;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = args;
  for (auto& s : args_copy) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string exe = program.string();

  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ChildResult result;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  result.out = testsupport::read_file(out_path);
  result.err = testsupport::read_file(err_path);
  return result;
}

std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  pclose(pipe);
  return out;
}

std::set<std::string> mapped_objects(int pid) {
  std::set<std::string> names;
  const std::string maps = testsupport::read_file("/proc/" + std::to_string(pid) + "/maps");
  for (size_t at = 0; (at = maps.find('/', at)) != std::string::npos;) {
    const size_t end = maps.find('\n', at);
    const std::string name = std::filesystem::path(maps.substr(at, end - at)).filename().string();
    if (name.find(".so") != std::string::npos) names.insert(name);
    if (end == std::string::npos) break;
    at = end;
  }
  return names;
}

}  // namespace apptest

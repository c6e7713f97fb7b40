#include "child_process.h"

#include "support/child_spawn.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace apptest {

RunningChild::RunningChild(const std::vector<std::string>& args, const std::filesystem::path& home,
                           const std::filesystem::path& scratch, const std::filesystem::path& program)
    : out_path_(scratch / "running.out"), err_path_(scratch / "running.err") {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  using testsupport::ChildStream;
  pid_ = testsupport::spawn_child({args, program, home, ChildStream::from(pipe_fds[0]),
                                   ChildStream::write_to(out_path_), ChildStream::write_to(err_path_)});
  ::close(pipe_fds[0]);
  if (pid_ > 0) {
    in_ = pipe_fds[1];
  } else {
    ::close(pipe_fds[1]);
  }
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

std::string RunningChild::out() const { return testsupport::read_file(out_path_); }
std::string RunningChild::err() const { return testsupport::read_file(err_path_); }

int RunningChild::finish() {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  if (pid_ > 0) {
    status_ = testsupport::wait_child(pid_);
    pid_ = -1;
  }
  return status_;
}

ChildResult run_child(const std::vector<std::string>& args, const std::filesystem::path& home, const std::string& input,
                      const std::filesystem::path& scratch, const std::filesystem::path& program) {
  const auto in_path = scratch / "child.in", out_path = scratch / "child.out", err_path = scratch / "child.err";
  testsupport::write_file(in_path, input);
  using testsupport::ChildStream;
  const pid_t pid = testsupport::spawn_child({args, program, home, ChildStream::read_from(in_path),
                                              ChildStream::write_to(out_path), ChildStream::write_to(err_path)});
  ChildResult result;
  if (pid > 0) result.exit_status = testsupport::wait_child(pid);
  result.out = testsupport::read_file(out_path);
  result.err = testsupport::read_file(err_path);
  return result;
}

}  // namespace apptest

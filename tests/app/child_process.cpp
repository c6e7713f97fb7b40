/*
 * Starts programs for the tests and collects what they leave behind: exit status, output files,
 * mapped libraries. A one-shot run takes its whole input from a file and is waited for at once,
 * while a running child keeps a pipe open until it is finished. Output goes to files in the
 * scratch folder, so it can be read while the child runs and after it ends.
 */
#include "child_process.h"

#include "support/child_spawn.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace apptest {

RunningChild::RunningChild(const std::vector<std::string>& args, const std::filesystem::path& home,
                           const std::filesystem::path& scratch, const std::filesystem::path& program)
    : out_path_(scratch / "running.out"), err_path_(scratch / "running.err") {
  int pipe_fds[2];
  // Close-on-exec keeps the write end out of the child. A copy there would hold the child's own
  // input open, and it would not see the end when finish() closes this side.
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

bool RunningChild::answered(int id, std::chrono::milliseconds limit) const {
  // The comma ends the number: id 1 looks for "id":1, and so passes over "id":12, in another
  // reply. The match needs compact JSON with a member after the id.
  const std::string mark = "\"id\":" + std::to_string(id) + ",";
  return testsupport::wait_until([&] { return out().find(mark) != std::string::npos; }, limit);
}

std::string RunningChild::out() const { return testsupport::read_file(out_path_); }
std::string RunningChild::err() const { return testsupport::read_file(err_path_); }

int RunningChild::finish() {
  // The input is closed before the wait, since a child that reads to the end of its input would
  // otherwise not exit. Resetting both fields lets the destructor call this again after a test
  // did, and the stored status is returned.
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
  // Takes each line from its first slash to its end, so lines without a path are skipped. A path
  // ending in /libc.so.6 yields libc.so.6, and the set merges a library's several mappings.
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

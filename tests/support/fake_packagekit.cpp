#include "support/fake_packagekit.h"

#include "util/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

namespace testsupport {

namespace {

// Starts argv with standard output on a pipe and reads its first line. A child that never answers is
// reported after a generous limit instead of hanging the suite.
pid_t start_with_first_line(const std::vector<std::string>& argv, std::string& line,
                             const std::filesystem::path& error_log = {}) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    if (!error_log.empty()) {
      const int log = open(error_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) dup2(log, 2);
    }
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent. The caller then sees an empty line.
    _exit(127);
  }
  // While the parent held this end, a child that died early would never show as end of file.
  close(fds[1]);
  line.clear();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pid > 0 && std::chrono::steady_clock::now() < end) {
    pollfd p{fds[0], POLLIN, 0};
    // Waits at most a second at a time, so the 60-second limit is checked even when the child
    // stays silent.
    if (poll(&p, 1, 1000) <= 0) continue;
    char c;
    // End of file or an error also stops the reading, and what came before is kept, so callers
    // must check the line and not just the pid.
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  close(fds[0]);
  return pid;
}

// Blocks until the child has ended and reaps it; setting pid to -1 makes a second call do nothing.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace

PrivateBus::PrivateBus() {
  const auto daemon = util::process::find_program("dbus-daemon");
  if (!daemon) {
    ADD_FAILURE() << "dbus-daemon is not installed";
    return;
  }
  const auto config = dir_ / "bus.conf";
  write_file(config,
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>unix:path=" + (dir_ / "bus").string() + "</listen>\n"
             "  <auth>EXTERNAL</auth>\n"
             "  <policy context=\"default\">\n"
             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
             "    <allow eavesdrop=\"true\"/>\n"
             "    <allow own=\"*\"/>\n"
             "  </policy>\n"
             "</busconfig>\n");
  // --nofork keeps the daemon our direct child, so pid_ is the process to signal and wait for.
  pid_ = start_with_first_line({daemon->string(), "--config-file=" + config.string(), "--nofork", "--print-address=1"},
                               address_, dir_ / "bus.log");  // its complaints about limits stay out of the test output
  if (address_.empty()) {
    ADD_FAILURE() << "the private bus did not start: " << read_file(dir_ / "bus.log");
    stop(pid_);
  }
}

PrivateBus::~PrivateBus() { stop(pid_); }

FakePackageKit::FakePackageKit() {
  // PrivateBus has already reported the failure; pid_ stays -1 and running() is false.
  if (bus_.address().empty()) return;
  // Writes the settings file before starting the process that is given its path.
  configure(util::Json::object());
  std::string line;
  pid_ = start_with_first_line({LIRVEX_SYSTEM_PYTHON, LIRVEX_SOURCE_DIR "/tests/support/fake_packagekit.py",
                                bus_.address(), (bus_.folder() / "config.json").string()},
                               line);
  if (line != "ready") {
    ADD_FAILURE() << "the fake PackageKit did not start";
    stop(pid_);
  }
}

FakePackageKit::~FakePackageKit() { stop(pid_); }

void FakePackageKit::configure(util::Json config) {
  // Only missing keys are filled in, and nothing carries over from an earlier call. tool_dir() and
  // calls() keep to the default places, so a different "log" leaves calls() without those entries.
  if (!config.contains("tool_dir")) config["tool_dir"] = tool_dir().string();
  if (!config.contains("log")) config["log"] = (bus_.folder() / "calls.jsonl").string();
  if (!config.contains("outcome")) config["outcome"] = "success";
  write_file(bus_.folder() / "config.json", util::json_dump(config));
}

std::vector<util::Json> FakePackageKit::calls() const {
  std::vector<util::Json> out;
  std::istringstream lines(read_file(bus_.folder() / "calls.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    util::Json j;
    // A line that does not parse is skipped.
    if (util::json_parse(line, j)) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace testsupport

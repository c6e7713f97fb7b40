#include "util/process.h"

#include "support/child_spawn.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

using testsupport::process_gone;

// The process id a script wrote into `file` (written under another name and renamed, so never half there).
pid_t pid_in(const fs::path& file) {
  pid_t pid = 0;
  testsupport::wait_until([&] { return fs::exists(file); });
  std::ifstream(file) >> pid;
  return pid;
}

// Ends a leftover of a failed test, so that it does not outlive the run.
struct Reap {
  std::vector<pid_t> pids;
  ~Reap() {
    for (pid_t pid : pids)
      if (pid > 0 && !process_gone(pid)) ::kill(pid, SIGKILL);
  }
};

// "echo $$" and the like into a file, in one step.
std::string write_pid(const std::string& what, const fs::path& file) {
  return "echo " + what + " > '" + file.string() + ".tmp'; mv '" + file.string() + ".tmp' '" + file.string() + "'";
}

TEST(Process, RunCapturesBothStreamsAndTheStatusWithoutAShell) {
  auto r = util::process::run({"/bin/sh", "-c", "printf 'out %s' \"$1\"; printf err >&2; read x || printf ' eof'; exit 3",
                               "sh", "$(a b)"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->out, "out $(a b) eof");  // the argument arrives unexpanded; stdin is empty
  EXPECT_EQ(r->err, "err");

  auto killed = util::process::run({"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed.ok());
  EXPECT_FALSE(killed->exited);

  auto missing = util::process::run({"lirvex-no-such-program"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_FALSE(util::process::spawn_detached({"lirvex-no-such-program"}).ok());
  EXPECT_FALSE(util::process::spawn_detached({"/etc/hostname"}).ok());
}

TEST(Process, SpawnDetachedReturnsBeforeTheProgramEnds) {
  TempDir dir;
  fs::path go = dir / "go";
  fs::path marker = dir / "done";
  // The program can only finish once the test lets it, so returning first proves it did not wait.
  ASSERT_TRUE(util::process::spawn_detached({"/bin/sh", "-c", "while " + testsupport::shell_awaits(go) +
                                                                  "; do sleep 0.05; done; echo ok > '" +
                                                                  marker.string() + "'"})
                  .ok());
  EXPECT_FALSE(fs::exists(marker));
  write_file(go, "");
  EXPECT_TRUE(testsupport::wait_until([&] { return read_file(marker) == "ok\n"; }));
}

TEST(Process, EnvironmentOverridesReplaceAndAddVariables) {
  testsupport::ScopedEnv keep("LIRVEX_PROCESS_KEEP", "kept");
  testsupport::ScopedEnv replace("LIRVEX_PROCESS_SET", "old");
  util::process::Options options;
  options.env = {{"LIRVEX_PROCESS_SET", "new"}, {"LIRVEX_PROCESS_ADDED", "a=b"}};
  auto r = util::process::run(
      {"/bin/sh", "-c", "printf '%s|%s|%s' \"$LIRVEX_PROCESS_KEEP\" \"$LIRVEX_PROCESS_SET\" \"$LIRVEX_PROCESS_ADDED\""},
      options);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "kept|new|a=b");
  EXPECT_EQ(std::getenv("LIRVEX_PROCESS_SET"), std::string("old"));  // this process is untouched
}

TEST(Process, TimeLimitKillsTheProgramAndWhatItStarted) {
  TempDir dir;
  const fs::path late = dir / "late.pid";
  util::process::Options options;
  options.time_limit = std::chrono::seconds(2);
  auto start = std::chrono::steady_clock::now();
  // The shell's child keeps the output pipe open; the whole group must go, not just the shell. The limit
  // leaves a busy machine time to start the shell and print.
  auto r = util::process::run({"/bin/sh", "-c", "echo started; sleep 60 & " + write_pid("$!", late) + "; sleep 60"},
                              options);
  Reap reap{{pid_in(late)}};
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));  // not the program's 60 s
  ASSERT_GT(reap.pids[0], 0);
  EXPECT_TRUE(testsupport::wait_until([&] { return process_gone(reap.pids[0]); })) << "the shell's child outlived it";

  options.time_limit = std::chrono::seconds(60);
  auto quick = util::process::run({"/bin/sh", "-c", "exit 4"}, options);
  ASSERT_TRUE(quick.ok());
  EXPECT_FALSE(quick->timed_out);
  EXPECT_EQ(quick->exit_code, 4);
}

// Started by the test below in a process of its own: runs a helper (a shell with a child of its own) on a thread,
// then ends as LIRVEX_TEST_END says once the helper has written the process ids.
TEST(ProcessOwner, DISABLED_RunsAHelperThenEnds) {
  const char* folder = std::getenv("LIRVEX_TEST_HELPER_DIR");
  const char* end = std::getenv("LIRVEX_TEST_END");
  if (!folder || !end) GTEST_SKIP();
  const fs::path dir(folder);
  const bool limited = std::getenv("LIRVEX_TEST_UNLIMITED") == nullptr;
  std::thread([dir, limited] {
    util::process::Options options;
    if (limited) options.time_limit = std::chrono::minutes(10);
    (void)util::process::run({"/bin/sh", "-c",
                              "sleep 600 & " + write_pid("$!", dir / "grandchild") + "; " + write_pid("$$", dir / "helper") +
                            "; wait"},
                       options);
  }).detach();
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(dir / "helper"); }));
  write_file(dir / "ready", "");
  if (std::string(end) == "exit") ::_exit(0);
  if (std::string(end) == "orderly") {
    util::process::end_running_helpers();
    ::_exit(0);
  }
  std::this_thread::sleep_for(std::chrono::minutes(10));  // until the test kills this process
}

// A helper never outlives the process that started it: killed with SIGKILL, or ended with _exit as closing the
// window does. An orderly end also ends what the helper itself started, with a time limit or without one.
TEST(Process, AHelperEndsWithTheProcessThatStartedIt) {
  struct Case {
    const char* end;
    bool grandchild_goes;
    bool limited;
  };
  for (const Case& c : {Case{"kill", false, true}, Case{"exit", false, true}, Case{"orderly", true, true},
                        Case{"orderly", true, false}, Case{"kill", false, false}}) {
    TempDir dir;
    testsupport::ScopedEnv folder("LIRVEX_TEST_HELPER_DIR", dir.path().c_str());
    testsupport::ScopedEnv end("LIRVEX_TEST_END", c.end);
    testsupport::ScopedEnv unlimited("LIRVEX_TEST_UNLIMITED", c.limited ? nullptr : "1");
    const pid_t owner = testsupport::spawn_child(testsupport::disabled_test_child(
        "owner", "ProcessOwner.DISABLED_RunsAHelperThenEnds", dir / "owner.log", dir / "owner.err"));
    ASSERT_GT(owner, 0);
    Reap reap{{owner}};
    ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(dir / "ready"); }))
        << c.end << ": " << read_file(dir / "owner.log");
    reap.pids.push_back(pid_in(dir / "helper"));
    reap.pids.push_back(pid_in(dir / "grandchild"));
    if (std::string(c.end) == "kill") ::kill(owner, SIGKILL);
    testsupport::wait_child(owner);
    EXPECT_TRUE(testsupport::wait_until([&] { return process_gone(reap.pids[1]); })) << c.end << ": the helper lives on";
    if (c.grandchild_goes) {
      EXPECT_TRUE(testsupport::wait_until([&] { return process_gone(reap.pids[2]); }))
          << c.end << ": what the helper started lives on";
    }
  }
}

// A helper that closes its streams and then hangs is still cut off at the limit, in either stream mode.
TEST(Process, TimeLimitHoldsAfterTheProgramClosesItsStreams) {
  struct Case {
    const char* name;
    util::process::Streams streams;
  };
  const Case cases[] = {{"captured", util::process::Streams::capture}, {"launcher", util::process::Streams::launcher}};
  for (const auto& c : cases) {
    util::process::Options options;
    options.streams = c.streams;
    options.time_limit = std::chrono::seconds(2);
    auto pending = std::async(std::launch::async, [&] {
      return util::process::run({"/bin/sh", "-c", "exec >&- 2>&-; sleep 120"}, options);
    });
    const bool returned = pending.wait_for(std::chrono::seconds(90)) == std::future_status::ready;
    ASSERT_TRUE(returned) << c.name << ": run() outlived its time limit";
    auto r = pending.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->timed_out) << c.name;
    EXPECT_FALSE(r->success()) << c.name;
  }
}

// Each captured output keeps at most its cap; the program still runs to its end instead of blocking on the pipe.
TEST(Process, CapturedOutputIsCapped) {
  util::process::Options options;
  options.max_output_bytes = 1000;
  auto r = util::process::run({"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; echo done >&2"},
                              options);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->success());
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_EQ(r->err.size(), 1000u);

  auto small = util::process::run({"/bin/sh", "-c", "echo small"}, options);
  ASSERT_TRUE(small.ok());
  EXPECT_FALSE(small->truncated);
  EXPECT_EQ(small->out, "small\n");
}

TEST(Process, PassToStderrCapturesNothing) {
  util::process::Options options;
  options.pass_to_stderr = true;
  auto r = util::process::run({"/bin/sh", "-c", "echo out; echo err >&2"}, options);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
}

// A launcher that starts an application and ends: the application inherits both output streams and keeps
// them open until the test releases it, quietly or writing without pause.
TEST(Process, LauncherModeStopsReadingWhenTheLauncherEnds) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* holder_body;  // runs until the release file appears
  };
  const Case cases[] = {
      {"quiet", "sleep 0.05"},
      {"chatty", "printf 'late late late late late late late late late late late late' >&2"},
  };
  for (const auto& c : cases) {
    const fs::path release = dir / (std::string("release-") + c.name);
    const std::string script = "printf 'before exit' >&2; printf 'to null'; "
                               "( while " + testsupport::shell_awaits(release) + "; do " + c.holder_body + "; done ) & "
                               "sleep 0.2; exit 4";
    auto pending = std::async(std::launch::async, [&] {
      return util::process::run({"/bin/sh", "-c", script}, util::process::Streams::launcher);
    });
    const bool returned = pending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    write_file(release, "");
    ASSERT_TRUE(returned) << c.name << ": run() waited for the started application";
    auto r = pending.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->exited) << c.name;
    EXPECT_EQ(r->exit_code, 4) << c.name;
    EXPECT_EQ(r->out, "") << c.name;
    EXPECT_EQ(r->err.rfind("before exit", 0), 0u) << c.name;
  }

  auto killed = util::process::run({"/bin/sh", "-c", "kill -9 $$"}, util::process::Streams::launcher);
  ASSERT_TRUE(killed.ok());
  EXPECT_FALSE(killed->exited);
  EXPECT_FALSE(util::process::run({"lirvex-no-such-program"}, util::process::Streams::launcher).ok());
}

}  // namespace

/*
 * Checks the text of a log line, the stream it goes to, and that lines written by several threads
 * stay whole. The first test compares the built line directly. The others capture the process's
 * standard error around the calls and compare what arrived.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/unicode_text.h"

TEST(Log, OneLineWithItsTagAndControlCharactersEscaped) {
  struct Case {
    std::string_view message;
    std::string_view expected;
  };
  // A newline in the message comes out as a backslash and an n, so only the last newline ends the
  // line and a "[auth]" inside a message cannot begin one.
  const Case cases[] = {
      {"watching /home/a", "[watcher] watching /home/a\n"},
      {"", "[watcher] \n"},
      {"two\nlines\r\n", "[watcher] two\\nlines\\r\\n\n"},
      {"[auth] forged\n[auth] signed in", "[watcher] [auth] forged\\n[auth] signed in\n"},
      {"\x1b[2Kcleared\x7f", "[watcher] \\u001b[2Kcleared\\u007f\n"},
      {"tab\tstays, caf\xc3\xa9 too", "[watcher] tab\tstays, caf\xc3\xa9 too\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::log::line("watcher", c.message), c.expected) << c.message;
}

TEST(Log, LinesAndFailuresGoToStandardErrorInOneForm) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  util::log::write("cloud", "one");
  util::log::write("cloud", "three\nfour");
  // Success returns true and writes nothing, which is why "not said" is absent from the expected
  // text.
  EXPECT_TRUE(util::log::write_if_failed("cloud", "not said", util::Status()));
  EXPECT_FALSE(util::log::write_if_failed("cloud", "could not save", util::Status(util::err("disk full"))));
  EXPECT_FALSE(util::log::write_if_failed("cloud", "could not read", util::Result<int>(util::err("gone"))));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[cloud] one\n[cloud] three\\nfour\n[cloud] could not save: disk full\n[cloud] could not read: gone\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // standard output is the MCP channel
}

TEST(Log, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string filler(300, 'x');
  testing::internal::CaptureStderr();
  {
    // Leaving this block joins the threads, so the capture is read only after the last write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) util::log::write("t" + std::to_string(t), std::to_string(i) + " " + filler);
      });
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  std::set<std::string> seen;
  for (const auto line : util::split_lines(err)) {
    const std::string text(line);
    const auto close = text.find("] ");
    ASSERT_EQ(text.rfind("[t", 0), 0u) << text;
    ASSERT_NE(close, std::string::npos) << text;
    // In "[t3] 17 xxx", `close` is 3 and the search starts at 5, so it finds the space after 17.
    const auto space = text.find(' ', close + 2);
    ASSERT_NE(space, std::string::npos) << text;
    ASSERT_EQ(text.substr(space + 1), filler) << text;
    // "[t3] 17" is unique to one thread and one turn, so 8 * 200 = 1600 distinct keys mean no line
    // was lost.
    seen.insert(text.substr(0, space));
  }
  EXPECT_EQ(seen.size(), size_t(kThreads * kLines));
}

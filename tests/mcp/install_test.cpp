/*
 * Checks how the installer registers the lirvex server with MCP clients: merging an entry into
 * their JSON configuration, building an install link, printing a shell command and starting the
 * client. InstallTest swaps HOME, PATH and related variables, so the installer finds only a
 * temporary home and the scripts a test puts in bin(). Those scripts append to a log, which tells
 * a test what was launched. Launched programs may outlive the call that started them, so tests
 * wait on the log or on a release file instead of on an exit. The environment belongs to the whole
 * process, so these tests must not run side by side in one process.
 */
#include "mcp/install.h"

#include "support/temp_dir.h"
#include "util/json.h"
#include "util/percent.h"
#include "util/unique_fd.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <future>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_file;

// The space in the folder name matters to the link and shell tests, where a missing quote or
// escape would split or alter the path. No test creates a file here, so an install does not
// require the program to exist.
const char* kExe = "/opt/Lirvex App/lirvex_desktop";

// A temporary HOME, no XDG override, the installer pointed at a fixed executable path, and a PATH that
// holds only the fake launchers a test writes into bin().
class InstallTest : public ::testing::Test {
 protected:
  InstallTest()
      : home_env_("HOME", home_.path().c_str()),
        profile_env_("USERPROFILE", nullptr),
        xdg_env_("XDG_CONFIG_HOME", nullptr),
        path_env_("PATH", (home_ / "bin").c_str()) {
    fs::create_directories(home_ / "bin");
    settings_.executable = kExe;
  }

  fs::path bin() const { return home_ / "bin"; }
  fs::path log() const { return home_ / "launch.log"; }
  fs::path cursor_file() const { return home_ / ".cursor" / "mcp.json"; }
  // The place used while XDG_CONFIG_HOME is unset; the status test covers the override.
  fs::path claude_file() const { return home_ / ".config" / "Claude" / "claude_desktop_config.json"; }

  // A fake program that appends its name and arguments to the log and exits with the given status.
  void fake(const std::string& name, int status) {
    fs::path p = bin() / name;
    write_file(p, "#!/bin/sh\nprintf '%s' \"" + name + "\" >> '" + log().string() +
                      "'\nfor a in \"$@\"; do printf ' %s' \"$a\" >> '" + log().string() + "'; done\necho >> '" +
                      log().string() + "'\nexit " + std::to_string(status) + "\n");
    // Without the execute bit the script could not be started and would look like a program that
    // is not installed.
    fs::permissions(p, fs::perms::owner_all);
  }

  // A fake program that waits until the test ends it (through `go`), so that a start of it is seen as a process.
  void fake_waiting(const std::string& name, const fs::path& go) {
    fs::path p = bin() / name;
    write_file(p, "#!/bin/sh\nwhile " + testsupport::shell_awaits(go) + "; do sleep 0.05; done\n");
    fs::permissions(p, fs::perms::owner_all);
  }

  // How many processes run the program file `program` (a script's command line names it as the shell's argument).
  static size_t processes_running(const fs::path& program) {
    // Linux keeps a process's arguments in /proc/<pid>/cmdline, each ended by a NUL byte. A script
    // shows up as the shell followed by the script's path, so every argument is examined and not
    // just the first.
    size_t count = 0;
    std::error_code ec;
    // Processes can vanish during the walk; the error_code forms end the loop where the others
    // would throw.
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string cmdline = read_file(it->path() / "cmdline");
      size_t start = 0;
      for (size_t nul; (nul = cmdline.find('\0', start)) != std::string::npos; start = nul + 1) {
        // Compares a whole argument, so bin/claude does not match a process running
        // bin/claude-desktop. The break counts a process once even if it names the file twice.
        if (cmdline.compare(start, nul - start, program.string()) == 0) {
          ++count;
          break;
        }
      }
    }
    return count;
  }

  // The log once it holds `needle`, for programs that were started detached: read again at each write into
  // the home folder (the bound only ends a wait for a program that never writes).
  std::string wait_for_log(const std::string& needle) {
    // The watch is set up before the first read of the log, so a write that lands between a read
    // and the poll still wakes the poll. It covers files directly in the home folder, where the
    // log lives, and not those in subfolders.
    util::UniqueFd events(inotify_init1(IN_CLOEXEC));
    // Without a watch there is nothing to wait on, so the caller gets the log as it stands.
    if (events.get() < 0 || inotify_add_watch(events.get(), home_.path().c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0)
      return read_file(log());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::string text = read_file(log());
      // Taken after the read, so the log is looked at once more even when the time has run out.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (text.find(needle) != std::string::npos || left.count() <= 0) return text;
      pollfd ready{events.get(), POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) > 0) {
        char drained[4096];
        // Pending events must be consumed, or the next poll would return at once and the loop
        // would spin. Their content does not matter, since the log is read again anyway.
        [[maybe_unused]] const auto n = read(events.get(), drained, sizeof drained);
      }
    }
  }

  // Must stay ahead of the environment members: their initialisers use its path, and members are
  // destroyed in reverse order, so the folder outlasts them.
  TempDir home_;
  ScopedEnv home_env_, profile_env_, xdg_env_, path_env_;
  mcp::install::Settings settings_;
};

// The exact bytes expected from the writer: two-space indentation, keys in alphabetical order and
// no line break at the end.
const std::string kFresh =
    "{\n"
    "  \"mcpServers\": {\n"
    "    \"lirvex\": {\n"
    "      \"args\": [\n"
    "        \"--mcp\"\n"
    "      ],\n"
    "      \"command\": \"/opt/Lirvex App/lirvex_desktop\"\n"
    "    }\n"
    "  }\n"
    "}";

// The .cursor folder does not exist yet, so the first merge has to create it as well as the file.
TEST_F(InstallTest, FreshFileIsTheTenLineDocument) {
  ASSERT_TRUE(mcp::install::merge_mcp_servers(cursor_file(), settings_).ok());
  EXPECT_EQ(read_file(cursor_file()), kFresh);
  // Installing again leaves the same bytes: one entry, refreshed.
  ASSERT_TRUE(mcp::install::merge_mcp_servers(cursor_file(), settings_).ok());
  EXPECT_EQ(read_file(cursor_file()), kFresh);
}

TEST_F(InstallTest, MergeKeepsTheUsersOtherServersAndKeys) {
  write_file(cursor_file(),
             R"({"zeta": true, "mcpServers": {"other": {"command": "npx", "env": {"TOKEN": "s3cr\u0065t"},
              "args": ["-y", "srv"]}, "lirvex": {"command": "old", "args": [], "env": {"A": "1"}}},
              "alpha": [1, 2.5, {}], "nested": {"b": null, "a": "tab\there"}})");
  ASSERT_TRUE(mcp::install::merge_mcp_servers(cursor_file(), settings_).ok());
  EXPECT_EQ(read_file(cursor_file()),
            "{\n"
            "  \"alpha\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    {}\n"
            "  ],\n"
            "  \"mcpServers\": {\n"
            "    \"lirvex\": {\n"
            "      \"args\": [\n"
            "        \"--mcp\"\n"
            "      ],\n"
            "      \"command\": \"/opt/Lirvex App/lirvex_desktop\"\n"
            "    },\n"
            "    \"other\": {\n"
            "      \"args\": [\n"
            "        \"-y\",\n"
            "        \"srv\"\n"
            "      ],\n"
            "      \"command\": \"npx\",\n"
            "      \"env\": {\n"
            "        \"TOKEN\": \"s3cret\"\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"nested\": {\n"
            "    \"a\": \"tab\\there\",\n"
            "    \"b\": null\n"
            "  },\n"
            "  \"zeta\": true\n"
            "}");
}

TEST_F(InstallTest, MergeStartingPoints) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // empty: the merge must fail and leave the bytes as they were
  };
  // Blank files count as new ones. If "mcpServers" or the entry has the wrong type, it is
  // replaced, but a document that does not parse or whose top level is not an object is refused,
  // because rewriting it would lose what the user had.
  const Case cases[] = {
      {"empty file", "", kFresh},
      {"white space only", " \n\t \r\n", kFresh},
      {"Unicode white space only", "\u00A0\u3000\n", kFresh},
      {"empty object", "{}", kFresh},
      {"servers as a list", R"({"mcpServers": [1, 2]})", kFresh},
      {"servers as text", R"({"mcpServers": "x"})", kFresh},
      {"entry as text", R"({"mcpServers": {"lirvex": "x"}})", kFresh},
      {"invalid JSON", "{\"mcpServers\": {", ""},
      {"trailing comma", "{\"a\": 1,}", ""},
      {"a list", "[]", ""},
      {"a number", "3", ""},
      {"a string", "\"x\"", ""},
      {"not UTF-8", "{\"a\": \"\xff\"}", ""},
  };
  for (const auto& c : cases) {
    write_file(cursor_file(), c.before);
    auto st = mcp::install::merge_mcp_servers(cursor_file(), settings_);
    if (c.after.empty()) {
      EXPECT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(read_file(cursor_file()), c.before) << c.name;
    } else {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error();
      EXPECT_EQ(read_file(cursor_file()), c.after) << c.name;
    }
  }
  write_file(cursor_file(), "[1]");
  auto st = mcp::install::merge_mcp_servers(cursor_file(), settings_);
  ASSERT_FALSE(st.ok());
  // The error has to name the file, as the user must repair it by hand.
  EXPECT_NE(st.error().find(cursor_file().string()), std::string::npos) << st.error();
}

TEST_F(InstallTest, ReplacementKeepsPermissionsWritesThroughLinksAndLeavesNoTemporaryFile) {
  write_file(cursor_file(), R"({"mcpServers": {"other": {"env": {"KEY": "x"}}}})");
  ::chmod(cursor_file().c_str(), 0600);
  ASSERT_TRUE(mcp::install::merge_mcp_servers(cursor_file(), settings_).ok());
  struct stat st {};
  ASSERT_EQ(::stat(cursor_file().c_str(), &st), 0);
  // The mask drops the file type bits. Entries can hold keys in "env", so a rewrite must not widen
  // 0600 to the default mode.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(mcp::install::config_has_lirvex(cursor_file()));

  // A configuration kept elsewhere and linked in stays a link; its target gets the new content.
  fs::path real = home_ / "dotfiles" / "claude.json";
  write_file(real, "{}");
  ::chmod(real.c_str(), 0640);
  fs::create_directories(claude_file().parent_path());
  // Replacing the link itself would leave a regular file here and the old content in the target;
  // the next checks tell the two apart.
  fs::create_symlink(real, claude_file());
  ASSERT_TRUE(mcp::install::merge_mcp_servers(claude_file(), settings_).ok());
  EXPECT_TRUE(fs::is_symlink(claude_file()));
  EXPECT_EQ(read_file(real), kFresh);
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Looks beside the plain file and beside the link's target, not in the folder that holds the
  // link.
  for (const auto& dir : {cursor_file().parent_path(), real.parent_path()}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
  }
}

TEST_F(InstallTest, WriteFailuresReturnTheSystemErrorText) {
  // The configuration folder's place is taken by a file: the folder cannot be made.
  write_file(home_ / ".cursor", "x");
  auto st = mcp::install::merge_mcp_servers(cursor_file(), settings_);
  ASSERT_FALSE(st.ok());
  // The system's text for ENOTDIR: a path cannot continue below .cursor while that is a regular
  // file.
  EXPECT_EQ(st.error(), "Not a directory");
  EXPECT_EQ(read_file(home_ / ".cursor"), "x");

  // The configuration file's place is taken by a folder: nothing is replaced.
  fs::create_directories(claude_file());
  st = mcp::install::merge_mcp_servers(claude_file(), settings_);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(fs::is_directory(claude_file()));
}

TEST_F(InstallTest, ConfigHasLirvex) {
  // The entry has to be an object under the exact, case-sensitive key inside an "mcpServers"
  // object, but what it holds is not checked, so {} counts. Text that does not parse gives false,
  // not an error.
  const std::pair<const char*, bool> cases[] = {
      {R"({"mcpServers": {"lirvex": {}}})", true},
      {R"({"mcpServers": {"lirvex": {"command": "x"}}})", true},
      {R"({"mcpServers": {"lirvex": "x"}})", false},
      {R"({"mcpServers": {"lirvex": []}})", false},
      {R"({"mcpServers": {"Lirvex": {}}})", false},
      {R"({"mcpServers": []})", false},
      {R"({"lirvex": {}})", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    write_file(cursor_file(), text);
    EXPECT_EQ(mcp::install::config_has_lirvex(cursor_file()), expected) << text;
  }
  // A missing file also counts as not configured.
  EXPECT_FALSE(mcp::install::config_has_lirvex(home_ / "missing.json"));
}

TEST_F(InstallTest, StatusReportsBothPathsAndFlags) {
  auto st = mcp::install::mcp_install_status();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(mcp::install::to_json(*st), "{\"cursor_configured\":false,\"claude_desktop_configured\":false,"
                                        "\"cursor_path\":\"" + cursor_file().string() +
                                            "\",\"claude_desktop_path\":\"" + claude_file().string() + "\"}");
  // Only one client gets an entry, so a mix-up of the two flags would show.
  ASSERT_TRUE(mcp::install::merge_mcp_servers(claude_file(), settings_).ok());
  st = mcp::install::mcp_install_status();
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->cursor_configured);
  EXPECT_TRUE(st->claude_desktop_configured);

  {
    // The override moves the claude_desktop_path away from ~/.config.
    ScopedEnv xdg("XDG_CONFIG_HOME", (home_ / "xdg").c_str());
    EXPECT_EQ(mcp::install::mcp_install_status()->claude_desktop_path,
              (home_ / "xdg" / "Claude" / "claude_desktop_config.json").string());
  }
  {
    // The XDG base directory rules call for absolute paths, so a relative value is ignored and the
    // default applies.
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/dir");
    EXPECT_EQ(mcp::install::mcp_install_status()->claude_desktop_path, claude_file().string());
  }
  {
    // With HOME unset, USERPROFILE takes its place.
    ScopedEnv home("HOME", nullptr);
    ScopedEnv profile("USERPROFILE", (home_ / "profile").c_str());
    EXPECT_EQ(mcp::install::mcp_install_status()->cursor_path, (home_ / "profile" / ".cursor" / "mcp.json").string());
  }
  // The fixture already cleared USERPROFILE, so no home is left. The status and both installs must
  // then fail with the same text.
  ScopedEnv home("HOME", nullptr);
  for (auto result :
       {mcp::install::mcp_install_status().ok() ? std::string("ok") : std::string(mcp::install::mcp_install_status().error()),
        mcp::install::install_cursor(settings_).ok() ? std::string("ok") : std::string(mcp::install::install_cursor(settings_).error()),
        mcp::install::install_claude_desktop(settings_).ok() ? std::string("ok")
                                                             : std::string(mcp::install::install_claude_desktop(settings_).error())}) {
    EXPECT_EQ(result, "Could not resolve home directory");
  }
}

// EVP_DecodeBlock returns three bytes for each four characters and counts padding as zero bytes:
// "QQ==" decodes to "A" and two zeros. The loop strips these trailing zeros when the input ends in
// "=", which suits text that does not itself end in NUL.
std::string base64_decode(const std::string& s) {
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(n);
  while (!s.empty() && s.back() == '=' && !out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

TEST_F(InstallTest, CursorLinkCarriesTheCompactServerEntry) {
  auto made = mcp::install::cursor_install_link(kExe);
  ASSERT_TRUE(made.ok()) << made.error();
  const std::string& link = *made;
  const std::string prefix = "cursor://anysphere.cursor-deeplink/mcp/install?name=lirvex&config=";
  ASSERT_EQ(link.rfind(prefix, 0), 0u) << link;
  std::string config = link.substr(prefix.size());
  // Base64 uses these three characters, and in a query a bare "+" may be read as a space, so they
  // must arrive percent-encoded.
  EXPECT_EQ(config.find_first_of("+/="), std::string::npos) << config;
  // Decoding undoes the steps in reverse order, percent encoding first and base64 second.
  EXPECT_EQ(base64_decode(util::percent_decode(config)), R"({"args":["--mcp"],"command":"/opt/Lirvex App/lirvex_desktop"})");
}

TEST_F(InstallTest, InstallCursorOpensTheLinkOrLaunchesCursor) {
  const std::string ready = "Lirvex MCP ready (" + cursor_file().string() +
                            ").\nCursor should open the MCP install prompt. Click Install / Enable Lirvex, then ask: "
                            "\"Search my Lirvex vault\".";
  const std::string added =
      "Lirvex MCP added to " + cursor_file().string() + ".\nOpen Cursor → Settings → MCP and enable Lirvex.";
  struct Case {
    const char* name;
    int gio;          // -1: not installed
    int gtk_launch;   // -1: not installed
    bool cursor_cmd;  // a "cursor" program on PATH
    const std::string* message;
    const char* launched;  // expected start of the log's last relevant line
  };
  // The rows follow the order of attempts: gio with the link, then gtk-launch, then a cursor
  // program on PATH. An absent program or a non-zero exit such as 4 leads to the next attempt, and
  // the message changes to "added" only when none is left.
  const Case cases[] = {
      {"link opens", 0, -1, false, &ready, "gio open cursor://"},
      {"link fails, desktop entry", 4, 0, false, &ready, "gtk-launch cursor"},
      {"no gio, desktop entry", -1, 0, false, &ready, "gtk-launch cursor"},
      {"command on PATH", 4, 1, true, &ready, "cursor"},
      {"nothing works", 4, 1, false, &added, "gtk-launch cursor"},
      {"nothing installed", -1, -1, false, &added, nullptr},
  };
  for (const auto& c : cases) {
    // Programs and log lines from the previous case would otherwise count for this one.
    fs::remove_all(bin());
    fs::create_directories(bin());
    fs::remove(log());
    // A value of -1 leaves the program out of bin(), and so out of PATH.
    if (c.gio >= 0) fake("gio", c.gio);
    if (c.gtk_launch >= 0) fake("gtk-launch", c.gtk_launch);
    if (c.cursor_cmd) fake("cursor", 0);
    auto r = mcp::install::install_cursor(settings_);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(*r, *c.message) << c.name;
    if (c.launched) {
      // The install may return before a detached program has written its line, so the log is
      // awaited.
      EXPECT_NE(wait_for_log(c.launched).find(c.launched), std::string::npos) << c.name << read_file(log());
    }
    // The entry is written in each case, whether or not a client could be started.
    EXPECT_EQ(read_file(cursor_file()), kFresh) << c.name;
  }
}

// gio and gtk-launch return once the client runs, but the client inherits their output streams and keeps
// them until it quits: the installer must not wait for that.
TEST_F(InstallTest, LaunchersThatLeaveTheClientRunningDoNotHoldTheInstallUp) {
  for (const std::string launcher : {"gio", "gtk-launch"}) {
    const fs::path release = home_ / ("release-" + launcher);
    // The background loop inherits the script's output streams and runs on after "exit 0". An
    // installer that read them to the end would block until the release file appears. The path to
    // sleep is absolute because PATH holds only bin().
    const std::string holder = "( while " + testsupport::shell_awaits(release) + "; do /bin/sleep 0.05; done ) &\n";
    fs::remove_all(bin());
    fs::create_directories(bin());
    write_file(bin() / launcher, "#!/bin/sh\n" + holder + "exit 0\n");
    fs::permissions(bin() / launcher, fs::perms::owner_all);
    // Runs on its own thread so that the test can put a time limit on it.
    auto pending = std::async(std::launch::async, [this] { return mcp::install::install_cursor(settings_); });
    const bool returned = pending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Has to come before the assertion: the destructor of a future from std::async waits for its
    // task, so returning early with the loop still running could hang the test instead of failing
    // it.
    write_file(release, "");
    ASSERT_TRUE(returned) << launcher << ": the install waited for the launched client";
    auto r = pending.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->rfind("Lirvex MCP ready (", 0), 0u) << launcher << ": " << *r;
  }
}

TEST_F(InstallTest, InstallClaudeDesktopLaunchesTheApp) {
  const std::string opened = "Lirvex MCP added to " + claude_file().string() +
                             ".\nClaude Desktop opened. Fully quit and reopen Claude if the server does not appear.";
  const std::string not_opened =
      "Lirvex MCP added to " + claude_file().string() + ".\nOpen Claude Desktop and restart the app.";
  // With bin() empty no client can be started, yet the install succeeds and the entry is written.
  auto r = mcp::install::install_claude_desktop(settings_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, not_opened);
  EXPECT_EQ(read_file(claude_file()), kFresh);

  fake("claude-desktop", 0);
  r = mcp::install::install_claude_desktop(settings_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, opened);
  // The whole line, so that the detached program has finished writing before the log goes.
  EXPECT_NE(wait_for_log("claude-desktop\n").find("claude-desktop\n"), std::string::npos);

  // Claude Code's "claude" command is never mistaken for the desktop application: a detached start returns
  // once the program runs, and this one would still be running.
  fs::remove(bin() / "claude-desktop");
  const fs::path go = home_ / "go";
  fake_waiting("claude", go);
  EXPECT_EQ(*mcp::install::install_claude_desktop(settings_), not_opened);
  // The message alone would not reveal a start, so the process list is checked while a started
  // script would still be waiting.
  EXPECT_EQ(processes_running(bin() / "claude"), 0u);
  // Lets the script end if it was started after all, so that no process is left behind.
  write_file(go, "");
}

// After the executable was replaced (or removed) while running, /proc/self/exe reads "... (deleted)".
TEST_F(InstallTest, AReplacedExecutableIsNamedWithoutTheDeletedMark) {
  const fs::path exe = home_ / "app" / "lirvex_desktop";
  // Linux appends this mark to the link's text when the file behind a running program is gone from
  // its directory.
  const fs::path deleted = exe.string() + " (deleted)";
  fs::create_directories(exe.parent_path());

  // Replaced: a file is there again under the name, and every client gets that name.
  write_file(exe, "new build");
  settings_.executable = deleted;
  // No file has the marked name, and one exists under the name without the mark, so the shorter
  // name is chosen.
  auto found = mcp::install::server_executable(settings_);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, exe);
  EXPECT_EQ(mcp::install::server_command(settings_), exe.string());
  ASSERT_TRUE(mcp::install::install_claude_desktop(settings_).ok());
  EXPECT_NE(read_file(claude_file()).find("\"command\": \"" + exe.string() + "\""), std::string::npos);
  auto code = mcp::install::install_claude_code(settings_);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code->find("(deleted)"), std::string::npos) << *code;

  // A file whose real name ends that way is taken as it is.
  write_file(deleted, "odd name");
  // Both files exist at this point, so the name as given must be tried before the mark is cut off.
  EXPECT_EQ(mcp::install::server_executable(settings_).value(), deleted);
  fs::remove(deleted);

  // Removed: every install reports it and writes nothing.
  fs::remove(exe);
  // The earlier install in this test wrote this file; it has to go for the final check to show
  // that nothing new was written.
  fs::remove(claude_file());
  for (auto install : {mcp::install::install_cursor, mcp::install::install_claude_desktop,
                       mcp::install::install_claude_code}) {
    auto r = install(settings_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "The Lirvex program file was removed while Lirvex runs (" + exe.string() +
                             "). Restart Lirvex, then set up the client again.");
  }
  EXPECT_FALSE(fs::exists(cursor_file()));
  EXPECT_FALSE(fs::exists(claude_file()));
}

TEST_F(InstallTest, ClaudeCodeLineQuotesThePathForTheShell) {
  auto r = mcp::install::install_claude_code(settings_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r,
            "Run this in your terminal, then restart Claude Code:\n\n"
            "claude mcp add --scope user lirvex -- '/opt/Lirvex App/lirvex_desktop' --mcp\n\n"
            "This connects Claude Code to your local vault on this computer (not the cloud MCP). If you already "
            "added cloud Lirvex, this replaces that entry with the local app.");
  // This install only returns text for the user to run, so neither configuration file may appear.
  EXPECT_FALSE(fs::exists(cursor_file()));
  EXPECT_FALSE(fs::exists(claude_file()));

  // Whatever the path holds, a POSIX shell hands it over as one unchanged argument.
  const std::string paths[] = {"/usr/bin/lirvex", "/home/o'brien/app", "/tmp/$(touch pwned)/`id`/$HOME/x",
                               "/a b/\"q\"/\\n/*", "''", "/tmp/\nline"};
  for (const auto& p : paths) {
    std::string line = mcp::install::claude_code_command_line(p);
    std::string prefix = "claude mcp add --scope user lirvex -- ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u);
    // Cuts off the prefix and the six characters of " --mcp", leaving just the quoted path.
    std::string quoted = line.substr(prefix.size(), line.size() - prefix.size() - 6);
    EXPECT_EQ(line.substr(line.size() - 6), " --mcp");
    fs::path out = home_ / "arg.txt";
    std::string script = "printf %s " + quoted + " > '" + out.string() + "'";
    // The fixture's PATH holds only bin(), so the shell gets the system folders for this call.
    ScopedEnv path_env("PATH", "/usr/bin:/bin");
    // std::system itself passes its text to a shell, so the script is quoted once more to reach
    // the inner shell unchanged; the inner shell then undoes the quoting being tested.
    ASSERT_EQ(std::system(("/bin/sh -c " + mcp::install::shell_single_quote(script)).c_str()), 0) << p;
    EXPECT_EQ(read_file(out), p);
  }
  // Had a shell expanded the substitution in the third path, touch would have left this file in
  // the working folder.
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

}  // namespace

// The desktop layer is a module beside the executable that only the desktop mode loads.
#include "child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using apptest::command_output;
using apptest::run_child;
using testsupport::TempDir;

// Covers the ways loading can fail: no file, a file that is not a library, and a library without
// the entry function. They share the exit status and the log prefix and differ in the reason
// given.
TEST(DesktopModule, AnExecutableWithoutAUsableModuleEndsWith101) {
  const fs::path other = LIRVEX_EMPTY_MODULE;  // loads, but is no desktop module
  struct Case {
    const char* name;
    std::string module_text;  // copied in as the module; empty: no module file
    bool copy_other = false;
    const char* says;
  };
  const Case cases[] = {
      {"missing", "", false, "could not be loaded"},
      {"not a library", "not an ELF file\n", false, "could not be loaded"},
      {"no entry function", "", true, "has no lirvex_desktop_shell"},
  };
  for (const auto& c : cases) {
    TempDir dir, home, scratch;
    const fs::path exe = dir / "lirvex_desktop";
    // The module is looked for beside the executable, and the build folder holds a working one. A
    // copy in an empty folder sees only what the case puts there.
    fs::copy_file(apptest::executable(), exe);
    if (c.copy_other) fs::copy_file(other, dir / "liblirvex_desktop_gtk.so");
    else if (!c.module_text.empty()) testsupport::write_file(dir / "liblirvex_desktop_gtk.so", c.module_text);
    auto r = run_child({"lirvex_desktop"}, home.path(), "", scratch.path(), exe);
    EXPECT_EQ(r.exit_status, 101) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("[app] the desktop module"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST(DesktopModule, McpModeRunsWithoutTheModule) {
  TempDir dir, home, scratch;
  const fs::path exe = dir / "lirvex_desktop";
  fs::copy_file(apptest::executable(), exe);
  // The input is one request and then its end, so the server must answer and leave with status 0
  // by itself.
  auto r = run_child({"lirvex_desktop", "--mcp"}, home.path(),
                     R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
                     "\n",
                     scratch.path(), exe);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("\"serverInfo\""), std::string::npos) << r.out;
}

TEST(DesktopModule, TheExecutableLinksNoDesktopModelOrLaterWorkLibraries) {
  const std::string linked = command_output("ldd '" + apptest::executable().string() + "' 2>&1");
  // Guards the checks below: if ldd failed, its output would name no library and every absence
  // check would pass.
  ASSERT_NE(linked.find("libc.so"), std::string::npos) << linked;
  // Names are matched as substrings, so libgtk also finds a versioned name such as libgtk-3.so.0.
  // The listing includes indirect dependencies, so a library pulled in by another one is caught
  // too.
  for (const char* library :
       {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "appindicator", "libsecret", "libonnxruntime"}) {
    EXPECT_EQ(linked.find(library), std::string::npos) << library << " in\n" << linked;
  }
  for (const char* library : apptest::kLibrariesOfLaterWork) {
    EXPECT_EQ(linked.find(library), std::string::npos) << library << " in\n" << linked;
  }
}

TEST(DesktopModule, TheModuleLiesBesideTheExecutable) {
  const fs::path module = fs::path(LIRVEX_BINARY_DIR) / "liblirvex_desktop_gtk.so";
  ASSERT_TRUE(fs::exists(module));
  const std::string linked = command_output("ldd '" + module.string() + "' 2>&1");
  // The counterpart of the absence checks: these libraries are kept out of the executable because
  // the module brings them.
  EXPECT_NE(linked.find("libwebkit2gtk"), std::string::npos) << linked;
  EXPECT_NE(linked.find("libsecret"), std::string::npos) << linked;
}

}  // namespace

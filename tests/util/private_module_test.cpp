// The program's own modules: one that is missing, foreign or of another build is a named error, never a crash.
#include "indexer/media/image_module.h"
#include "indexer/parsers/pdf_module.h"
#include "platform/desktop_shell.h"
#include "util/digest_module.h"
#include "util/http_module.h"
#include "util/private_module.h"
#include "util/text_pattern_module.h"
#include "util/zip_module.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using util::zip::detail::ZipEntry;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// A copy of this build's module `file` whose stamp is another build's: everything else the same bytes.
fs::path module_of_another_build(const fs::path& folder, const char* file) {
  std::string bytes = read_all(fs::path(LIRVEX_BINARY_DIR) / file);
  const std::string own = util::build_identity();
  std::string other = own;
  other.back() = other.back() == '0' ? '1' : '0';
  for (size_t at = bytes.find(own); at != std::string::npos; at = bytes.find(own, at + 1)) bytes.replace(at, own.size(), other);
  const fs::path copy = folder / file;
  std::ofstream(copy, std::ios::binary) << bytes;
  return copy;
}

}  // namespace

TEST(PrivateModule, AnUnusableModuleIsANamedError) {
  testsupport::TempDir dir;
  const std::string other_build = module_of_another_build(dir.path(), util::zip::detail::kZipModuleFile).string();
  struct Case {
    const char* name;
    const char* file;
    const char* symbol;
    std::string says;
  };
  const Case cases[] = {
      {"missing", "liblirvex_no_such_module.so", util::zip::detail::kZipModuleEntry, "liblirvex_no_such_module.so"},
      {"foreign", "liblirvex_http.so", util::zip::detail::kZipModuleEntry,
       std::string("liblirvex_http.so has no ") + util::zip::detail::kZipModuleEntry},
      {"another build", other_build.c_str(), util::zip::detail::kZipModuleEntry, other_build + " is of another build"},
  };
  for (const auto& c : cases) {
    util::PrivateModule<ZipEntry> module(c.file, c.symbol, "the zip reader");
    auto opened = module.get();
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error().rfind("the zip reader could not be loaded: ", 0), 0u) << c.name << ": " << opened.error();
    EXPECT_NE(opened.error().find(c.says), std::string::npos) << c.name << ": " << opened.error();
    EXPECT_FALSE(module.get().ok()) << c.name << ": the failure is kept";
  }
  util::PrivateModule<ZipEntry> own(util::zip::detail::kZipModuleFile, util::zip::detail::kZipModuleEntry,
                                    "the zip reader");
  auto opened = own.get();
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_NE((*opened)->extract, nullptr);
}

// The stamp is the build's own identity, made when it was configured (never sizes that two builds can share), and
// the executable and every module of the build carry it.
TEST(PrivateModule, TheExecutableAndEveryModuleCarryTheBuildsIdentity) {
  const std::string identity = util::build_identity();
  EXPECT_EQ(identity.rfind("lirvex-build-", 0), 0u) << identity;
  EXPECT_GE(identity.size(), 40u) << identity;
  // Each module's entry, which hands its table to this build only.
  const std::pair<std::string, const char*> entries[] = {
      {util::http::detail::kHttpModuleFile, util::http::detail::kHttpModuleEntry},
      {util::detail::kTextPatternModuleFile, util::detail::kTextPatternModuleEntry},
      {util::digest::detail::kDigestModuleFile, util::digest::detail::kDigestModuleEntry},
      {util::zip::detail::kZipModuleFile, util::zip::detail::kZipModuleEntry},
      {indexer::parsers::pdf::kPdfModuleFile, indexer::parsers::pdf::kPdfModuleEntry},
      {indexer::media::vision::kImageModuleFile, indexer::media::vision::kImageModuleEntry},
      {platform::kDesktopModuleFile, platform::kDesktopModuleEntry},
  };
  testsupport::TempDir dir;
  size_t modules = 0;
  for (const auto& entry : fs::directory_iterator(LIRVEX_BINARY_DIR)) {
    const std::string name = entry.path().filename().string();
    const bool module = name.rfind("liblirvex_", 0) == 0 && entry.path().extension() == ".so";
    if (!module && name != "lirvex_desktop") continue;
    modules += module;
    EXPECT_GE(count_of(read_all(entry.path()), identity), 1u) << name << " is not stamped with this build";
    if (!module || name == platform::kDesktopModuleFile) continue;  // the window's libraries are not loaded here
    const auto* known = std::find_if(std::begin(entries), std::end(entries), [&](const auto& e) { return e.first == name; });
    ASSERT_NE(known, std::end(entries)) << name << ": a module without its entry in this table";
    // The same module with another build's stamp hands nothing out: the stamp is what the entry checks.
    const std::string other = module_of_another_build(dir.path(), name.c_str()).string();
    auto refused = util::private_module_entry(other.c_str(), known->second, util::ModuleSearch::BesideExecutable);
    ASSERT_FALSE(refused.ok()) << name << " handed its table to another build";
    EXPECT_EQ(refused.error(), other + " is of another build");
    auto own = util::private_module_entry(name.c_str(), known->second, util::ModuleSearch::BesideExecutableOrBuild);
    EXPECT_TRUE(own.ok()) << name << ": " << own.error();
  }
  EXPECT_GE(modules, 6u);
}

// Every module kept for the life of the process (the program's own and libraries bound by hand) is opened by the
// first caller only, whatever the outcome; a failure is not retried and a table never moves.
TEST(KeptModule, OpenedByTheFirstCallerOnlyWhateverTheOutcome) {
  struct Case {
    const char* name;
    bool opens;
  };
  for (const Case c : {Case{"opens", true}, Case{"fails", false}}) {
    util::OpenedOnce<std::string> module;
    std::atomic<int> opened{0};
    auto open = [&]() -> util::Result<std::string> {
      ++opened;
      if (!c.opens) return util::err("no such library", util::ErrorKind::not_found);
      return std::string("table");
    };
    constexpr int kCallers = 8;
    std::vector<util::Result<const std::string*>> got(kCallers, util::err("not asked"));
    {
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCallers; ++i) callers.emplace_back([&, i] { got[i] = module.get(open); });
    }
    EXPECT_EQ(opened.load(), 1) << c.name;
    for (const auto& r : got) {
      ASSERT_EQ(r.ok(), c.opens) << c.name;
      if (c.opens) {
        EXPECT_EQ(*r, *got.front()) << c.name;
        EXPECT_EQ(**r, "table");
      } else {
        EXPECT_EQ(r.error(), "no such library");
        EXPECT_EQ(r.error_kind(), util::ErrorKind::not_found);
      }
    }
  }

  struct Library {
    int version = 0;
  };
  auto first = util::kept_module<Library>([]() -> util::Result<Library> { return Library{1}; });
  auto second = util::kept_module<Library>([]() -> util::Result<Library> { return Library{2}; });
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ((*second)->version, 1);
}

// The program's own modules: one that is missing, foreign or of another build is a named error, never a crash.
#include "util/private_module.h"
#include "util/zip_module.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using util::zip::detail::ZipEntry;

TEST(PrivateModule, AnUnusableModuleIsANamedError) {
  struct Case {
    const char* name;
    const char* file;
    const char* symbol;
    std::size_t layout;
    const char* says;
  };
  const Case cases[] = {
      {"missing", "liblirvex_no_such_module.so", "lirvex_zip_entry", util::zip::detail::kZipLayout,
       "liblirvex_no_such_module.so"},
      {"foreign", "liblirvex_http.so", "lirvex_zip_entry", util::zip::detail::kZipLayout,
       "liblirvex_http.so has no lirvex_zip_entry"},
      {"another build", "liblirvex_zip.so", "lirvex_zip_entry", util::zip::detail::kZipLayout + 1,
       "liblirvex_zip.so is of another build"},
  };
  for (const auto& c : cases) {
    util::PrivateModule<ZipEntry> module(c.file, c.symbol, c.layout, "the zip reader");
    auto opened = module.get();
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error().rfind("the zip reader could not be loaded: ", 0), 0u) << c.name << ": " << opened.error();
    EXPECT_NE(opened.error().find(c.says), std::string::npos) << c.name << ": " << opened.error();
    EXPECT_FALSE(module.get().ok()) << c.name << ": the failure is kept";
  }
  util::PrivateModule<ZipEntry> own(util::zip::detail::kZipModuleFile, util::zip::detail::kZipModuleEntry,
                                    util::zip::detail::kZipLayout, "the zip reader");
  auto opened = own.get();
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_NE((*opened)->extract, nullptr);
}

}  // namespace

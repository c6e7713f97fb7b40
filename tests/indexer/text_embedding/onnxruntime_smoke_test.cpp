/*
 * Checks that the ONNX Runtime library is a 1.20 release, then hands its API table to the C++
 * wrappers before building wrapper objects.
 */
#include <onnxruntime_cxx_api.h>

#include <gtest/gtest.h>

#include <string>

TEST(OnnxRuntime, LibraryLoadsAndReportsVersion120) {
  const OrtApiBase* base = OrtGetApiBase();
  ASSERT_NE(base, nullptr);
  const std::string version = base->GetVersionString();
  EXPECT_EQ(version.rfind("1.20.", 0), 0u) << version;
  const OrtApi* api = base->GetApi(20);
  ASSERT_NE(api, nullptr);
  Ort::InitApi(api);
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "smoke");
  Ort::SessionOptions options;
  SUCCEED();
}

// A fresh folder under the system temporary folder, removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes bytes to a file, creating parent folders.
void write_file(const std::filesystem::path& p, const std::string& bytes);
// Reads a whole file ("" when missing).
std::string read_file(const std::filesystem::path& p);

// A shell test that holds while `release` does not exist, for stand-in programs that wait for the test: it
// also ends once the folder holding `release` is gone, so a stand-in outlives no test that ended early or was
// torn down before the stand-in looked again.
std::string shell_awaits(const std::filesystem::path& release);

// Sets an environment variable for the life of the object and restores the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace testsupport

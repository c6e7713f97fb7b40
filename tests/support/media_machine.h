// A machine of the test's own for the media side: a private HOME, a PATH holding only a `which` that
// knows the programs put into `path_dir` (plus what a test links in), and fixed tool places re-rooted
// under an empty folder, so the real /usr/bin programs are found only when a test links them in.
#pragma once

#include "indexer/media/tools.h"
#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace testsupport {

inline void make_program(const std::filesystem::path& p, const std::string& body = "#!/bin/sh\nexit 0\n") {
  write_file(p, body);
  ::chmod(p.c_str(), 0755);
}

struct MediaMachine {
  TempDir home;
  TempDir path_dir;
  TempDir fixed_root;
  ScopedEnv home_env{"HOME", home.path().c_str()};
  ScopedEnv path_env{"PATH", path_dir.path().c_str()};

  MediaMachine() {
    indexer::media::tools::set_candidate_root(fixed_root.path());
    make_program(path_dir / "which",
                 "#!/bin/sh\nif [ -x \"" + path_dir.path().string() + "/$1\" ]; then echo \"" +
                     path_dir.path().string() + "/$1\"; echo second; exit 0; fi\nexit 1\n");
    // What the fakes (shell scripts) and the real helpers need to run.
    for (const char* tool : {"sh", "cat", "sleep", "printf", "echo", "mkdir", "touch", "rm", "env"})
      link_system(tool);
  }
  ~MediaMachine() { indexer::media::tools::set_candidate_root(std::nullopt); }
  MediaMachine(const MediaMachine&) = delete;
  MediaMachine& operator=(const MediaMachine&) = delete;

  // Puts the system's program of that name on this machine's PATH.
  void link_system(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
      std::filesystem::path real = std::string(dir) + name;
      if (::access(real.c_str(), X_OK) == 0) {
        std::error_code ec;
        std::filesystem::create_symlink(real, path_dir / name, ec);
        return;
      }
    }
  }
  std::filesystem::path bin() const { return home / ".lirvex" / "bin"; }
  std::filesystem::path models() const { return home / ".lirvex" / "models"; }
  std::filesystem::path model() const { return models() / "ggml-base.en.bin"; }
};

}  // namespace testsupport

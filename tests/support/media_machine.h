// A machine of the test's own for the media side: a private HOME, a PATH holding only a `which` that
// knows the programs put into `path_dir` (plus what a test links in), and helper settings whose fixed tool
// places are re-rooted under an empty folder, so the real /usr/bin programs are found only when a test links
// them in.
#pragma once

#include "indexer/media/tools.h"
#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

inline void make_program(const std::filesystem::path& p, const std::string& body = "#!/bin/sh\nexit 0\n") {
  write_file(p, body);
  ::chmod(p.c_str(), 0755);
}

// Runs the system's own ffmpeg (never a fake on the test's PATH) after "-y -loglevel error"; true on success.
inline bool system_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/ffmpeg", "-y", "-loglevel", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = util::process::run(argv);
  return r && r->success();
}

struct MediaMachine {
  TempDir home;
  TempDir path_dir;
  TempDir fixed_root;
  ScopedEnv home_env{"HOME", home.path().c_str()};
  ScopedEnv path_env{"PATH", path_dir.path().c_str()};

  // What the code under test is handed; a test may change it (a short limit, a local download host)
  // before it hands it on.
  indexer::media::tools::Settings tools;

  MediaMachine() {
    tools.candidate_root = fixed_root.path();
    // No speech model for the application's runtime unless a test serves one: the other roads stay testable.
    tools.speech_model = {};
    make_program(path_dir / "which",
                 "#!/bin/sh\nif [ -x \"" + path_dir.path().string() + "/$1\" ]; then echo \"" +
                     path_dir.path().string() + "/$1\"; echo second; exit 0; fi\nexit 1\n");
    // What the fakes (shell scripts) and the real helpers need to run.
    for (const char* tool : {"sh", "cat", "sleep", "printf", "echo", "mkdir", "touch", "rm", "env"})
      link_system(tool);
  }
  MediaMachine(const MediaMachine&) = delete;
  MediaMachine& operator=(const MediaMachine&) = delete;

  // A copy of `tools` as the indexer and the application state hold it.
  indexer::media::tools::SettingsPtr shared_tools() const {
    return std::make_shared<const indexer::media::tools::Settings>(tools);
  }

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
  // A helper in "bin" that writes one line per run into runs_of(name), its arguments joined by spaces,
  // before it does `body`. The readiness questions that lookups ask (--version, -version, --help) are
  // answered and not counted.
  void counting_tool(const std::string& name, const std::string& body = "exit 0\n") {
    make_program(bin() / name, "#!/bin/sh\ncase \"$1\" in --version|-version|--help) echo \"" + name +
                                   " 1.0\"; exit 0;; esac\necho \"$*\" >> '" + runs_of(name).string() + "'\n" +
                                   body);
  }
  std::filesystem::path runs_of(const std::string& name) const { return home / ("runs-" + name + ".txt"); }
  // Runs of a counting tool so far; only those naming `argument` when it is given.
  size_t runs(const std::string& name, const std::string& argument = "") const {
    std::ifstream in(runs_of(name));
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
      if (argument.empty() || line.find(argument) != std::string::npos) ++n;
    return n;
  }

  std::filesystem::path bin() const { return home / ".lirvex" / "bin"; }
  std::filesystem::path models() const { return home / ".lirvex" / "models"; }
  std::filesystem::path model() const { return models() / "ggml-base.en.bin"; }
};

}  // namespace testsupport

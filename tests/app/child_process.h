// Runs the built executable as a child process with its own HOME and captured output.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace apptest {

struct ChildResult {
  int exit_status = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

inline std::filesystem::path executable() { return std::filesystem::path(LIRVEX_BINARY_DIR) / "lirvex_desktop"; }

// Starts `program` (the built executable by default) with `args` (args[0] is its name) and HOME set to `home`,
// feeds `input` on standard input, waits for the end.
ChildResult run_child(const std::vector<std::string>& args, const std::filesystem::path& home, const std::string& input,
                      const std::filesystem::path& scratch, const std::filesystem::path& program = executable());

}  // namespace apptest

// Runs the built executable as a child process with its own HOME and captured output.
#pragma once

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace apptest {

struct ChildResult {
  int exit_status = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Libraries the executable opens when first used, or that only those pull in, and libraries it no longer uses
// (libsodium): never linked, and not mapped by --mcp before some later work needs them.
inline constexpr const char* kLibrariesOfLaterWork[] = {"libcurl", "libnghttp2",     "libssh2",   "librtmp",
                                                      "libldap", "libgssapi_krb5", "libgnutls", "libsodium",
                                                      "libwebp", "libstb",         "libre2",    "libzip",
                                                      "libbz2"};

inline std::filesystem::path executable() { return std::filesystem::path(LIRVEX_BINARY_DIR) / "lirvex_desktop"; }

// Starts `program` (the built executable by default) with `args` (args[0] is its name) and HOME set to `home`,
// feeds `input` on standard input, waits for the end.
ChildResult run_child(const std::vector<std::string>& args, const std::filesystem::path& home, const std::string& input,
                      const std::filesystem::path& scratch, const std::filesystem::path& program = executable());

// A running child: its standard input is a pipe the test writes to, its output goes to files in `scratch`
// (read them while it runs). The destructor closes the input and waits for the end.
class RunningChild {
 public:
  RunningChild(const std::vector<std::string>& args, const std::filesystem::path& home,
               const std::filesystem::path& scratch, const std::filesystem::path& program = executable());
  ~RunningChild();
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  int pid() const { return pid_; }
  // Waits (polling, up to `limit`) until standard output holds the JSON-RPC reply with this id.
  bool answered(int id, std::chrono::milliseconds limit = std::chrono::minutes(2)) const;
  // Writes all of `bytes` to the child's input (false when the child stopped reading).
  bool write(const std::string& bytes);
  std::string out() const;
  std::string err() const;
  // Closes the input and waits; the exit status, or -1 when the child did not exit normally.
  int finish();

 private:
  int pid_ = -1;
  int in_ = -1;
  std::filesystem::path out_path_, err_path_;
  int status_ = -1;
};

// What a shell command writes on standard output.
std::string command_output(const std::string& command);

// The file names of the shared objects that process `pid` has mapped.
std::set<std::string> mapped_objects(int pid);

}  // namespace apptest

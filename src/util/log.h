// util::log: the one form of a diagnostic, a line "[tag] message" on standard error (standard output is the
// MCP protocol channel and never carries one). Safe from any thread: a line goes out whole, in one write.
#pragma once

#include "util/result.h"

#include <string>
#include <string_view>

namespace util::log {

// Writes line(tag, message). Diagnostics have no level: the tag and the words say what a line means.
void write(std::string_view tag, std::string_view message);

// The line as written, with its final "\n". Control characters in the message other than tab are escaped
// ("\\n", "\\r", else "\\u00xx"), so that one call is one line and a logged value cannot forge another line
// or steer the terminal.
std::string line(std::string_view tag, std::string_view message);

// For a failure nobody else will hear of: writes "<what>: <error>" when `result` failed. True when it did not.
template <typename T>
bool write_if_failed(std::string_view tag, std::string_view what, const Result<T>& result) {
  if (result.ok()) return true;
  write(tag, std::string(what) + ": " + result.error());
  return false;
}

}  // namespace util::log

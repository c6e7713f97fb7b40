// util::log: the one form of a diagnostic, a line "[tag] message" on standard error (standard output is the
// MCP protocol channel and never carries one). Safe from any thread: a line goes out whole, in one write.
#pragma once

#include "util/result.h"

#include <string>
#include <string_view>

namespace util::log {

// The levels tell the reader of the code what the line means; the line has one form for all three, so that
// whoever reads the output matches one shape.
void info(std::string_view tag, std::string_view message);   // progress and state worth seeing in a terminal
void warn(std::string_view tag, std::string_view message);   // something failed and the program carries on
void error(std::string_view tag, std::string_view message);  // something asked for could not be done at all

// The line as written, with its final "\n". Control characters in the message other than tab are escaped
// ("\\n", "\\r", else "\\u00xx"), so that one call is one line and a logged value cannot forge another line
// or steer the terminal.
std::string line(std::string_view tag, std::string_view message);

// For a failure nobody else will hear of: "<what>: <error>" as a warning when `result` failed. True when it
// did not.
template <typename T>
bool warn_if_failed(std::string_view tag, std::string_view what, const Result<T>& result) {
  if (result.ok()) return true;
  warn(tag, std::string(what) + ": " + result.error());
  return false;
}

}  // namespace util::log

// MCP server: line-delimited JSON-RPC 2.0 over standard input and output, offering the vault's tools.
#pragma once

#include "db/database.h"
#include "util/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mcp::server {

struct JsonRpcError {
  int32_t code = 0;
  std::string message;
};

// One reply: "jsonrpc", "id", then exactly one of "result" or "error" (clients reject replies with both).
struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  std::optional<util::Json> id;
  std::optional<util::Json> result;
  std::optional<JsonRpcError> error;
};

// Compact one-line text of a reply (no line feed).
std::string to_text(const JsonRpcResponse& response);

// The failed tool result: {"content":[{"text":message,"type":"text"}],"isError":true}.
util::Json tool_error(const std::string& message);

// Nesting deeper than this is refused like any unparsable line.
inline constexpr int kMaxJsonDepth = 128;

// The reply line (without line feed) for one request line, or nothing when no reply is due.
std::optional<std::string> handle_line(db::Database& database, std::string_view line);

// Serves requests from the file descriptor `in` to `out` until input ends or cannot be read
// (an I/O error or a line that is not UTF-8). Failed writes are ignored.
void serve(db::Database& database, int in, int out);

// Keeps standard output for replies alone: replies go to a private copy of it and anything else that
// writes to standard output (libraries, stray prints) lands on standard error. Call before other threads start.
void claim_stdout();

// Serves the database on standard input and output; returns when input ends and releases the handle.
void run_stdio_mcp(db::DatabasePtr database);

// Serves without a vault, where the account's database could not be opened: every tool call answers `why`.
void serve_unavailable(const std::string& why, int in, int out);
void run_stdio_mcp_unavailable(const std::string& why);

}  // namespace mcp::server

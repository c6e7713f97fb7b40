#include "mcp/server.h"

#include "config/version.h"
#include "util/path_text.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace mcp::server {
namespace {

using util::Json;

int g_reply_fd = -1;  // set by claim_stdout(); -1 means standard output itself

// What tool calls are answered from: the vault's database, or, where it could not be opened, why.
struct Vault {
  db::Database* database = nullptr;
  std::string unavailable;
};

Json text_result(std::string text) {
  return Json{{"content", Json::array({Json{{"text", std::move(text)}, {"type", "text"}}})}};
}

Json initialize_result() {
  return Json{{"capabilities", {{"tools", Json::object()}}},
              {"protocolVersion", "2024-11-05"},
              {"serverInfo", {{"name", "lirvex-desktop"}, {"version", config::version()}}}};
}

std::string text_arg(const Json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  return (it != args.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Only an integer that fits in 64 signed bits counts; fractions, exponents and anything else read as 0.
int64_t index_arg(const Json& args, const char* key) {
  if (!args.is_object()) return 0;
  auto it = args.find(key);
  if (it == args.end()) return 0;
  if (it->type() == Json::value_t::number_integer) return it->get<int64_t>();
  if (it->type() == Json::value_t::number_unsigned) {
    uint64_t v = it->get<uint64_t>();
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(v);
  }
  return 0;
}

// The first `count` lines joined by one space; lines end at "\n", with a "\r" before it dropped.
std::string first_lines(std::string_view text, size_t count) {
  std::string out;
  size_t pos = 0;
  for (size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (taken > 0) out += ' ';
    out += line;
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return out;
}

Json object_schema(Json properties, Json required = nullptr) {
  Json schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.is_null()) schema["required"] = std::move(required);
  return schema;
}

Json chunk_schema() {
  return object_schema({{"chunk_index", {{"type", "number"}}}, {"file_id", {{"type", "string"}}}},
                       Json::array({"file_id", "chunk_index"}));
}

// A failed read as the tool's error; damage is said in plain words, the engine's own in brackets.
template <typename R>
Json read_failed(const R& failed) {
  if (failed.error_kind() != util::ErrorKind::damaged) return tool_error(failed.error());
  return tool_error("The vault's stored data is damaged, so this cannot be answered (" + failed.error() + ").");
}

// The chunk that the arguments name, as a tool result through `present`, or the tool's error.
template <typename Present>
Json with_chunk(db::Database& database, const Json& args, Present present) {
  auto chunk = database.get_chunk(text_arg(args, "file_id"), index_arg(args, "chunk_index"));
  if (!chunk) return read_failed(chunk);
  if (!chunk->has_value()) return tool_error("Section not found");
  return text_result(present(std::move(**chunk)));
}

struct Tool {
  const char* name;
  const char* description;
  Json (*schema)();
  Json (*body)(db::Database& database, const Json& args);
};

// Every tool the server offers, in the order tools/list gives them.
constexpr Tool kTools[] = {
    {"list_files", "List indexed vault files", [] { return object_schema(Json::object()); },
     [](db::Database& database, const Json&) {
       auto files = database.list_files_json();
       if (!files) return read_failed(files);
       return text_result(db::to_json(*files));
     }},
    {"search_vault", "Search the active vault (keyword + MiniLM semantic; FTS fallback until embeddings are ready)",
     [] { return object_schema({{"query", {{"type", "string"}}}}, Json::array({"query"})); },
     [](db::Database& database, const Json& args) {
       auto hits = database.semantic_search(text_arg(args, "query"), 5);
       if (!hits) return read_failed(hits);
       return text_result(db::to_json(*hits));
     }},
    {"get_file_section", "Get chunk by file id and index", chunk_schema,
     [](db::Database& database, const Json& args) {
       return with_chunk(database, args, [](std::string chunk) { return chunk; });
     }},
    {"summarize_section", "Short extractive summary of a chunk", chunk_schema,
     [](db::Database& database, const Json& args) {
       return with_chunk(database, args, [](std::string chunk) { return first_lines(chunk, 3); });
     }},
};

Json tools_list_result() {
  Json tools = Json::array();
  for (const Tool& tool : kTools) {
    tools.push_back(Json{{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.schema()}});
  }
  return Json{{"tools", std::move(tools)}};
}

Json run_tool(db::Database& database, const std::string& name, const Json& args) {
  for (const Tool& tool : kTools) {
    if (name == tool.name) return tool.body(database, args);
  }
  return tool_error("unknown tool");
}

Json call_tool(const Vault& vault, const Json& request) {
  if (!vault.database) return tool_error(vault.unavailable);
  db::Database& database = *vault.database;
  auto params = request.find("params");
  if (params == request.end()) return text_result("missing params");
  std::string name;
  Json args = Json::object();
  if (params->is_object()) {
    auto n = params->find("name");
    if (n != params->end() && n->is_string()) name = n->get<std::string>();
    auto a = params->find("arguments");
    if (a != params->end()) args = *a;
  }
  try {
    return run_tool(database, name, args);
  } catch (const std::exception& e) {
    return tool_error(e.what());
  }
}

// Writes all bytes, resuming after partial writes; gives up silently on an error (a client that went away).
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// The list_files result as reply text, kept while the database hands out the same list: at 20k files the
// list is megabytes, and escaping it again for every poll cost more than the lookup.
struct ListedFiles {
  std::mutex mutex;  // tool calls run on several workers
  std::shared_ptr<const std::string> source;
  std::string result_text;
};

std::string reply_text(const Json& id, std::string_view result_text);

// The reply to a list_files call, or nothing for any other request (and for a failed listing, which takes
// the ordinary road to its tool error).
std::optional<std::string> listed_files_reply(const Vault& vault, const Json& request, ListedFiles& kept) {
  if (!vault.database) return std::nullopt;
  db::Database& database = *vault.database;
  auto params = request.find("params");
  if (params == request.end() || !params->is_object()) return std::nullopt;
  auto name = params->find("name");
  if (name == params->end() || !name->is_string() || name->get_ref<const std::string&>() != "list_files") {
    return std::nullopt;
  }
  auto files = database.list_files_json();
  if (!files || !files->text) return std::nullopt;
  std::lock_guard<std::mutex> guard(kept.mutex);
  if (kept.source != files->text) {
    kept.result_text = util::json_dump(text_result(*files->text));
    kept.source = files->text;
  }
  return reply_text(*request.find("id"), kept.result_text);
}

std::string reply_text(const Json& id, std::string_view result_text) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":" + util::json_dump(id) + ",\"result\":";
  out.reserve(out.size() + result_text.size() + 1);
  out += result_text;
  out += '}';
  return out;
}

std::optional<Json> parse_request(std::string_view line);
std::optional<std::string> handle_request(const Vault& vault, const Json& request, ListedFiles& listed);

}  // namespace

std::string to_text(const JsonRpcResponse& response) {
  std::string out = "{\"jsonrpc\":" + util::json_quote(response.jsonrpc) + ",\"id\":";
  out += response.id ? util::json_dump(*response.id) : "null";
  if (response.error) {
    out += ",\"error\":{\"code\":" + std::to_string(response.error->code) +
           ",\"message\":" + util::json_quote(response.error->message) + "}";
  } else {
    out += ",\"result\":";
    out += response.result ? util::json_dump(*response.result) : "null";
  }
  out += '}';
  return out;
}

Json tool_error(const std::string& message) {
  Json result = text_result(message);
  result["isError"] = true;
  return result;
}

std::optional<std::string> handle_line(db::Database& database, std::string_view line) {
  ListedFiles none;
  auto request = parse_request(line);
  if (!request) return std::nullopt;
  return handle_request(Vault{&database, {}}, *request, none);
}

namespace {

// A request that is due a reply: an object with an id.
std::optional<Json> parse_request(std::string_view line) {
  Json request;
  if (!util::json_parse(line, request, nullptr, kMaxJsonDepth)) return std::nullopt;
  if (!request.is_object() || !request.contains("id")) return std::nullopt;
  return request;
}

bool is_tool_call(const Json& request) {
  auto method = request.find("method");
  return method != request.end() && method->is_string() && method->get_ref<const std::string&>() == "tools/call";
}

std::optional<std::string> handle_request(const Vault& vault, const Json& request, ListedFiles& listed) {
  auto id = request.find("id");
  JsonRpcResponse reply;
  reply.id = *id;
  auto method_it = request.find("method");
  if (method_it == request.end() || !method_it->is_string()) {
    reply.error = JsonRpcError{-32600, "Invalid Request"};
    return to_text(reply);
  }
  const auto& method = method_it->get_ref<const std::string&>();
  if (method.starts_with("notifications/")) return std::nullopt;
  if (method == "initialize") {
    reply.result = initialize_result();
  } else if (method == "tools/list") {
    reply.result = tools_list_result();
  } else if (method == "tools/call") {
    if (auto listed_reply = listed_files_reply(vault, request, listed)) return listed_reply;
    reply.result = call_tool(vault, request);
  } else if (method == "ping") {
    reply.result = Json::object();
  } else {
    reply.error = JsonRpcError{-32601, "Method not found"};
  }
  return to_text(reply);
}

}  // namespace

namespace {

// Tool calls run here, on a few workers started as calls come, so that a search that waits (for the
// copy of the vectors another process holds, say) or works long holds up no other request; replies then
// leave in another order than the requests came, as JSON-RPC allows. Each reply is one write of one line.
class ToolCalls {
 public:
  ToolCalls(Vault vault, int out) : vault_(std::move(vault)), out_(out) {}
  ~ToolCalls() { finish(); }

  void write_reply(std::string reply) {
    reply.push_back('\n');
    std::lock_guard<std::mutex> guard(write_mutex_);
    write_all(out_, reply);
  }

  void add(Json request) {
    bool more;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      queue_.push_back(std::move(request));
      more = idle_ < queue_.size() && workers_.size() < kWorkers;
    }
    wake_.notify_one();
    if (!more) return;
    try {
      workers_.emplace_back([this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error&) {
      if (workers_.empty()) run_pending();  // no thread to be had: answered here, in order
    }
  }

  // Answers every call still waiting, then returns.
  void finish() {
    for (auto& worker : workers_) worker.request_stop();
    wake_.notify_all();
    workers_.clear();  // joins
  }

 private:
  static constexpr size_t kWorkers = 4;

  std::optional<Json> next(std::stop_token stop, bool wait) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (wait) {
      ++idle_;
      wake_.wait(guard, stop, [this] { return !queue_.empty(); });
      --idle_;
    }
    if (queue_.empty()) return std::nullopt;
    Json request = std::move(queue_.front());
    queue_.pop_front();
    return request;
  }
  void answer(const Json& request) {
    if (auto reply = handle_request(vault_, request, listed_)) write_reply(std::move(*reply));
  }
  // Runs until stopped and nothing is left to answer.
  void run(std::stop_token stop) {
    while (auto request = next(stop, true)) answer(*request);
  }
  void run_pending() {
    while (auto request = next({}, false)) answer(*request);
  }

  Vault vault_;
  int out_;
  ListedFiles listed_;
  std::mutex write_mutex_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Json> queue_;
  size_t idle_ = 0;                    // workers waiting for a call
  std::vector<std::jthread> workers_;  // last: joined before the rest goes; only the reading thread changes it
};

// The longest request line read: far above any real request (a query of megabytes), it bounds what one
// line can make the server hold.
constexpr size_t kMaxRequestLine = size_t{32} << 20;

std::string line_too_long_reply() {
  JsonRpcResponse reply;
  reply.id = nullptr;
  reply.error = JsonRpcError{-32600, "Request line longer than " + std::to_string(kMaxRequestLine >> 20) + " MiB"};
  return to_text(reply);
}

void serve_vault(const Vault& vault, int in, int out) {
  ListedFiles listed;
  ToolCalls tools(vault, out);
  std::string buffer;
  size_t start = 0;       // first byte of the line being gathered
  size_t scan = 0;        // where the search for the next line feed resumes
  bool skipping = false;  // inside a line too long to read: dropped up to its line feed
  char chunk[1 << 16];

  // False when the line is not UTF-8: the server then stops without answering it.
  auto serve_line = [&](std::string_view line) {
    if (!util::is_valid_utf8(line)) return false;
    auto request = parse_request(line);
    if (!request) return true;
    if (is_tool_call(*request)) {
      tools.add(std::move(*request));
    } else if (auto reply = handle_request(vault, *request, listed)) {
      tools.write_reply(std::move(*reply));
    }
    return true;
  };

  for (;;) {
    for (size_t nl; (nl = buffer.find('\n', scan)) != std::string::npos;) {
      std::string_view line(buffer.data() + start, nl - start);
      start = scan = nl + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!serve_line(line)) return;
    }
    buffer.erase(0, start);
    start = 0;
    if (buffer.size() > kMaxRequestLine) {
      tools.write_reply(line_too_long_reply());
      std::string().swap(buffer);
      skipping = true;
    } else if (buffer.size() > (1 << 20) && buffer.capacity() < kMaxRequestLine + sizeof chunk) {
      buffer.reserve(kMaxRequestLine + sizeof chunk);  // one block for a long line, not a run of copies
    } else if (buffer.size() < sizeof chunk && buffer.capacity() > (2 << 20)) {
      buffer.shrink_to_fit();  // a long line's block is not kept for the short ones after it
    }
    scan = buffer.size();

    ssize_t n = ::read(in, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) {
      if (!buffer.empty()) serve_line(buffer);
      return;
    }
    std::string_view got(chunk, static_cast<size_t>(n));
    if (skipping) {
      const size_t nl = got.find('\n');
      if (nl == std::string_view::npos) continue;
      got.remove_prefix(nl + 1);
      skipping = false;
    }
    buffer.append(got);
  }
}

}  // namespace

void serve(db::Database& database, int in, int out) { serve_vault(Vault{&database, {}}, in, out); }

void serve_unavailable(const std::string& why, int in, int out) { serve_vault(Vault{nullptr, why}, in, out); }

void claim_stdout() {
  if (g_reply_fd >= 0) return;
  int fd = ::dup(STDOUT_FILENO);
  if (fd < 0) return;
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(fd);
    return;
  }
  g_reply_fd = fd;
}

void run_stdio_mcp(db::DatabasePtr database) {
  serve(*database, STDIN_FILENO, g_reply_fd >= 0 ? g_reply_fd : STDOUT_FILENO);
  database.reset();
}

void run_stdio_mcp_unavailable(const std::string& why) {
  serve_unavailable(why, STDIN_FILENO, g_reply_fd >= 0 ? g_reply_fd : STDOUT_FILENO);
}

}  // namespace mcp::server

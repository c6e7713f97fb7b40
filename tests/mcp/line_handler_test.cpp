// One request line in, the exact reply bytes (or silence) out.
#include "config/version.h"
#include "mcp/server.h"
#include "util/json.h"
#include "vault_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

namespace {

using mcptest::VaultFixture;

// Both table tests use this row type. The line is passed to handle_line unchanged and the result
// is compared as a whole optional, so staying silent (nullopt) and answering with an empty string
// count as different outcomes. The name only labels a failing row.
struct Case {
  const char* name;
  std::string line;
  std::optional<std::string> reply;  // nullopt: no reply at all
};

// The id is spliced in as raw JSON text, so the caller passes 0 or null as written and would have
// to include the quotes for a text id. The version is read at run time, so a version bump does not
// break the expectation. Comparison is byte for byte, so member order matters: the envelope runs
// jsonrpc, id, result, while the members inside the result are alphabetical.
std::string initialize_reply(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"lirvex-desktop","version":)" +
         util::json_quote(config::version()) + "}}}";
}

// The message goes in without JSON escaping, so it must not contain quotes, backslashes or control
// characters.
std::string error_reply(const std::string& id, int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
         message + "\"}}";
}

// A tool's answer travels as text inside a JSON string, so it is quoted here: a listing that
// starts with [{"id" appears on the wire as [{\"id\". For a successful call the isError member is
// left out altogether; a reply carrying "isError":false would fail the comparison.
std::string tool_reply(const std::string& id, const std::string& text, bool is_error) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"text":)" + util::json_quote(text) +
         R"(,"type":"text"}])" + (is_error ? R"(,"isError":true)" : "") + "}}";
}

// Reserving the full size first avoids regrowing the string while appending. The huge query in the
// tool test is 300000 copies of an 11-byte text, about 3.3 MB.
std::string repeated(const std::string& text, size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// The enclosing object is itself one level, hence depth - 1 brackets: depth 3 gives "x":[[]]. The
// depth must be at least 2, because 1 leaves "x" without a value and the line would be dropped as
// invalid JSON instead of for its nesting.
std::string nested(int depth) {  // a request whose "x" member brings the whole value to `depth` levels
  return R"({"id":1,"method":"ping","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// The id 2 is part of the text, so the request compared with it must use id 2 as well. The
// search_vault piece needs the x delimiter because its description ends in a parenthesis followed
// by a quote, which would close a plain raw literal early.
const char* kToolsList =
    R"({"jsonrpc":"2.0","id":2,"result":{"tools":[)"
    R"({"description":"List indexed vault files","inputSchema":{"properties":{},"type":"object"},"name":"list_files"},)"
    R"x({"description":"Search the active vault (keyword + MiniLM semantic; FTS fallback until embeddings are ready)",)x"
    R"("inputSchema":{"properties":{"query":{"type":"string"}},"required":["query"],"type":"object"},"name":"search_vault"},)"
    R"({"description":"Get chunk by file id and index","inputSchema":{"properties":{"chunk_index":{"type":"number"},)"
    R"("file_id":{"type":"string"}},"required":["file_id","chunk_index"],"type":"object"},"name":"get_file_section"},)"
    R"({"description":"Short extractive summary of a chunk","inputSchema":{"properties":{"chunk_index":{"type":"number"},)"
    R"("file_id":{"type":"string"}},"required":["file_id","chunk_index"],"type":"object"},"name":"summarize_section"}]}})";

TEST(McpLineHandler, ProtocolRepliesAreExact) {
  VaultFixture vault;
  // A line that does not parse as exactly one JSON object gets silence, even when an id is
  // readable in it. A missing id also means silence, but a null id is still an id and is answered.
  // With an id present, a method that is absent or not a text yields -32600, while any unknown
  // text, the empty one included, yields -32601. The NUL rows append '\0' to a std::string because
  // a plain C string would end there and hide the byte.
  const Case cases[] = {
      {"empty line", "", std::nullopt},
      {"blank line", " \t ", std::nullopt},
      {"invalid json", "{\"id\":1,", std::nullopt},
      {"value followed by text", R"({"id":1,"method":"ping"} x)", std::nullopt},
      {"two values", R"({"id":1,"method":"ping"} {"id":2,"method":"ping"})", std::nullopt},
      // A NUL after the value is trailing garbage like any other byte.
      {"value followed by NUL", std::string(R"({"id":1,"method":"ping"})") + '\0', std::nullopt},
      {"value followed by NUL and text", std::string(R"({"id":1,"method":"ping"})") + '\0' + "x", std::nullopt},
      {"not an object", R"([{"id":1,"method":"ping"}])", std::nullopt},
      {"a number", "42", std::nullopt},
      {"no id", R"({"jsonrpc":"2.0","method":"initialize"})", std::nullopt},
      {"notification with id", R"({"id":5,"method":"notifications/initialized"})", std::nullopt},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})", std::nullopt},
      {"white space around", "\t {\"id\":1,\"method\":\"ping\"} \r", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"ping", R"({"jsonrpc":"2.0","id":3,"method":"ping"})", R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {"jsonrpc member not read", R"({"jsonrpc":"1.0","id":"p","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"p","result":{}})"},
      {"initialize", R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"x":1}})", initialize_reply("0")},
      {"initialize with null id", R"({"id":null,"method":"initialize"})", initialize_reply("null")},
      {"tools/list", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", kToolsList},
      {"only an id", R"({"id":1})", error_reply("1", -32600, "Invalid Request")},
      {"method not a text", R"({"id":1,"method":["ping"]})", error_reply("1", -32600, "Invalid Request")},
      {"method null", R"({"id":1,"method":null})", error_reply("1", -32600, "Invalid Request")},
      {"unknown method", R"({"id":9,"method":"resources/list"})", error_reply("9", -32601, "Method not found")},
      {"empty method", R"({"id":9,"method":""})", error_reply("9", -32601, "Method not found")},
      {"methods are case-sensitive", R"({"id":9,"method":"Tools/list"})", error_reply("9", -32601, "Method not found")},
      {"object id echoed sorted", R"({"method":"ping","id":{"b":1,"a":[true,null]}})",
       R"({"jsonrpc":"2.0","id":{"a":[true,null],"b":1},"result":{}})"},
      {"id escaping", "{\"id\":\"\\u0001/\xC3\xA9\\\"\\\\\\t\\u007f\",\"method\":\"ping\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":\"\\u0001/\xC3\xA9\\\"\\\\\\t\x7f\",\"result\":{}}"},
      {"nesting at the bound", nested(mcp::server::kMaxJsonDepth), R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"nesting past the bound", nested(mcp::server::kMaxJsonDepth + 1), std::nullopt},
      {"thousands of levels", std::string(100000, '['), std::nullopt},
      {"thousands of closed levels", std::string(20000, '{').append("\"a\":1").append(std::string(20000, '}')),
       std::nullopt},
  };
  // The non-fatal check lets the remaining rows run after a mismatch. One vault serves them all,
  // so a row that changed data would affect the rows after it.
  for (const auto& c : cases) {
    EXPECT_EQ(mcp::server::handle_line(vault.db(), c.line), c.reply) << c.name;
  }
}

TEST(McpLineHandler, ToolCallsAnswerWithToolResults) {
  VaultFixture vault;
  // An empty args string omits the arguments member entirely, which is a different request from
  // one with an empty object. Otherwise args is inserted as raw JSON, so it can also be something
  // other than an object, such as ["f1",0].
  auto call = [](const std::string& tool, const std::string& args) {
    return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + tool + "\"" +
           (args.empty() ? "" : ",\"arguments\":" + args) + "}}";
  };
  // This is the inner JSON before tool_reply quotes it. Its values come from the fixture's chunk
  // 0, the one chunk containing "bravo".
  const std::string hit =
      R"([{"file_id":"f1","file_name":"notes.md","chunk_index":0,"content":"alpha bravo","score":1.0,"heading_path":"Intro"}])";
  // An index counts only when it is written as an integer that fits 64 signed bits; 2.0, 1e0, "1"
  // and 9223372036854775808 all read as 0 and return "alpha bravo". One less, 9223372036854775807,
  // is accepted and finds nothing, as do -1 and 4, since the fixture's chunks are 0 to 3. The
  // summary of chunk 1 joins the lines a, empty and b with spaces, hence two spaces in "a  b".
  // Tool failures arrive as results marked isError, not as JSON-RPC errors, whereas absent params
  // give an unmarked result.
  const Case cases[] = {
      {"list_files", call("list_files", ""), tool_reply("7", mcptest::kNotesRowJson, false)},
      {"search hit", call("search_vault", R"({"query":"bravo"})"), tool_reply("7", hit, false)},
      {"search without a hit", call("search_vault", R"({"query":"zulu"})"), tool_reply("7", "[]", false)},
      {"huge query of repeated words", call("search_vault", "{\"query\":\"" + repeated("zulu bravo ", 300000) + "\"}"),
       tool_reply("7", hit, false)},
      {"search without arguments", call("search_vault", ""), tool_reply("7", "[]", false)},
      {"search query not a text", call("search_vault", R"({"query":7})"), tool_reply("7", "[]", false)},
      {"section", call("get_file_section", R"({"file_id":"f1","chunk_index":0})"),
       tool_reply("7", "alpha bravo", false)},
      {"section content unchanged", call("get_file_section", R"({"file_id":"f1","chunk_index":1})"),
       tool_reply("7", "a\r\n\r\nb\nc\nd", false)},
      {"index 2.0 reads 0", call("get_file_section", R"({"file_id":"f1","chunk_index":2.0})"),
       tool_reply("7", "alpha bravo", false)},
      {"index with exponent reads 0", call("get_file_section", R"({"file_id":"f1","chunk_index":1e0})"),
       tool_reply("7", "alpha bravo", false)},
      {"index as text reads 0", call("get_file_section", R"({"file_id":"f1","chunk_index":"1"})"),
       tool_reply("7", "alpha bravo", false)},
      {"index above 64 bits reads 0", call("get_file_section", R"({"file_id":"f1","chunk_index":9223372036854775808})"),
       tool_reply("7", "alpha bravo", false)},
      {"largest index", call("get_file_section", R"({"file_id":"f1","chunk_index":9223372036854775807})"),
       tool_reply("7", "Section not found", true)},
      {"negative index", call("get_file_section", R"({"file_id":"f1","chunk_index":-1})"),
       tool_reply("7", "Section not found", true)},
      {"past the last chunk", call("get_file_section", R"({"file_id":"f1","chunk_index":4})"),
       tool_reply("7", "Section not found", true)},
      {"unknown file", call("get_file_section", R"({"file_id":"nope","chunk_index":0})"),
       tool_reply("7", "Section not found", true)},
      {"arguments not an object", call("get_file_section", R"(["f1",0])"), tool_reply("7", "Section not found", true)},
      {"summary counts the empty line", call("summarize_section", R"({"file_id":"f1","chunk_index":1})"),
       tool_reply("7", "a  b", false)},
      {"summary of fewer lines", call("summarize_section", R"({"file_id":"f1","chunk_index":3})"),
       tool_reply("7", "line one line two", false)},
      {"summary of empty content", call("summarize_section", R"({"file_id":"f1","chunk_index":2})"),
       tool_reply("7", "", false)},
      {"summary not found", call("summarize_section", R"({"file_id":"f1","chunk_index":-1})"),
       tool_reply("7", "Section not found", true)},
      {"unknown tool", call("delete_everything", ""), tool_reply("7", "unknown tool", true)},
      {"tool names are case-sensitive", call("List_files", ""), tool_reply("7", "unknown tool", true)},
      {"params missing", R"({"id":7,"method":"tools/call"})", tool_reply("7", "missing params", false)},
      {"params null", R"({"id":7,"method":"tools/call","params":null})", tool_reply("7", "unknown tool", true)},
      {"name not a text", R"({"id":7,"method":"tools/call","params":{"name":1}})",
       tool_reply("7", "unknown tool", true)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp::server::handle_line(vault.db(), c.line), c.reply) << c.name;
  }
}

TEST(McpLineHandler, DatabaseFailuresBecomeToolErrors) {
  VaultFixture vault;
  {
    // The inner braces release this lock before handle_line is called on the same database.
    db::Database::Lock lock(vault.db());
    ASSERT_EQ(sqlite3_exec(lock.conn(), "DROP TABLE chunks_fts; DROP TABLE chunks; DROP TABLE files", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
  }
  // These tools read the dropped tables directly. The two section calls leave out chunk_index, and
  // the lookup is still expected to reach the database.
  const char* lines[] = {
      R"({"id":1,"method":"tools/call","params":{"name":"list_files"}})",
      R"({"id":1,"method":"tools/call","params":{"name":"get_file_section","arguments":{"file_id":"f1"}}})",
      R"({"id":1,"method":"tools/call","params":{"name":"summarize_section","arguments":{"file_id":"f1"}}})",
  };
  for (const char* line : lines) {
    auto reply = mcp::server::handle_line(vault.db(), line);
    // This check has to be fatal, because the next statement dereferences the optional.
    ASSERT_TRUE(reply.has_value()) << line;
    util::Json parsed = util::Json::parse(*reply);
    EXPECT_EQ(parsed["result"]["isError"], true) << line;
    // Only a fragment of SQLite's message is matched, since the full text also names the table,
    // which differs between the tools.
    EXPECT_NE(parsed["result"]["content"][0]["text"].get<std::string>().find("no such table"), std::string::npos)
        << *reply;
  }
}

// Checks the bare result object, without the envelope and id that handle_line puts around it.
TEST(McpLineHandler, ToolErrorShape) {
  EXPECT_EQ(util::json_dump(mcp::server::tool_error("Section not found")),
            R"({"content":[{"text":"Section not found","type":"text"}],"isError":true})");
}

}  // namespace

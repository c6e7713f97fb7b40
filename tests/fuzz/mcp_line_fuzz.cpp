// libFuzzer target: the MCP line handler takes any bytes; every reply it gives is one well-formed line.
#include "db/database.h"
#include "mcp/server.h"
#include "util/json.h"
#include "util/path_text.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// Prints the reply before aborting, since the abort alone would not show which text broke the
// rule.
void check(bool ok, const char* what, const std::string& reply) {
  if (ok) return;
  std::fprintf(stderr, "[fuzz] %s: %s\n", what, reply.c_str());
  std::abort();
}

// Built on the first call and shared by every later input, so the cost of opening and filling the
// database is paid once per process.
db::Database& vault() {
  static db::DatabasePtr db = [] {
    char dir[] = "/tmp/lirvex-fuzz-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    // Static so that the captureless exit handler can reach it. Exit runs in reverse order: the
    // database pointer is destroyed first, then the folder is removed, then this string goes.
    static std::string folder = dir;
    std::atexit([] { std::filesystem::remove_all(folder); });
    auto opened = db::Database::open(folder + "/vault.db");
    if (!opened) std::abort();
    db::VaultFile f;
    f.id = "f1";
    f.path = "/vault/notes.md";
    f.name = "notes.md";
    f.status = db::FileStatus::Indexed;
    f.chunk_count = 2;
    if (!(*opened)->upsert_file(f)) std::abort();
    // Line breaks, a control byte, quotes, a backslash and a two-byte character: a reply quoting
    // these rows stays one valid JSON line only if they are escaped properly.
    std::vector<db::ChunkRow> rows = {{"alpha bravo\r\ncharlie\n\ndelta", 0, std::string("Intro"), ""},
                                      {"\x01 control \"quoted\" \\ back\xC3\xA9", 1, std::nullopt, ""}};
    if (!(*opened)->replace_chunks("f1", rows)) std::abort();
    return std::move(opened).value();
  }();
  return *db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto reply = mcp::server::handle_line(vault(), line);
  if (!reply) return 0;
  check(reply->find('\n') == std::string::npos, "line feed inside a reply", *reply);
  check(util::is_valid_utf8(*reply), "reply is not UTF-8", *reply);
  // With exceptions off, a parse failure comes back as a discarded value, which the next check
  // reports together with the reply.
  util::OrderedJson parsed = util::OrderedJson::parse(*reply, nullptr, false);
  check(!parsed.is_discarded() && parsed.is_object(), "reply is not a JSON object", *reply);
  // Must come before the walk below, which advances the iterator twice without testing for the
  // end.
  check(parsed.size() == 3, "reply does not have exactly three keys", *reply);
  auto it = parsed.begin();
  check(it.key() == "jsonrpc" && *it == "2.0", "first key", *reply);
  ++it;
  check(it.key() == "id", "second key", *reply);
  ++it;
  check(it.key() == "result" || it.key() == "error", "third key", *reply);
  if (it.key() == "error") {
    const auto& e = *it;
    check(e.is_object() && e.size() == 2 && e.contains("code") && e.contains("message"), "error shape", *reply);
    check(e["code"] == -32600 || e["code"] == -32601, "error code", *reply);
  } else {
    check(it->is_object(), "result is an object", *reply);
  }
  return 0;
}

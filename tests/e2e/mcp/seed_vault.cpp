// Writes file rows and their chunks into a vault database for the end-to-end suites.
// Usage: lirvex_e2e_seed <database path> <fixture.json>
// fixture: {"settings":{key:value}, "files":[{"id","path","name","chunks":[{"content","heading"}]}]}
#include "db/database.h"
#include "util/json.h"

#include <cstdio>
#include <fstream>
#include <sstream>

// Exits with 2 on wrong usage and 1 on a failed parse or database call. Settings go in first, then
// each file followed by its chunks, and nothing here undoes earlier writes when a later one fails.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <database> <fixture.json>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream text;
  // A fixture that cannot be opened leaves this text empty, so it is not told apart from an empty
  // file.
  text << in.rdbuf();
  util::Json fixture;
  std::string error;
  if (!util::json_parse(text.str(), fixture, &error)) {
    std::fprintf(stderr, "[seed] %s: %s\n", argv[2], error.c_str());
    return 1;
  }
  auto db = db::Database::open(argv[1]);
  if (!db) {
    std::fprintf(stderr, "[seed] %s\n", db.error().c_str());
    return 1;
  }
  // Both keys are optional: a missing one becomes an empty container and its loop does nothing.
  const util::Json settings = fixture.value("settings", util::Json::object());
  const util::Json files = fixture.value("files", util::Json::array());
  for (const auto& [key, value] : settings.items()) {
    // Setting values must be JSON strings, since each is read as one.
    if (auto s = (*db)->set_setting(key, value.get<std::string>()); !s) {
      std::fprintf(stderr, "[seed] %s\n", s.error().c_str());
      return 1;
    }
  }
  for (const auto& f : files) {
    // `chunks` is required even for a file without text; an empty array gives a chunk_count of 0.
    const auto& chunks = f.at("chunks");
    db::VaultFile row;
    row.id = f.at("id").get<std::string>();
    row.path = f.at("path").get<std::string>();
    row.name = f.at("name").get<std::string>();
    row.mime = "text/markdown";
    row.status = db::FileStatus::Indexed;
    row.chunk_count = static_cast<int64_t>(chunks.size());
    // A fixed time keeps the seeded rows the same from run to run.
    row.updated_at = row.created_at = 1700000000;
    std::vector<db::ChunkRow> rows;
    for (size_t i = 0; i < chunks.size(); ++i) {
      db::ChunkRow c;
      c.content = chunks[i].at("content").get<std::string>();
      // The position in the fixture's array is the index, so reordering chunks there renumbers
      // them from 0.
      c.chunk_index = static_cast<int64_t>(i);
      if (chunks[i].contains("heading")) c.heading_path = chunks[i]["heading"].get<std::string>();
      rows.push_back(std::move(c));
    }
    if (auto s = (*db)->upsert_file(row); !s) {
      std::fprintf(stderr, "[seed] %s\n", s.error().c_str());
      return 1;
    }
    // Runs after the file row is stored, because the chunks are tied to it by row.id.
    if (auto s = (*db)->replace_chunks(row.id, rows); !s) {
      std::fprintf(stderr, "[seed] %s\n", s.error().c_str());
      return 1;
    }
  }
  return 0;
}

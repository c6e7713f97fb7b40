// db::SearchHit: one search result, returned unchanged to the front end and to MCP clients.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace db {

struct SearchHit {
  std::string file_id;
  std::string file_name;
  int64_t chunk_index = 0;
  std::string content;
  float score = 0.0f;
  std::optional<std::string> heading_path;

  bool operator==(const SearchHit&) const = default;
};

// Compact JSON object in declaration order; the score in its shortest 32-bit form.
std::string to_json(const SearchHit& hit);
std::string to_json(const std::vector<SearchHit>& hits);

}  // namespace db

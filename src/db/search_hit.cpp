/*
 * Builds compact JSON for search hits by joining fixed keys to quoted or formatted values; a list
 * reuses the single-hit form.
 */
#include "db/search_hit.h"

#include "util/json.h"

namespace db {

std::string to_json(const SearchHit& hit) {
  std::string out = "{\"file_id\":" + util::json_quote(hit.file_id);
  out += ",\"file_name\":" + util::json_quote(hit.file_name);
  out += ",\"chunk_index\":" + std::to_string(hit.chunk_index);
  out += ",\"content\":" + util::json_quote(hit.content);
  out += ",\"score\":" + util::json_float(hit.score);
  // Without a heading path the key stays, with a bare null as its value.
  out += ",\"heading_path\":" + (hit.heading_path ? util::json_quote(*hit.heading_path) : std::string("null"));
  return out + "}";
}

std::string to_json(const std::vector<SearchHit>& hits) {
  return util::json_array(hits, [](const SearchHit& h) { return to_json(h); });
}

}  // namespace db

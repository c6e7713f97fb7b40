// Every test program hands the indexer's embedder to the database, as the application does at start.
#include "db/text_embedder.h"
#include "indexer/embedder.h"

namespace {
const bool kHandedIn = [] {
  db::set_text_embedder(indexer::embedder::text_embedder());
  return true;
}();
}  // namespace

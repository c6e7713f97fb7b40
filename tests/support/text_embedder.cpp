// Every test program starts as the application does (the indexer's embedder handed to the database), and
// no test reaches the public model hub: loads go to a closed local port unless a test starts a fake hub.
#include "db/text_embedder.h"
#include "indexer/embedder.h"
#include "indexer/text_embedding/model_hub.h"

#include <cstdlib>

namespace {
const bool kHandedIn = [] {
  ::setenv(indexer::text_embedding::kHubUrlEnv, "http://127.0.0.1:9", 1);
  db::set_text_embedder(indexer::embedder::text_embedder());
  return true;
}();
}  // namespace

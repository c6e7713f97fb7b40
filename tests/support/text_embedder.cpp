// Every test program starts as the application does (an embedder handed to the database), and no test
// reaches the public model hub: loads go to a closed local port unless a test starts a fake hub.
#include "support/text_embedder.h"

#include "db/text_embedder.h"
#include "indexer/text_embedding/model_hub.h"

#include <cstdlib>

namespace testsupport {

const std::shared_ptr<indexer::embedder::Embedder>& embedder() {
  // Never destroyed: threads of a test may still embed while the process exits.
  static const auto* process_embedder =
      new std::shared_ptr<indexer::embedder::Embedder>(indexer::embedder::Embedder::create());
  return *process_embedder;
}

}  // namespace testsupport

namespace {
const bool kHandedIn = [] {
  ::setenv(indexer::text_embedding::kHubUrlEnv, "http://127.0.0.1:9", 1);
  db::set_text_embedder(testsupport::embedder()->text_embedder());
  return true;
}();
}  // namespace

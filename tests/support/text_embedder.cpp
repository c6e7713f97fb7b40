// Test databases open as the application's do (with an embedder handed in), and no test reaches the public
// model hub: loads go to a closed local port unless a test starts a fake hub.
#include "support/text_embedder.h"

#include "indexer/text_embedding/model_hub.h"

#include <cstdlib>

namespace testsupport {

const std::shared_ptr<indexer::embedder::Embedder>& embedder() {
  // Never destroyed: threads of a test may still embed while the process exits.
  static const auto* process_embedder =
      new std::shared_ptr<indexer::embedder::Embedder>(indexer::embedder::Embedder::create());
  return *process_embedder;
}

db::OpenOptions db_options(db::OpenOptions options) {
  options.embedder = embedder()->text_embedder();
  return options;
}

}  // namespace testsupport

namespace {
const bool kNoPublicHub = [] {
  ::setenv(indexer::text_embedding::kHubUrlEnv, "http://127.0.0.1:9", 1);
  return true;
}();
}  // namespace

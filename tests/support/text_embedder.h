// The embedder of every test program, handed to the databases it opens as the application hands its own.
#pragma once

#include "db/database.h"
#include "indexer/text_embedding/embedder.h"

#include <memory>

namespace testsupport {

// The same one for the whole process; its model, once loaded, stays.
const std::shared_ptr<indexer::embedder::Embedder>& embedder();

// `options` with that embedder handed in.
db::OpenOptions db_options(db::OpenOptions options = {});

}  // namespace testsupport

// The embedder every test program starts with, handed to the database as the application hands its own.
#pragma once

#include "indexer/embedder.h"

#include <memory>

namespace testsupport {

// The same one for the whole process; its model, once loaded, stays.
const std::shared_ptr<indexer::embedder::Embedder>& embedder();

}  // namespace testsupport

/*
 * Answers video readiness without caller-supplied settings, through the indexer's media tools.
 */
#include "features/features.h"

#include "indexer/media/tools.h"

namespace features {

bool video_ready() { return indexer::media::tools::video_ready(); }

}  // namespace features

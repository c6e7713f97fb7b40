// commands: cloud backup and pull (cloud_sync_now, cloud_pull_now); cancel_cloud_sync lives with the session.
#pragma once

#include "cloud/sync.h"
#include "commands/app_handle.h"
#include "util/result.h"

namespace commands {

util::Result<cloud::sync::SyncPushResult> cloud_sync_now(AppHandle& app);
// Pulls into the cached vault folder's "_from_cloud" and queues the written files for indexing.
util::Result<cloud::sync::SyncPullResult> cloud_pull_now(AppHandle& app);

}  // namespace commands

/*
 * Turns progress counts into event JSON and lets one backup or pull at a time through to the code
 * that does the work. Both entry points take the same running_ flag through a Running guard, then
 * hand over to push or pull and return its result. A refused call returns a busy error at once,
 * without waiting.
 */
#include "cloud/sync.h"

#include "util/json.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace cloud::sync {

namespace fs = std::filesystem;

SyncProgress make_progress(std::string_view phase, uint32_t current, uint32_t total, std::string message) {
  // Avoids 0/0 below; the returned total is then 1 as well.
  if (total == 0) total = 1;
  float share = static_cast<float>(current) / static_cast<float>(total) * 100.0f;
  float rounded = std::round(share);
  // Clamped before the cast, because converting a float outside uint32_t's range is undefined. For
  // 5 of 2 this gives 250, which the min below cuts to 100.
  uint32_t percent = rounded <= 0.0f ? 0u
                     : rounded >= 4294967295.0f ? std::numeric_limits<uint32_t>::max()
                                                : static_cast<uint32_t>(rounded);
  return SyncProgress{std::string(phase), current, total, std::min<uint32_t>(percent, 100), std::move(message)};
}

std::string to_json(const SyncProgress& p) {
  util::OrderedJson j;
  j["phase"] = p.phase;
  j["current"] = p.current;
  j["total"] = p.total;
  j["percent"] = p.percent;
  j["message"] = p.message;
  return util::json_dump(j);
}

// Marks the object busy for one run; a second run is refused instead of overlapping.
class CloudSync::Running {
 public:
  // exchange sets the flag and returns its old value in one atomic step, so of two simultaneous
  // callers just one sees false and acquires.
  explicit Running(std::atomic<bool>& flag) : flag_(flag), acquired_(!flag.exchange(true)) {}
  ~Running() {
    // A refused guard must leave the flag alone, or it would unlock the run still in progress.
    if (acquired_) flag_.store(false);
  }
  bool acquired() const { return acquired_; }

 private:
  std::atomic<bool>& flag_;
  bool acquired_;
};

CloudSync::CloudSync(std::string device_id, auth::supabase::SessionStorePtr session, account::WorkspacePtr workspace)
    : device_id_(std::move(device_id)), session_(std::move(session)), workspace_(std::move(workspace)) {}

db::DatabasePtr CloudSync::db() const { return workspace_->db(); }

void CloudSync::emit_progress(platform::EventSink* events, std::string_view phase, uint32_t current,
                              uint32_t total, std::string message) {
  if (!events) return;
  events->emit(kProgressEvent, to_json(make_progress(phase, current, total, std::move(message))));
}

util::Result<SyncPushResult> CloudSync::sync_if_enabled(platform::EventSink* events) {
  Running running(running_);
  if (!running.acquired()) return util::err(kAlreadyRunning, util::ErrorKind::busy);
  return push(events);
}

util::Result<PullOutcome> CloudSync::pull_from_cloud(platform::EventSink* events, const account::WorkspaceView& bound,
                                                     const fs::path& vault, const QueueWritten& queue) {
  // A named local, so the flag stays set until pull has returned, on failure too.
  Running running(running_);
  if (!running.acquired()) return util::err(kAlreadyRunning, util::ErrorKind::busy);
  return pull(events, bound, vault, queue);
}

}  // namespace cloud::sync

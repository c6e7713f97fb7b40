// watcher: keeps the index in step with changes on disk under the vault and watch folders, on one thread
// that its owner (the application state) starts, replaces and joins.
#pragma once

#include "indexer/queue/worker.h"
#include "platform/folder_events.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

namespace watcher {

// Per-path record of one watcher thread.
struct Pending {
  uint64_t last_len = 0;
  uint8_t ticks = 0;
  bool removed = false;
  bool folder = false;  // an event said the path was a folder (its rows go when it leaves)
  // One half of a move inside the watched folders: settled at the next flush, the old name before the new one,
  // so that what the index knows of the old name (a note, its record) goes with the file, and no helper runs.
  bool moved = false;
};

using PendingMap = std::unordered_map<std::filesystem::path, Pending>;

// Settle timing; tests shorten it.
struct WatchTiming {
  std::chrono::milliseconds tick{350};      // quiet time before a flush
  std::chrono::milliseconds max_hold{3000};  // longest time a steady stream of events may delay a flush
  uint8_t settle_ticks = 24;                 // flushes a changing or empty file is held back at most
  uint8_t gone_ticks = 2;                    // flushes a vanished path is given to come back
};

// Where a watcher thread's events come from: the platform's own unless a test hands in another source.
using EventSource = std::function<util::Result<std::unique_ptr<platform::FolderEvents>>(platform::SkipFolder)>;

// The watcher thread of one workspace, owned here: starting replaces the running thread, stopping ends it,
// and either returns only once the old thread has made its last flush, so two watchers never queue side by
// side and nothing a retired one queues can land after the switch. Destruction stops it too.
class Watchers {
 public:
  Watchers() = default;
  ~Watchers();
  Watchers(const Watchers&) = delete;
  Watchers& operator=(const Watchers&) = delete;

  // Ends the running thread, then watches the roots that exist on a new one (none when no root exists).
  void start(const std::vector<std::filesystem::path>& roots, const indexer::worker::IndexerPtr& indexer,
             const WatchTiming& timing = {}, EventSource source = {});
  // Ends the running thread after its last flush and joins it.
  void stop();
  // 1 while a watcher thread is at work, else 0 (also after one ended on its own, as when events failed).
  size_t running() const;
  // Moves on at every start and stop (tests tell a restart by it).
  uint64_t generation() const;

 private:
  void end_running();  // with start_mutex_ held

  std::mutex start_mutex_;  // one start or stop at a time
  std::jthread thread_;
  std::atomic<size_t> running_{0};
  std::atomic<uint64_t> generation_{0};
};

// Decides for every recorded path whether to queue it, report it gone, drop it or keep it back.
void flush_pending(PendingMap& pending, indexer::worker::IndexerHandle& indexer, const WatchTiming& timing = {});

}  // namespace watcher

// watcher: keeps the index in step with changes on disk under the vault and watch folders; one watcher
// thread per generation, retired when WATCH_GEN moves on.
#pragma once

#include "indexer/worker.h"
#include "platform/folder_events.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace watcher {

// Process-wide watch generation; a watcher thread runs only while it holds the value its start produced.
extern std::atomic<uint64_t> WATCH_GEN;

// Per-path record of one watcher thread.
struct Pending {
  uint64_t last_len = 0;
  uint8_t ticks = 0;
  bool removed = false;
  bool folder = false;  // an event said the path was a folder (its rows go when it leaves)
};

using PendingMap = std::unordered_map<std::filesystem::path, Pending>;

// Settle timing; tests shorten it.
struct WatchTiming {
  std::chrono::milliseconds tick{350};      // quiet time before a flush, and the generation check period
  std::chrono::milliseconds max_hold{3000};  // longest time a steady stream of events may delay a flush
  uint8_t settle_ticks = 24;                 // flushes a changing or empty file is held back at most
  uint8_t gone_ticks = 2;                    // flushes a vanished path is given to come back
};

// Where a watcher thread's events come from: the platform's own unless a test hands in another source.
using EventSource = std::function<util::Result<std::unique_ptr<platform::FolderEvents>>(platform::SkipFolder)>;

// The process's watcher threads. Each runs for one generation of WATCH_GEN; starting moves the generation
// on (which retires the running thread at its next tick), stopping does so too and then waits on a condition
// variable until every retired thread has made its last flush.
class Watchers {
 public:
  static Watchers& process();

  // Retires the current watcher thread and watches the roots that exist on a new one.
  void start(const std::vector<std::filesystem::path>& roots, const indexer::worker::IndexerPtr& indexer,
             const WatchTiming& timing = {}, EventSource source = {});
  // Retires the current watcher thread without starting another; true when every thread ended within the limit.
  bool stop(std::chrono::milliseconds wait_limit);
  size_t running() const;

 private:
  class Running;  // counts one thread for as long as it lives
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  size_t running_ = 0;
};

// Watchers::process().start(...).
void spawn_watchers(const std::vector<std::filesystem::path>& roots, const indexer::worker::IndexerPtr& indexer,
                    const WatchTiming& timing = {}, EventSource source = {});

// Decides for every recorded path whether to queue it, report it gone, drop it or keep it back.
void flush_pending(PendingMap& pending, indexer::worker::IndexerHandle& indexer, const WatchTiming& timing = {});

// Watcher threads that have not ended yet (tests wait for 0 after moving the generation on).
size_t running_watchers();

}  // namespace watcher

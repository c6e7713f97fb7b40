#include "watcher/watcher.h"

namespace watcher {

std::atomic<uint64_t> WATCH_GEN{0};

namespace {
std::atomic<size_t> g_running{0};
}

size_t running_watchers() { return g_running.load(); }

void spawn_watchers(const std::vector<std::filesystem::path>&, const indexer::worker::IndexerPtr&,
                    const WatchTiming&) {
  WATCH_GEN.fetch_add(1);
}

void flush_pending(PendingMap& pending, indexer::worker::IndexerHandle&, const WatchTiming&) { pending.clear(); }

}  // namespace watcher

/*
 * Turns folder events into work for the indexer on one background thread. The thread records each
 * event's paths in a pending map, waits for a quiet moment and then flushes the map. The flush
 * looks at the disk again and queues a path, reports it gone, drops it or puts it back for a later
 * flush. Watchers owns the thread; its start and stop take the same mutex and join the old thread
 * before going on. The pending map is touched only by the watcher thread, so it needs no lock.
 */
#include "watcher/watcher.h"

#include "indexer/notes/processed.h"
#include "util/log.h"
#include "util/path_text.h"

#include <thread>
#include <unordered_set>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace watcher {

namespace {

// The path may no longer be on disk, so only what earlier events said tells a folder from a file.
void report_gone(indexer::worker::IndexerHandle& indexer, const fs::path& path, const Pending& rec) {
  if (rec.folder) indexer.note_folder_gone(path);
  else indexer.note_path_gone(path);
}

class WatcherThread {
 public:
  WatcherThread(std::vector<fs::path> roots, indexer::worker::IndexerPtr indexer, WatchTiming timing,
                EventSource source)
      : roots_(std::move(roots)), indexer_(std::move(indexer)), timing_(timing), source_(std::move(source)) {}

  void run(const std::stop_token& stop) {
    platform::SkipFolder skip = [](const fs::path& p) { return indexer::processed::should_skip_path(p); };
    auto events = source_ ? source_(std::move(skip)) : platform::open_folder_events(std::move(skip));
    if (!events) {
      util::log::write("watcher", "failed: " + events.error());
      return;
    }
    for (const auto& root : roots_) {
      // A root that cannot be watched is logged and the others are still served.
      auto st = (*events)->watch(root);
      if (st) util::log::write("watcher", "watching " + util::path_to_text(root));
      else
        util::log::write("watcher", "watch failed for " + util::path_to_text(root) + ": " + st.error());
    }
    loop(**events, stop);
    flush_pending(pending_, *indexer_, timing_);
    util::log::write("watcher", "stopped");
  }

 private:
  // A flush runs after one tick without events that matter; a steady stream of such events delays it
  // by at most max_hold, so one busy file cannot hold back the others. With nothing recorded the thread
  // sleeps until an event comes or it is asked to stop.
  void loop(platform::FolderEvents& events, const std::stop_token& stop) {
    // next() may be waiting without a limit, so a stop request has to interrupt it; otherwise the
    // join in end_running would hang.
    std::stop_callback wake(stop, [&events] { events.interrupt(); });
    Clock::time_point quiet_at = Clock::now() + timing_.tick;
    std::optional<Clock::time_point> hold_until;
    while (!stop.stop_requested()) {
      std::chrono::milliseconds wait = platform::FolderEvents::kWaitForever;
      if (!pending_.empty()) {
        const Clock::time_point now = Clock::now();
        Clock::time_point due = quiet_at;
        // The earlier of the two times wins. With the default timing, an event every 200 ms keeps
        // moving quiet_at 350 ms ahead, yet the flush comes 3000 ms after the first one.
        if (hold_until && *hold_until < due) due = *hold_until;
        if (now >= due) {
          flush_pending(pending_, *indexer_, timing_);
          moved_from_.clear();  // both halves of a move come together; a lone one left the trees
          quiet_at = now + timing_.tick;
          hold_until.reset();
          // Paths the flush put back need another flush even if no event follows, so the clock for
          // them starts again here.
          if (!pending_.empty()) hold_until = now + timing_.max_hold;
          continue;
        }
        // The cast cuts off fractions, so 0.4 ms would become a wait of 0 and the loop would spin
        // until due; the extra millisecond carries it past.
        wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now) + std::chrono::milliseconds(1);
      }
      platform::FolderEvent ev = events.next(wait);
      switch (ev.kind) {
        case platform::FolderEvent::Kind::Timeout:
          break;
        case platform::FolderEvent::Kind::Closed:
          return;
        case platform::FolderEvent::Kind::Error:
          util::log::write("watcher", "event error: " + ev.error);
          break;
        case platform::FolderEvent::Kind::Overflow:
          util::log::write("watcher", "event error: " + ev.error);
          // An overflow is logged, and then its paths are recorded like those of a change.
          [[fallthrough]];
        default:
          if (record(ev)) {
            quiet_at = Clock::now() + timing_.tick;
            if (!hold_until) hold_until = Clock::now() + timing_.max_hold;
          }
          break;
      }
    }
  }

  // Registers the event's paths; false when none of them matters (skipped or unusable paths).
  bool record(const platform::FolderEvent& ev) {
    bool any = false;
    for (const auto& path : ev.paths) {
      if (indexer::processed::should_skip_path(path)) continue;
      if (!util::is_valid_utf8(path.native())) {
        // insert() reports whether the path is new, so each bad path is logged once in the life of
        // this thread.
        if (bad_paths_.insert(path.native()).second)
          util::log::write("watcher", "left out path that is not valid UTF-8: " + util::path_to_text(path));
        continue;
      }
      // Events for one path share a record. The flags are only ever set here, so a file removed
      // and made again keeps removed = true, and the flush decides by what is on disk.
      Pending& rec = pending_[path];
      if (ev.kind == platform::FolderEvent::Kind::Remove) rec.removed = true;
      if (ev.is_dir) rec.folder = true;
      if (ev.cookie != 0 && ev.kind == platform::FolderEvent::Kind::Rename) moved_from_[ev.cookie] = path;
      // The two halves of a move share a cookie: Rename carries the old name and is remembered,
      // Create carries the new one and looks it up. Both records are then marked as moved.
      if (ev.cookie != 0 && ev.kind == platform::FolderEvent::Kind::Create) {
        if (auto from = moved_from_.find(ev.cookie); from != moved_from_.end()) {
          rec.moved = true;
          if (auto old = pending_.find(from->second); old != pending_.end()) old->second.moved = true;
          moved_from_.erase(from);
        }
      }
      any = true;
    }
    return any;
  }

  std::vector<fs::path> roots_;
  indexer::worker::IndexerPtr indexer_;
  WatchTiming timing_;
  EventSource source_;
  PendingMap pending_;
  std::unordered_map<uint32_t, fs::path> moved_from_;  // the old names of moves whose new name has not come yet
  std::unordered_set<std::string> bad_paths_;
};

}  // namespace

Watchers::~Watchers() { stop(); }

size_t Watchers::running() const { return running_.load(); }

uint64_t Watchers::generation() const { return generation_.load(); }

// Called with the mutex held. The generation moves on even when there is no thread to end; the
// join returns after the old thread's last flush.
void Watchers::end_running() {
  ++generation_;
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void Watchers::start(const std::vector<fs::path>& roots, const indexer::worker::IndexerPtr& indexer,
                     const WatchTiming& timing, EventSource source) {
  std::vector<fs::path> kept;
  for (const auto& root : roots) {
    std::error_code ec;
    if (fs::is_directory(root, ec) || fs::exists(root, ec)) kept.push_back(root);
  }
  std::lock_guard lock(start_mutex_);
  end_running();
  if (kept.empty()) return;
  // Counted before the thread exists, so running() does not read 0 between start and the thread's
  // first step. The thread takes the count back when it ends, the catch below when it could not be
  // created.
  ++running_;
  try {
    thread_ = std::jthread([this, kept = std::move(kept), indexer, timing, source = std::move(source)](
                               std::stop_token stop) mutable {
      WatcherThread(std::move(kept), std::move(indexer), timing, std::move(source)).run(stop);
      --running_;
    });
  } catch (const std::system_error& e) {
    --running_;
    util::log::write("watcher", std::string("failed: ") + e.what());
  }
}

void Watchers::stop() {
  std::lock_guard lock(start_mutex_);
  end_running();
}

// Works on a map swapped out of pending, so paths kept back can be put into pending during the
// loop without being visited twice in one flush.
void flush_pending(PendingMap& pending, indexer::worker::IndexerHandle& indexer, const WatchTiming& timing) {
  PendingMap taken;
  taken.swap(pending);
  auto exists_now = [](const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // A path whose status cannot be read counts as not there.
    return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
  };
  // The map has no order, so old names of moves get a pass of their own: for a.md moved to b.md,
  // a.md is reported gone before b.md is queued.
  for (auto it = taken.begin(); it != taken.end();) {
    if (it->second.moved && !indexer::processed::should_skip_path(it->first) && !exists_now(it->first)) {
      report_gone(indexer, it->first, it->second);
      it = taken.erase(it);
    } else {
      ++it;
    }
  }
  bool folder_seen = false;
  for (auto& [path, rec] : taken) {
    if (indexer::processed::should_skip_path(path)) continue;
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    const bool exists = !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
    // A removal that an event reported and the disk confirms needs no waiting; other missing paths
    // go through gone_ticks below.
    if (rec.removed && !exists) {
      report_gone(indexer, path, rec);
    } else if (exists && !indexer.is_own_path(path)) {
      // A link made while watching: followed nowhere (what it leads to inside the roots is indexed by its
      // own path), and whatever rows were kept under its path go.
      indexer.note_folder_gone(path);
    } else if (exists && fs::is_directory(st)) {
      indexer.enqueue_dir(path);
      folder_seen = true;
    } else if (exists && fs::is_regular_file(st)) {
      std::error_code sec;
      uint64_t size = fs::file_size(path, sec);
      if (rec.moved) {
        indexer.enqueue_path(path);  // moved whole: nothing is still writing it
      } else if (!sec && size > 0) {
        // A file is queued once two flushes see the same size. Sizes of 500, 800 and 800 bytes
        // mean kept, kept, queued. One that grows at every flush is queued at the 25th with the
        // default settle_ticks of 24.
        if (size == rec.last_len || rec.ticks >= timing.settle_ticks) {
          indexer.enqueue_path(path);
        } else {
          rec.last_len = size;
          ++rec.ticks;
          pending.emplace(path, rec);
        }
      } else if (rec.ticks >= timing.settle_ticks) {
        indexer.enqueue_path(path);
      } else {
        rec.last_len = 0;
        ++rec.ticks;
        pending.emplace(path, rec);
      }
    } else if (exists) {
      // Neither a folder nor a regular file: looked at again for settle_ticks flushes, then
      // dropped without a report.
      if (rec.ticks < timing.settle_ticks) {
        ++rec.ticks;
        pending.emplace(path, rec);
      }
    } else if (rec.ticks >= timing.gone_ticks) {
      report_gone(indexer, path, rec);
    } else {
      ++rec.ticks;
      pending.emplace(path, rec);
    }
  }
  // Asked for once after the loop, however many folders were queued.
  if (folder_seen) indexer.prune_missing_files();
}

}  // namespace watcher

#include "watcher/watcher.h"

#include "indexer/processed.h"
#include "util/path_text.h"

#include <cstdio>
#include <thread>
#include <unordered_set>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace watcher {

std::atomic<uint64_t> WATCH_GEN{0};

namespace {

void report_gone(indexer::worker::IndexerHandle& indexer, const fs::path& path, const Pending& rec) {
  if (rec.folder) indexer.note_folder_gone(path);
  else indexer.note_path_gone(path);
}

class WatcherThread {
 public:
  WatcherThread(std::vector<fs::path> roots, indexer::worker::IndexerPtr indexer, uint64_t gen, WatchTiming timing,
                EventSource source)
      : roots_(std::move(roots)), indexer_(std::move(indexer)), gen_(gen), timing_(timing), source_(std::move(source)) {}

  void run() {
    platform::SkipFolder skip = [](const fs::path& p) { return indexer::processed::should_skip_path(p); };
    auto events = source_ ? source_(std::move(skip)) : platform::open_folder_events(std::move(skip));
    if (!events) {
      std::fprintf(stderr, "[watcher] failed: %s\n", events.error().c_str());
      return;
    }
    for (const auto& root : roots_) {
      auto st = (*events)->watch(root);
      if (st) std::fprintf(stderr, "[watcher] watching %s\n", util::path_to_text(root).c_str());
      else
        std::fprintf(stderr, "[watcher] watch failed for %s: %s\n", util::path_to_text(root).c_str(),
                     st.error().c_str());
    }
    loop(**events);
    flush_pending(pending_, *indexer_, timing_);
    std::fprintf(stderr, "[watcher] stopped gen=%llu\n", static_cast<unsigned long long>(gen_));
  }

 private:
  // A flush runs after one tick without events that matter; a steady stream of such events delays it
  // by at most max_hold, so one busy file cannot hold back the others.
  void loop(platform::FolderEvents& events) {
    Clock::time_point quiet_at = Clock::now() + timing_.tick;
    std::optional<Clock::time_point> hold_until;
    while (WATCH_GEN.load() == gen_) {
      Clock::time_point now = Clock::now();
      Clock::time_point due = quiet_at;
      if (hold_until && *hold_until < due) due = *hold_until;
      if (now >= due) {
        flush_pending(pending_, *indexer_, timing_);
        quiet_at = now + timing_.tick;
        hold_until.reset();
        if (!pending_.empty()) hold_until = now + timing_.max_hold;
        continue;
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now) + std::chrono::milliseconds(1);
      if (wait > timing_.tick) wait = timing_.tick;
      platform::FolderEvent ev = events.next(wait);
      switch (ev.kind) {
        case platform::FolderEvent::Kind::Timeout:
          break;
        case platform::FolderEvent::Kind::Closed:
          return;
        case platform::FolderEvent::Kind::Error:
          std::fprintf(stderr, "[watcher] event error: %s\n", ev.error.c_str());
          break;
        case platform::FolderEvent::Kind::Overflow:
          std::fprintf(stderr, "[watcher] event error: %s\n", ev.error.c_str());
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
        if (bad_paths_.insert(path.native()).second)
          std::fprintf(stderr, "[watcher] left out path that is not valid UTF-8: %s\n",
                       util::path_to_text(path).c_str());
        continue;
      }
      Pending& rec = pending_[path];
      if (ev.kind == platform::FolderEvent::Kind::Remove) rec.removed = true;
      if (ev.is_dir) rec.folder = true;
      any = true;
    }
    return any;
  }

  std::vector<fs::path> roots_;
  indexer::worker::IndexerPtr indexer_;
  uint64_t gen_;
  WatchTiming timing_;
  EventSource source_;
  PendingMap pending_;
  std::unordered_set<std::string> bad_paths_;
};

}  // namespace

class Watchers::Running {
 public:
  explicit Running(Watchers& owner) : owner_(owner) {
    std::lock_guard lock(owner_.mutex_);
    ++owner_.running_;
  }
  ~Running() {
    {
      std::lock_guard lock(owner_.mutex_);
      --owner_.running_;
    }
    owner_.ended_.notify_all();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  Watchers& owner_;
};

Watchers& Watchers::process() {
  static Watchers* watchers = new Watchers();  // detached threads may outlive static destruction
  return *watchers;
}

size_t Watchers::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void Watchers::start(const std::vector<fs::path>& roots, const indexer::worker::IndexerPtr& indexer,
                     const WatchTiming& timing, EventSource source) {
  std::vector<fs::path> kept;
  for (const auto& root : roots) {
    std::error_code ec;
    if (fs::is_directory(root, ec) || fs::exists(root, ec)) kept.push_back(root);
  }
  uint64_t gen = WATCH_GEN.fetch_add(1) + 1;
  if (kept.empty()) return;
  auto running = std::make_shared<Running>(*this);
  try {
    std::thread([kept = std::move(kept), indexer, gen, timing, source = std::move(source), running]() mutable {
      {
        WatcherThread thread(std::move(kept), std::move(indexer), gen, timing, std::move(source));
        thread.run();
      }
      running.reset();
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "[watcher] failed: %s\n", e.what());
  }
}

bool Watchers::stop(std::chrono::milliseconds wait_limit) {
  WATCH_GEN.fetch_add(1);
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, wait_limit, [this] { return running_ == 0; });
}

size_t running_watchers() { return Watchers::process().running(); }

void spawn_watchers(const std::vector<fs::path>& roots, const indexer::worker::IndexerPtr& indexer,
                    const WatchTiming& timing, EventSource source) {
  Watchers::process().start(roots, indexer, timing, std::move(source));
}

void flush_pending(PendingMap& pending, indexer::worker::IndexerHandle& indexer, const WatchTiming& timing) {
  PendingMap taken;
  taken.swap(pending);
  bool folder_seen = false;
  for (auto& [path, rec] : taken) {
    if (indexer::processed::should_skip_path(path)) continue;
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    const bool exists = !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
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
      if (!sec && size > 0) {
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
  if (folder_seen) indexer.prune_missing_files();
}

}  // namespace watcher

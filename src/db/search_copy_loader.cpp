#include "db/database.h"
#include "db/embedding_matrix.h"
#include "db/read_ahead_vfs.h"
#include "db/statement.h"

#include <sqlite3.h>

#include <memory>
#include <system_error>

namespace db {

void Database::load_search_copy_in_background() {
  std::lock_guard<std::mutex> guard(loading_mutex_);
  if (file_.empty() || loading_ || loader_.joinable()) return;
  loading_ = true;
  try {
  const auto lock_wait = search_lock_wait_;
  loader_ = std::jthread([this, lock_wait](std::stop_token stop) {
    // Which files lie under the roots is found during the load too: the first search need not ask.
    const auto roots = indexed_roots();
    sqlite3* side = nullptr;
    // It reads the whole chunks table once: in large runs of the file rather than page by page.
    if (sqlite3_open_v2(file_.c_str(), &side, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, detail::read_ahead_vfs()) == SQLITE_OK &&
        sqlite3_busy_timeout(side, 5000) == SQLITE_OK) {
      auto loaded = std::make_unique<detail::EmbeddingMatrix>(vectors_);
      loaded->set_stop(stop);
      loaded->set_lock_wait(lock_wait);
      if (auto stamp = detail::change_stamp(side)) {
        detail::MatrixRead read;
        // A failure leaves it to the first search.
        if (loaded->begin_read(side, *stamp, read)) {
          loaded->prefault();
          (void)loaded->check_roots(roots);
        }
      }
      if (loaded->has_copy()) {
        Lock lock(*this);
        if (!lock.poisoned() && !matrix_->has_copy()) matrix_->adopt(*loaded);
      }
    }
    sqlite3_close_v2(side);
    {
      std::lock_guard<std::mutex> done(loading_mutex_);
      loading_ = false;
    }
    loading_done_.notify_all();
  });
  } catch (const std::system_error&) {
    loading_ = false;  // no thread to spare: the first search loads the copy itself
  }
}

void Database::wait_for_search_copy(std::chrono::milliseconds at_most) {
  std::unique_lock<std::mutex> guard(loading_mutex_);
  loading_done_.wait_for(guard, at_most, [this] { return !loading_; });
}

void Database::set_search_lock_wait(std::chrono::milliseconds wait) {
  {
    std::lock_guard<std::mutex> guard(loading_mutex_);
    search_lock_wait_ = wait;
  }
  Lock lock(*this);
  matrix_->set_lock_wait(wait);
}

}  // namespace db

#include "cloud/sync.h"

#include <mutex>

namespace cloud::sync {

CloudSync::CloudSync(std::string device_id, auth::supabase::SessionStorePtr session, db::DatabasePtr db)
    : device_id_(std::move(device_id)), session_(std::move(session)), db_(std::move(db)) {}

db::DatabasePtr CloudSync::db() const {
  std::shared_lock lock(db_lock_);
  return db_;
}

void CloudSync::set_db(db::DatabasePtr db) {
  std::unique_lock lock(db_lock_);
  db_ = std::move(db);
}

}  // namespace cloud::sync

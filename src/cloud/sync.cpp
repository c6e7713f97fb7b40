#include "cloud/sync.h"

#include <mutex>

namespace cloud::sync {

CloudSync::CloudSync(std::string device_id, auth::supabase::SessionStorePtr session, db::DatabasePtr db)
    : device_id_(std::move(device_id)), session_(std::move(session)), db_(std::move(db)) {}

db::DatabasePtr CloudSync::db() const { return db_.get(); }

void CloudSync::set_db(db::DatabasePtr db) { db_.set(std::move(db)); }

}  // namespace cloud::sync

// cloud::sync: the object behind cloud backup and pull: device id, session, the database it syncs, cancel flag.
// Backup and pull themselves come later; the object already follows the active account.
#pragma once

#include "auth/supabase.h"
#include "db/database.h"
#include "util/shared_value.h"

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>

namespace cloud::sync {

class CloudSync {
 public:
  CloudSync(std::string device_id, auth::supabase::SessionStorePtr session, db::DatabasePtr db);

  const std::string& device_id() const { return device_id_; }
  const auth::supabase::SessionStorePtr& session() const { return session_; }
  db::DatabasePtr db() const;
  void set_db(db::DatabasePtr db);
  // Asks a running backup or pull to stop at its next step.
  void cancel() { cancel_.store(true); }
  std::atomic<bool>& cancel_flag() { return cancel_; }

 private:
  std::string device_id_;
  auth::supabase::SessionStorePtr session_;
  util::SharedValue<db::DatabasePtr> db_;
  std::atomic<bool> cancel_{false};
};

using CloudSyncPtr = std::shared_ptr<CloudSync>;

}  // namespace cloud::sync

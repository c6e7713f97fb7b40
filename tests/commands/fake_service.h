// Points a fixture's session store at a fake service (support/fake_server.h).
#pragma once

#include "support/app_fixture.h"
#include "support/text_embedder.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

#include <memory>
#include <optional>
#include <string>

namespace testsupport {

// The session store fixes its service address when it is made, so the state (and the cloud-sync object that
// holds the store) is rebuilt around a new one.
inline void use_service(AppFixture& fx, const std::string& base,
                        auth::supabase::RefreshLimits limits = auth::supabase::default_refresh_limits()) {
  ScopedEnv api("LIRVEX_API_URL", base.c_str());
  auto& s = fx.state();
  auto session = auth::supabase::SessionStore::create(s.meta_db, fx.credentials, limits);
  auto cloud = std::make_shared<cloud::sync::CloudSync>(s.device_id, session, s.workspace);
  fx.app.state = std::make_shared<commands::AppState>(s.meta_db, s.workspace, session, s.indexer, cloud, s.device_id,
                                                     s.media_tools, testsupport::db_options());
}

}  // namespace testsupport

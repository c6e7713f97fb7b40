// Calls a command through the dispatcher the way the page does and waits for its one answer.
#pragma once

#include "app/dispatcher.h"
#include "auth/supabase.h"
#include "db/vault_file.h"
#include "support/app_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace testsupport {

// "ok:<json>" or "err:<message>".
inline std::string call(AppFixture& fx, const std::string& name, const std::string& args = "{}") {
  app::Dispatcher dispatcher(fx.app);
  std::mutex mutex;
  std::condition_variable done;
  std::vector<util::Result<std::string>> answers;
  bool accepted = dispatcher.dispatch(name, util::Json::parse(args), [&](util::Result<std::string> a) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(a));
    done.notify_all();
  });
  if (!accepted) return "not accepted";
  std::unique_lock lock(mutex);
  done.wait_for(lock, std::chrono::seconds(30), [&] { return !answers.empty(); });
  lock.unlock();
  fx.app.runtime->drain();
  lock.lock();
  EXPECT_EQ(answers.size(), 1u) << name;
  if (answers.empty()) return "no answer";
  return answers[0].ok() ? "ok:" + answers[0].value() : "err:" + answers[0].error();
}

// Signs `user_id` in (a session with an access token valid for an hour) and makes its database the active one.
inline void sign_in(AppFixture& fx, const std::string& user_id) {
  auth::supabase::Session s;
  s.access_token = "token-" + user_id;
  s.refresh_token = "refresh";
  s.email = user_id + "@example.com";
  s.expires_at = auth::supabase::now_seconds() + 3600;
  s.user_id = user_id;
  EXPECT_TRUE(fx.state().session->set_session(s).ok());
  fx.activate(user_id);
}

// A file row as the indexer would leave it.
inline db::VaultFile row(const std::string& id, const std::filesystem::path& path) {
  db::VaultFile f;
  f.id = id;
  f.path = path.string();
  f.name = path.filename().string();
  f.size_bytes = 1;
  f.status = db::FileStatus::Indexed;
  f.updated_at = f.created_at = 1700000000;
  return f;
}

inline std::string quoted(const std::string& text) { return util::json_quote(text); }

}  // namespace testsupport

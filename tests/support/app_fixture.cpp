/*
 * Fakes for the platform services, and a fixture that wires them into an application for tests.
 * The fakes record what the application asks of them and reply with answers queued, or failures
 * set, beforehand; each guards its records with a mutex, so background threads may call it while a
 * test looks on. AppFixture opens a meta database under a temporary home, builds the session,
 * indexer, workspace and cloud parts on it, and hands the fakes to the app. Teardown drains the
 * runtime before it stops the watchers.
 */
#include "support/app_fixture.h"
#include "support/text_embedder.h"

#include "account/home.h"
#include "account/workspace.h"

#include <gtest/gtest.h>

namespace testsupport {

util::Status FakeOpener::record(std::string call) {
  std::lock_guard lock(mutex_);
  const bool fails = failure_ && (failing_kind_.empty() || call.rfind(failing_kind_ + ":", 0) == 0);
  calls_.push_back(std::move(call));
  if (fails) return util::err(*failure_);
  return {};
}

util::Status FakeOpener::open_url(const std::string& url) { return record("url:" + url); }
util::Status FakeOpener::open_path(const std::filesystem::path& path) { return record("path:" + path.string()); }
util::Status FakeOpener::reveal(const std::filesystem::path& path) { return record("reveal:" + path.string()); }

// Returns a copy made under the lock, so a test can go through it while other threads go on
// recording.
std::vector<std::string> FakeOpener::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Passing nullopt as the message ends the failures.
void FakeOpener::fail_with(std::optional<std::string> message, std::string only_kind) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
  failing_kind_ = std::move(only_kind);
}

std::optional<std::filesystem::path> FakeDialogs::pick_folder(const std::string& title,
                                                              const std::filesystem::path& start) {
  // Runs before the lock is taken, so the hook can call this fake's other methods, or block as an
  // open dialog would, without holding the mutex.
  if (while_picking) while_picking();
  std::lock_guard lock(mutex_);
  titles_.push_back(title);
  starts_.push_back(start);
  // An empty entry keeps filters_ in step with titles_, so the same index means the same dialog in
  // both. starts_ grows only here: after one file dialog and one folder dialog there are two
  // titles, two filter entries and one start.
  filters_.emplace_back();
  // With no answer queued the dialog acts as if cancelled. A queued nullopt does the same but uses
  // up its turn, so a test can cancel first and pick a folder next.
  if (folders_.empty()) return std::nullopt;
  auto answer = folders_.front();
  folders_.pop_front();
  return answer;
}

std::vector<std::filesystem::path> FakeDialogs::pick_files(const std::string& title,
                                                           const std::vector<platform::FileFilter>& filters) {
  std::lock_guard lock(mutex_);
  titles_.push_back(title);
  filters_.push_back(filters);
  if (files_.empty()) return {};
  auto answer = files_.front();
  files_.pop_front();
  return answer;
}

void FakeDialogs::answer_folder(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(mutex_);
  folders_.push_back(std::move(folder));
}

void FakeDialogs::answer_files(std::vector<std::filesystem::path> files) {
  std::lock_guard lock(mutex_);
  files_.push_back(std::move(files));
}

void FakeDialogs::answer_confirm(bool yes) {
  std::lock_guard lock(mutex_);
  confirms_.push_back(yes);
}

bool FakeDialogs::confirm(const std::string& title, const std::string& message) {
  std::lock_guard lock(mutex_);
  questions_.push_back(title + ": " + message);
  // Without a queued answer the reply is no, so a test has to ask for a yes; the question is
  // recorded either way.
  if (confirms_.empty()) return false;
  bool yes = confirms_.front();
  confirms_.pop_front();
  return yes;
}

std::vector<std::string> FakeDialogs::questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

util::Result<std::optional<std::string>> FakeCredentialStore::get(const std::string& service,
                                                                  const std::string& account) {
  std::lock_guard lock(mutex_);
  if (failure_) return util::err(*failure_);
  auto it = items_.find({service, account});
  // An absent secret is a success with an empty optional; an error comes back only while a failure
  // is set.
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

util::Status FakeCredentialStore::set(const std::string& service, const std::string& account,
                                      const std::string& secret) {
  std::lock_guard lock(mutex_);
  if (failure_) return util::err(*failure_);
  items_[{service, account}] = secret;
  return {};
}

util::Status FakeCredentialStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  if (failure_) return util::err(*failure_);
  // Erasing a missing key does nothing, so removing twice succeeds, as the real store's test also
  // expects.
  items_.erase({service, account});
  return {};
}

void FakeCredentialStore::fail_with(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

// Reads the items directly and ignores a set failure, so a test can check what is stored even
// while get() is failing. A session kept under another service or account name would read as
// absent.
std::optional<std::string> FakeCredentialStore::session_secret() const {
  std::lock_guard lock(mutex_);
  auto it = items_.find({"app.lirvex.Lirvex", "session"});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeDialogs::titles() const {
  std::lock_guard lock(mutex_);
  return titles_;
}

std::vector<std::filesystem::path> FakeDialogs::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

std::vector<std::vector<platform::FileFilter>> FakeDialogs::filters() const {
  std::lock_guard lock(mutex_);
  return filters_;
}

void FakeEvents::emit(const std::string& event, const std::string& payload_json) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(event, payload_json);
}

std::vector<std::pair<std::string, std::string>> FakeEvents::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void FakeWindow::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> FakeWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// HOME and the API address are replaced in the initialisers, before the body creates folders,
// opens the database or builds parts that may read them. The loopback address keeps API calls on
// this machine.
AppFixture::AppFixture(indexer::media::tools::SettingsPtr media_tools)
    : home_env_("HOME", home_.path().c_str()), api_env_("LIRVEX_API_URL", "http://127.0.0.1:9") {
  std::filesystem::create_directories(account::lirvex_home());
  auto meta = db::Database::open(account::meta_db_path(), testsupport::db_options());
  // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed open throws; going on
  // would call value() on an error.
  if (!meta.ok()) throw std::runtime_error("open meta db: " + meta.error());
  auto session = auth::supabase::SessionStore::create(meta.value(), credentials);
  auto indexer =
      std::make_shared<indexer::worker::IndexerHandle>(meta.value(), media_tools, testsupport::embedder());
  auto workspace = std::make_shared<account::Workspace>(std::nullopt, meta.value(), std::nullopt);
  auto cloud = std::make_shared<cloud::sync::CloudSync>("00000000-0000-4000-8000-000000000000", session, workspace);
  app.state = std::make_shared<commands::AppState>(meta.value(), workspace, session, indexer, cloud,
                                                   "00000000-0000-4000-8000-000000000000", media_tools, testsupport::db_options());
  app.runtime = std::make_shared<runtime::Runtime>();
  // The app gets the fixture's own fakes, so a test can queue answers and read the records through
  // the fixture.
  app.opener = opener;
  app.dialogs = dialogs;
  app.events = events;
  app.main_window = window;
}

AppFixture::~AppFixture() {
  // The drain comes first, while the state that queued work may use is still there. A test may
  // have reset app.state, hence the check below, but the runtime must still be set.
  app.runtime->drain();
  if (app.state) app.state->watchers.stop();
}

void AppFixture::activate(const std::string& user_id) {
  auto status = app.state->activate_user_workspace(user_id);
  // A failed ASSERT leaves only this function; the calling test goes on unless it checks for a
  // fatal failure itself.
  ASSERT_TRUE(status.ok()) << status.error();
}

void AppFixture::cache_vault_root(std::optional<std::string> root) {
  auto& workspace = *state().workspace;
  auto held = workspace.hold(workspace.view().generation);
  // The hold is asked for the generation just read and can come back empty, so it is checked
  // before being dereferenced.
  ASSERT_TRUE(held.has_value());
  held->set_vault_root(std::move(root));
}

}  // namespace testsupport

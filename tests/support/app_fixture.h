// A window-less application for command tests: a temporary HOME with its meta database, the shared state
// (indexer without its worker thread), a runtime, and recording fakes of the desktop services.
// The service base address points at a closed port on 127.0.0.1, so no test reaches the network.
#pragma once

#include "commands/app_handle.h"
#include "platform/credential_store.h"
#include "support/temp_dir.h"

#include <deque>
#include <functional>
#include <map>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class FakeOpener : public platform::Opener {
 public:
  util::Status open_url(const std::string& url) override;
  util::Status open_path(const std::filesystem::path& path) override;
  util::Status reveal(const std::filesystem::path& path) override;
  // "url:...", "path:...", "reveal:..." in call order.
  std::vector<std::string> calls() const;
  // Fails every call, or only those of one kind ("url", "path", "reveal"), with `message`.
  void fail_with(std::optional<std::string> message, std::string only_kind = "");

 private:
  util::Status record(std::string call);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<std::string> failure_;
  std::string failing_kind_;
};

// Answers pickers from queued answers (an empty queue answers "cancelled").
class FakeDialogs : public platform::Dialogs {
 public:
  std::optional<std::filesystem::path> pick_folder(const std::string& title,
                                                   const std::filesystem::path& start) override;
  std::vector<std::filesystem::path> pick_files(const std::string& title,
                                                const std::vector<platform::FileFilter>& filters) override;
  void answer_folder(std::optional<std::filesystem::path> folder);
  void answer_files(std::vector<std::filesystem::path> files);
  // Answers to confirm(), in order; an empty queue answers no.
  void answer_confirm(bool yes);
  bool confirm(const std::string& title, const std::string& message) override;
  std::vector<std::string> questions() const;
  std::vector<std::string> titles() const;
  // Where each folder picker opened.
  std::vector<std::filesystem::path> starts() const;
  std::vector<std::vector<platform::FileFilter>> filters() const;
  // Runs while a folder picker is open, before it answers (what the user does meanwhile).
  std::function<void()> while_picking;

 private:
  mutable std::mutex mutex_;
  std::deque<std::optional<std::filesystem::path>> folders_;
  std::vector<std::filesystem::path> starts_;
  std::deque<std::vector<std::filesystem::path>> files_;
  std::vector<std::string> titles_;
  std::vector<std::vector<platform::FileFilter>> filters_;
  std::deque<bool> confirms_;
  std::vector<std::string> questions_;
};

// An in-memory credential store; `fail_with` makes every call fail as an unreachable store would.
class FakeCredentialStore : public platform::CredentialStore {
 public:
  util::Result<std::optional<std::string>> get(const std::string& service, const std::string& account) override;
  util::Status set(const std::string& service, const std::string& account, const std::string& secret) override;
  util::Status remove(const std::string& service, const std::string& account) override;
  void fail_with(std::optional<std::string> message);
  // The secret of the session item, if any.
  std::optional<std::string> session_secret() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<std::string> failure_;
};

class FakeEvents : public platform::EventSink {
 public:
  void emit(const std::string& event, const std::string& payload_json) override;
  std::vector<std::pair<std::string, std::string>> events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class FakeWindow : public platform::Window {
 public:
  void show() override { record("show"); }
  void unminimize() override { record("unminimize"); }
  void set_focus() override { record("focus"); }
  std::vector<std::string> calls() const;

 private:
  void record(std::string call);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class AppFixture {
 public:
  // `media_tools`: how the state finds and runs helper programs (the real places unless a test has its own).
  explicit AppFixture(indexer::media::tools::SettingsPtr media_tools =
                          std::make_shared<const indexer::media::tools::Settings>());
  ~AppFixture();

  const std::filesystem::path& home() const { return home_.path(); }
  commands::AppState& state() { return *app.state; }
  // Makes `user_id` the active account as sign-in would (its database, watchers); fails the test on error.
  void activate(const std::string& user_id);
  // Caches `root` as the active workspace's vault folder, as the folder choice does while it holds the workspace.
  void cache_vault_root(std::optional<std::string> root);

  commands::AppHandle app;
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::shared_ptr<FakeCredentialStore> credentials = std::make_shared<FakeCredentialStore>();

 private:
  TempDir home_;
  ScopedEnv home_env_;
  ScopedEnv api_env_;  // service calls go to a closed local port unless a test starts a fake service
};

}  // namespace testsupport

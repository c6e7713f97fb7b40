// A signed-in application with a vault, a fake service on 127.0.0.1 and a fake storage host on 127.0.0.2, for
// the cloud backup and pull commands. Every answer of the fakes can be changed between runs.
#pragma once

#include "commands/command_call.h"
#include "commands/fake_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

inline constexpr const char* kCloudToken = "token-cloud-secret";
inline constexpr const char* kSignature = "sig=SIGNED-SECRET";

struct CloudWorld {
  // What the push answers: status and body for the manifest (as JSON) of call number n (from 1).
  using PushAnswer = std::function<std::pair<int, std::string>(const util::Json& manifest, int n)>;

  explicit CloudWorld(auth::supabase::RefreshLimits limits = auth::supabase::default_refresh_limits()) {
    use_service(fx, service.base(), limits);
    auth::supabase::Session s;
    s.access_token = kCloudToken;
    s.refresh_token = "refresh";
    s.expires_at = auth::supabase::now_seconds() + 3600;
    s.user_id = "user-1";
    EXPECT_TRUE(fx.state().session->set_session(s).ok());
    fx.activate("user-1");
    vault = fx.home() / "vault";
    std::filesystem::create_directories(vault);
    EXPECT_TRUE(fx.state().db()->set_setting("vault_root", vault.string()).ok());
    fx.cache_vault_root(vault.string());
    routes();
  }

  // Accepts every text sent.
  static std::pair<int, std::string> ingest_all(const util::Json& manifest, int) {
    util::Json ids = util::Json::array();
    for (const auto& f : manifest["files"]) {
      if (!f["content"].is_null()) ids.push_back(f["local_id"]);
    }
    return {200, util::json_dump(util::Json{{"ingested", ids.size()}, {"skipped", 0}, {"ingested_ids", ids}})};
  }

  void routes() {
    service.server().Post("/api/desktop/device", [this](const httplib::Request& req, httplib::Response& res) {
      service.record(req);
      if (on_device) on_device();
      res.status = device_status;
    });
    service.server().Post("/api/desktop/sync/push", [this](const httplib::Request& req, httplib::Response& res) {
      service.record(req);
      if (!push_redirect.empty()) return res.set_redirect(push_redirect, 307);
      util::Json manifest = util::Json::parse(req.body);
      pushes.push_back(manifest);
      auto [status, body] = push_answer(manifest, static_cast<int>(pushes.size()));
      res.status = status;
      res.set_content(body, "application/json");
    });
    service.server().Post("/api/desktop/sync/blob", [this](const httplib::Request& req, httplib::Response& res) {
      service.record(req);
      if (on_blob_start) on_blob_start();
      util::Json start = util::Json::parse(req.body);
      std::string id = start["local_id"];
      const std::string base = upload_base.empty() ? storage.base() : upload_base;
      res.set_content(util::json_dump(util::Json{{"upload_url", base + "/put/" + id + "?" + kSignature},
                                                 {"storage_path", "user-1/" + id}}),
                      "application/json");
    });
    service.server().Post("/api/desktop/sync/blob/complete",
                          [this](const httplib::Request& req, httplib::Response&) { service.record(req); });
    storage.server().Put(R"(/put/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      storage.record(req);
      if (on_put) on_put();
      if (!put_redirect.empty()) return res.set_redirect(put_redirect, 307);
      res.status = put_status;
      if (res.status / 100 == 2) stored.insert(req.matches[1]);
    });
    service.server().Get("/api/desktop/sync/pull", [this](const httplib::Request& req, httplib::Response& res) {
      service.record(req);
      sinces.push_back(req.has_param("since") ? req.get_param_value("since") : "(none)");
      if (on_pull) on_pull();
      res.status = pull_status;
      if (pull_body) return pull_body(res);
      res.set_content(pull_answer, "application/json");
    });
    storage.server().Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      storage.record(req);
      const std::string name = req.matches[1];
      if (on_download) on_download();
      if (download_status != 200) {
        res.status = download_status;
        return;
      }
      if (stream_bytes > 0) {
        // Sent in pieces without an announced length, counted as they go.
        res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
          if (offset >= stream_bytes) {
            sink.done();
            return true;
          }
          const std::string piece(std::min<size_t>(1 << 20, stream_bytes - offset), 's');
          streamed += piece.size();
          return sink.write(piece.data(), piece.size());
        });
        return;
      }
      if (dropping.count(name)) {
        // Promises twice what it sends, then the connection goes.
        res.set_content_provider(download_bytes.size() * 2, "application/octet-stream",
                                 [this](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset >= download_bytes.size()) return false;
                                   sink.write(download_bytes.data(), download_bytes.size());
                                   return true;
                                 });
        return;
      }
      res.set_content(download_bytes, "application/octet-stream");
    });
  }

  // A file in the vault with its row and one chunk of `text`, as the indexer leaves it.
  std::filesystem::path add_file(const std::string& id, const std::string& name, const std::string& text,
                                 const std::string& status = "indexed", int64_t created_at = 1700000000) {
    auto path = vault / name;
    std::filesystem::create_directories(path.parent_path());
    write_file(path, text);
    add_row(id, path, text, status, created_at);
    return path;
  }
  void add_row(const std::string& id, const std::filesystem::path& path, const std::string& text,
               const std::string& status = "indexed", int64_t created_at = 1700000000) {
    db::VaultFile f = row(id, path);
    f.status = db::file_status_from_text(status).value();
    f.size_bytes = static_cast<int64_t>(text.size());
    f.created_at = f.updated_at = created_at;
    auto db = fx.state().db();
    ASSERT_TRUE(db->upsert_file(f).ok());
    ASSERT_TRUE(db->replace_chunks(id, {db::ChunkRow{text, 0, std::nullopt, ""}}).ok());
  }

  std::string setting(const std::string& key) {
    auto v = fx.state().db()->get_setting(key);
    return v.ok() && v.value() ? *v.value() : "(none)";
  }

  // The ids whose text a push carried.
  static std::vector<std::string> texts_of(const util::Json& manifest) {
    std::vector<std::string> ids;
    for (const auto& f : manifest["files"]) {
      if (!f["content"].is_null()) ids.push_back(f["local_id"]);
    }
    return ids;
  }

  // "phase current/total" of every progress event, in order.
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : fx.events->events()) {
      if (name != "cloud-sync-progress") continue;
      auto j = util::Json::parse(payload);
      out.push_back(j["phase"].get<std::string>() + " " + std::to_string(j["current"].get<uint32_t>()) + "/" +
                    std::to_string(j["total"].get<uint32_t>()));
    }
    return out;
  }

  // Starts collecting requests and events afresh.
  void clear() {
    pushes.clear();
    sinces.clear();
    stored.clear();
    fx.events = std::make_shared<FakeEvents>();
    fx.app.events = fx.events;
  }

  AppFixture fx;
  FakeServer service;
  FakeServer storage{"127.0.0.2"};
  std::filesystem::path vault;

  int device_status = 200;
  int put_status = 200;
  int pull_status = 200;
  int download_status = 200;
  std::string pull_answer = R"({"documents":[],"cursor":"c0"})";
  std::string download_bytes = "original bytes";
  size_t stream_bytes = 0;  // when set, downloads stream this many bytes instead
  std::atomic<size_t> streamed{0};
  std::set<std::string> dropping;  // download names that break off
  PushAnswer push_answer = ingest_all;
  std::string push_redirect, put_redirect;  // when set, that request is answered 307 to this address
  std::string upload_base;                  // handed out for uploads instead of the storage host
  std::function<void()> on_device, on_blob_start, on_put, on_pull, on_download;
  std::function<void(httplib::Response&)> pull_body;  // when set, it answers the pull instead of pull_answer

  std::vector<util::Json> pushes;
  std::vector<std::string> sinces;
  std::set<std::string> stored;  // ids whose original the storage host took
};

}  // namespace testsupport

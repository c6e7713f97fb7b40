#include "commands/files.h"

#include "commands/file_rename.h"
#include "indexer/notes/processed.h"
#include "util/system_error.h"
#include "util/http.h"
#include "util/json.h"
#include "util/log.h"

namespace commands {
namespace {

namespace fs = std::filesystem;

// True when the note's own header names `original`: only then is the archived file this note's, and not
// another document's that merely shares its stem.
bool note_names(const fs::path& note, const fs::path& original) {
  const auto header = indexer::processed::read_note_header(note);
  return header && header->source_name == original.filename().native();
}

// The archived original that is this note's own, found while the note can still be read.
std::optional<fs::path> own_original(const fs::path& note) {
  auto original = indexer::processed::find_own_original_for_md(note);
  if (!original || !note_names(note, *original)) return std::nullopt;
  return original;
}

void remove_original(const fs::path& original) {
  std::error_code ec;
  fs::remove(original, ec);
  fs::remove(indexer::processed::captions_sidecar_path(original), ec);  // archived with it, deleted with it
}

// Asks the service to drop its copy of the document; the deletion here stands whatever it answers.
void request_cloud_delete(AppState& state, const std::string& file_id) {
  auto token = state.session->ensure_access_token();
  if (!token.ok()) return;
  util::OrderedJson body = util::OrderedJson::object();
  body["document_id"] = file_id;
  body["keep_cloud"] = true;
  util::http::ServiceClient client(state.session->api_base());
  util::log::write_if_failed("cloud", "could not ask the service to drop " + file_id,
                             client.post_json("/api/desktop/sync/delete", util::json_dump(body), token.value()));
}

}  // namespace

util::Result<db::FileListJson> list_files(AppHandle& app) {
  if (!app.state->session->user_id()) return db::FileListJson{};
  return app.state->db()->list_files_json();
}

util::Result<indexer::worker::IndexerStatus> get_indexer_status(AppHandle& app) {
  return app.state->indexer->status();
}

util::Result<uint64_t> reindex_errors(AppHandle& app) {
  auto count = app.state->indexer->reindex_errors();
  if (!count.ok()) return std::move(count).take_error();
  return static_cast<uint64_t>(count.value());
}

util::Result<std::nullptr_t> reindex_file(AppHandle& app, std::string file_id) {
  if (auto st = app.state->indexer->reindex_by_id(file_id); !st.ok()) return std::move(st).take_error();
  return nullptr;
}

util::Result<std::nullptr_t> reveal_vault_file(AppHandle& app, std::string file_id) {
  if (!app.state->session->user_id()) return util::err("Sign in first");
  auto row = app.state->db()->get_file(file_id);
  if (!row.ok()) return std::move(row).take_error();
  if (!row.value()) return util::err("File not found");
  const fs::path path(row.value()->path);
  std::error_code ec;
  if (!fs::exists(path, ec)) return util::err("This file is missing from the vault folder.");
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return util::err(ec.message());
  if (auto st = app.opener->reveal(canonical); !st.ok()) return std::move(st).take_error();
  return nullptr;
}

util::Result<db::VaultFile> rename_vault_file(AppHandle& app, std::string file_id, std::string new_name) {
  if (!app.state->session->user_id()) return util::err("Sign in first");
  return rename_file(*app.state->db(), file_id, new_name);
}

util::Result<std::nullptr_t> delete_file(AppHandle& app, std::string file_id, bool keep_cloud) {
  if (keep_cloud) request_cloud_delete(*app.state, file_id);
  auto db = app.state->db();
  if (!keep_cloud) {
    // The file goes first: one that stays on disk keeps its row, or it would come back at the next start
    // with the user told it was gone.
    auto row = db->get_file(file_id);
    if (!row.ok()) return std::move(row).take_error();
    if (row.value()) {
      const fs::path path((*row.value()).path);
      const std::optional<fs::path> original = own_original(path);
      std::error_code ec;
      if (!fs::remove(path, ec) && ec) {
        return util::err("Could not delete " + (*row.value()).name + " (" + ec.message() + "); it is still in the vault.",
                         util::error_code_kind(ec));
      }
      if (original) remove_original(*original);
    }
  }
  auto removed = db->delete_file(file_id);
  if (!removed.ok()) return std::move(removed).take_error();
  return nullptr;
}

}  // namespace commands

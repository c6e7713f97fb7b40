/*
 * Lets the user choose the vault folder and the extra watch folders, and keeps database, index and
 * watcher in step with the choice. Both pickers note the workspace before the dialog opens and
 * hold it by its generation afterwards, so an answer that arrives after an account change is
 * refused. A change is stored in the database first, because pruning and the restarted watcher
 * both work from the stored roots. Edits to the watch list also share one mutex.
 */
#include "commands/vault.h"

#include "account/home.h"
#include "account/workspace.h"
#include "commands/add_files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/path_parts.h"
#include "util/path_text.h"
#include "util/percent.h"
#include "util/unicode_text.h"
#include "watcher/watcher.h"

#include <cctype>
#include <mutex>

namespace commands {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOwnDataFolder = "That folder holds Lirvex's own data. Choose another folder.";

// Watch-folder changes read the stored list, change it and store it whole; two pickers answered at
// the same moment would otherwise lose one of the changes.
std::mutex g_watch_roots_mutex;

// Resolves symbolic links and "..", which needs the folder to exist; a missing or unreadable one
// gives no value instead of an exception.
std::optional<std::string> canonical_text(const std::string& text) {
  std::error_code ec;
  fs::path c = fs::canonical(fs::path(text), ec);
  if (ec) return std::nullopt;
  return c.native();
}

// "/data/v//" becomes "/data/v", and "/" becomes empty text, so the result is for comparing and
// not for use as a path.
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::optional<std::string> percent_decode_path(std::string_view text) {
  std::string out = util::percent_decode(text);
  // "%00" decodes to a zero byte, where system calls would end the path early and so reach a
  // different folder than the text shows.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// A scheme is a letter followed by letters, digits, "+", "-" or "." up to the first colon.
// "file:/x" has one; "my notes:x" does not, because of the space.
bool has_url_scheme(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

// The running watcher is replaced by one over the database's current indexed roots, once its last flush
// is done (as a workspace switch waits), so two watchers never queue side by side. Called while the
// workspace of `db` is held, so the new watcher is that workspace's.
void restart_watchers(AppHandle& app, const db::DatabasePtr& db) {
  // The roots are read at this moment, so callers must store their change before calling.
  app.state->start_watchers(db->indexed_roots());
}

}  // namespace

std::string to_json(const VaultPickResult& r) {
  util::OrderedJson j = util::OrderedJson::object();
  j["path"] = r.path;
  j["shared_with_other_accounts"] = r.shared_with_other_accounts;
  return util::json_dump(j);
}

bool roots_equal(const std::string& a, const std::string& b) {
  if (util::path_components(a) == util::path_components(b)) return true;
  auto ca = canonical_text(a);
  auto cb = canonical_text(b);
  // When both folders resolve, this answer is final: a link and its target count as the same
  // folder.
  if (ca && cb) return util::path_components(*ca) == util::path_components(*cb);
  // Reached when at least one folder cannot be resolved, for instance after it was deleted. Only
  // the text is compared then, so a link to the same place is no longer recognised.
  return without_trailing_slashes(a) == without_trailing_slashes(b);
}

bool path_under_any(const fs::path& path, const std::vector<fs::path>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return util::is_under(path, root); });
}

fs::path path_from_dialog(const std::string& answer) {
  // Text starting with "/" is a plain path even if it holds a colon or "%20", and is not decoded.
  // Names without a scheme are also taken literally.
  if (answer.empty() || answer[0] == '/' || !has_url_scheme(answer)) return fs::path(answer);
  const size_t colon = answer.find(':');
  if (util::to_lower(answer.substr(0, colon)) != "file") return fs::path(answer);
  std::string_view rest = std::string_view(answer).substr(colon + 1);
  // Query and fragment are cut before decoding. A "?" or "#" that belongs to a folder name arrives
  // as "%3F" or "%23" and must survive until then.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string host;
  // For "//localhost/tmp/a%20b" the host is "localhost" and the rest "/tmp/a%20b", which decodes
  // to "/tmp/a b". With three slashes the host is empty, which also means this computer.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // A folder on another host has no local path, so the answer is returned undecoded, as for other
  // schemes.
  if (!host.empty() && util::to_lower(host) != "localhost") return fs::path(answer);
  if (rest.empty() || rest[0] != '/') return fs::path(answer);
  auto decoded = percent_decode_path(rest);
  if (!decoded) return fs::path(answer);
  return fs::path(*decoded);
}

bool vault_used_by_other_accounts(const std::optional<std::string>& user_id, const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(account::lirvex_home() / "users", ec);
  if (ec) return false;
  // User folders are compared by directory name, as user_dir forms it. Without a user id no folder
  // is skipped.
  const std::string own = user_id ? account::user_dir(*user_id).filename().native() : std::string();
  const std::string folder_text = util::path_to_text(folder);
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (user_id && it->path().filename().native() == own) continue;
    fs::path db_path = it->path() / "lirvex.db";
    std::error_code sec;
    if (!fs::is_regular_file(db_path, sec)) continue;
    auto other = db::Database::open(db_path);
    // A database that cannot be opened is passed over, so false means that no other use was found,
    // not that none exists.
    if (!other.ok()) continue;
    auto root = other.value()->vault_root();
    if (root && roots_equal(*root, folder_text)) return true;
  }
  return false;
}

util::Result<std::string> require_vault(AppState& state) {
  if (auto root = state.vault_folder()) return *root;
  return util::err(kChooseVaultFirst);
}

util::Result<std::optional<VaultPickResult>> pick_vault_folder(AppHandle& app) {
  AppState& state = *app.state;
  // The choice is for the account signed in when the picker opened; a sign-in while it is open ends it.
  const account::WorkspaceView bound = state.workspace->view();
  if (!state.session->user_id()) return util::err("Sign in first", util::ErrorKind::session_ended);
  const std::optional<std::string> current = state.vault_folder();
  auto answer = app.dialogs->pick_folder("Choose vault folder", current ? fs::path(*current) : fs::path());
  // Closing the dialog is a success without a value, so callers must tell it apart from an error.
  if (!answer) return std::optional<VaultPickResult>();
  const fs::path path = path_from_dialog(answer->native());
  // The application's own databases and models never become part of a vault.
  if (account::is_inside_home(path)) return util::err(kOwnDataFolder, util::ErrorKind::invalid_input);
  const std::string text = util::path_to_text(path);

  // Fails if the workspace noted before the dialog is no longer the active one. The hold lasts
  // until the function returns and so covers the pruning, the queueing and the watcher restart.
  auto held = state.workspace->hold(bound.generation);
  if (!held) return account::workspace_changed();
  const db::DatabasePtr& db = bound.db;
  // Stored before the running state changes: if the database refuses, the old folder stays in
  // force in both.
  if (auto st = db->set_vault_root(text); !st.ok()) return std::move(st).take_error();
  held->set_vault_root(text);

  // Depends on the new root being stored already, since rows are judged against the current
  // indexed roots.
  auto old_rows = db->prune_files_outside_indexed_roots();
  auto missing_rows = db->prune_missing_files();
  // A failed prune counts as 0 rows and does not undo the choice.
  size_t old_count = old_rows.ok() ? old_rows.value() : 0;
  size_t missing_count = missing_rows.ok() ? missing_rows.value() : 0;
  if (old_count || missing_count) {
    util::log::write("vault", "removed " + std::to_string(old_count) + " old-path + " + std::to_string(missing_count) + " missing index rows");
  }

  remove_stale_copies(path);
  remove_abandoned_temporaries({path});

  // Sharing with another account is reported to the caller and does not block the choice.
  VaultPickResult result{text, vault_used_by_other_accounts(bound.user_id, path)};
  state.indexer->enqueue_dir(path);
  restart_watchers(app, db);
  return std::optional<VaultPickResult>(std::move(result));
}

util::Result<std::optional<std::string>> add_watch_folder(AppHandle& app) {
  AppState& state = *app.state;
  // For the workspace active when the picker opened; a sign-in while it is open ends it.
  const account::WorkspaceView bound = state.workspace->view();
  auto answer = app.dialogs->pick_folder("Choose folder to index in place (not copied)", {});
  if (!answer) return std::optional<std::string>();
  const fs::path path = path_from_dialog(answer->native());
  std::error_code ec;
  // With the error code, a missing or unreadable path gives false instead of throwing.
  if (!fs::is_directory(path, ec)) return util::err("Not a folder", util::ErrorKind::invalid_input);
  if (account::is_inside_home(path)) return util::err(kOwnDataFolder, util::ErrorKind::invalid_input);
  const std::string text = util::path_to_text(path);

  auto held = state.workspace->hold(bound.generation);
  if (!held) return account::workspace_changed();
  const db::DatabasePtr& db = bound.db;
  // Refuses folders inside the vault as well: with a vault at /data/v, /data/v/old gets the same
  // message. A parent such as /data passes.
  if (auto vault = bound.vault_folder(); vault && path_under_any(path, {fs::path(*vault)})) {
    return util::err("That folder is already your vault. Use Change folder instead.", util::ErrorKind::invalid_input);
  }
  {
    // Here and in remove_watch_folder the workspace is held before this mutex is taken. Keep that
    // order, since mixed orders could leave two commands waiting for each other.
    std::lock_guard lock(g_watch_roots_mutex);
    auto roots = db->watch_roots();
    for (const auto& root : roots) {
      // A folder already on the list is a success, and nothing is stored, queued or restarted.
      // Comparing with roots_equal also catches the same folder under another spelling.
      if (roots_equal(util::path_to_text(root), text)) return std::optional<std::string>(text);
    }
    roots.push_back(path);
    if (auto st = db->set_watch_roots(roots); !st.ok()) return std::move(st).take_error();
  }
  state.indexer->enqueue_dir(path);
  restart_watchers(app, db);
  return std::optional<std::string>(text);
}

util::Result<std::nullptr_t> remove_watch_folder(AppHandle& app, std::string path) {
  const account::WorkspaceView bound = app.state->workspace->view();
  // No dialog lies between the view and the hold, but the workspace can still change there, so the
  // hold is tested all the same.
  auto held = app.state->workspace->hold(bound.generation);
  if (!held) return account::workspace_changed();
  const db::DatabasePtr& db = bound.db;
  {
    std::lock_guard lock(g_watch_roots_mutex);
    std::vector<fs::path> kept;
    for (const auto& root : db->watch_roots()) {
      // Drops each entry that names the folder, whatever its spelling. If none does, the unchanged
      // list is stored again and the command still succeeds.
      if (!roots_equal(util::path_to_text(root), path)) kept.push_back(root);
    }
    if (auto st = db->set_watch_roots(kept); !st.ok()) return std::move(st).take_error();
  }
  // Must follow the stored list, or the removed folder would still count as indexed and keep its
  // rows. A failure is logged and not returned, because the folder is already off the list.
  util::log::write_if_failed("vault", "could not drop the rows of the folder", db->prune_files_outside_indexed_roots());
  restart_watchers(app, db);
  return nullptr;
}

util::Result<std::vector<std::string>> list_watch_folders(AppHandle& app) {
  std::vector<std::string> out;
  // Signed out gives an empty list instead of an error; get_vault_path likewise gives no value.
  if (!app.state->session->user_id()) return out;
  for (const auto& root : app.state->db()->watch_roots()) out.push_back(util::path_to_text(root));
  return out;
}

util::Result<std::optional<std::string>> get_vault_path(AppHandle& app) {
  AppState& state = *app.state;
  if (!state.session->user_id()) return std::optional<std::string>();
  return state.vault_folder();
}

}  // namespace commands

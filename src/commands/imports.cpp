#include "commands/imports.h"

#include "commands/web_links.h"
#include "imports/url_import.h"
#include "imports/youtube.h"
#include "imports/youtube_page.h"
#include "indexer/queue/worker.h"
#include "util/unicode_text.h"

#include <exception>

namespace commands {
namespace {

constexpr const char* kChooseVault = "Choose a vault folder first";

// The vault folder of the workspace active now, which the import is bound to.
util::Result<std::string> import_vault(const account::WorkspaceView& bound) {
  if (auto root = bound.vault_folder()) return *root;
  return util::err(kChooseVault);
}

// Runs one import; a failure that escapes it becomes the command's error text instead of ending the task.
template <typename Import>
auto guarded(Import import) -> decltype(import()) {
  try {
    return import();
  } catch (const std::exception& e) {
    return util::err(std::string("The import stopped unexpectedly: ") + e.what());
  } catch (...) {
    return util::err("The import stopped unexpectedly");
  }
}

}  // namespace

util::Result<std::string> import_youtube_url(AppHandle& app, std::string url) {
  // A sign-in during the download leaves the page in this vault, queued for this account's database only.
  const account::WorkspaceView bound = app.state->workspace->view();
  auto vault = import_vault(bound);
  if (!vault.ok()) return std::move(vault).take_error();
  const std::string trimmed(util::trim(url));
  auto result = guarded([&] {
    return imports::youtube::import_youtube_to_vault(*vault, trimmed, app.imports, *app.state->media_tools);
  });
  if (!result.ok()) return std::move(result).take_error();
  app.state->indexer->enqueue_path(result->path, bound.db);
  return result->message;
}

util::Result<std::string> import_web_url(AppHandle& app, std::string url) {
  // A sign-in during the download leaves the page in this vault, queued for this account's database only.
  const account::WorkspaceView bound = app.state->workspace->view();
  auto vault = import_vault(bound);
  if (!vault.ok()) return std::move(vault).take_error();
  const std::string trimmed(util::trim(url));
  if (imports::youtube::extract_video_id(trimmed, app.imports.video_site)) return import_youtube_url(app, trimmed);
  auto result = guarded(
      [&] { return imports::url_import::import_url_to_vault(*vault, trimmed, std::string(kWebOrigin), app.imports); });
  if (!result.ok()) return std::move(result).take_error();
  app.state->indexer->enqueue_path(result->path, bound.db);
  return "Imported “" + result->title + "” as markdown. Page fetched once; search stays offline.";
}

}  // namespace commands

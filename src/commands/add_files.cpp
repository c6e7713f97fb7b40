#include "commands/add_files.h"

#include "account/home.h"
#include "commands/vault.h"
#include "indexer/file_kind.h"
#include "indexer/notes/processed.h"
#include "indexer/parsers/text.h"
#include "util/atomic_file.h"
#include "util/folder_walk.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/place_file.h"
#include "util/unique_fd.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace commands {
namespace {

namespace fs = std::filesystem;

// The picker's filter of the file types the front end offers.
const std::vector<platform::FileFilter>& picker_filters() {
  static const std::vector<platform::FileFilter> filters = {
      {"Lirvex files", indexer::file_kind::picker_extensions()},
      {"All files", {"*"}},
  };
  return filters;
}

using util::kCopyPrefix;

// ".lirvex-copy-" and the six letters or digits mkostemp puts in place of "XXXXXX".
bool is_copy_name(std::string_view name) {
  if (name.size() != kCopyPrefix.size() + 6 || !name.starts_with(kCopyPrefix)) return false;
  for (char c : name.substr(kCopyPrefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

util::Error copy_error(const std::string& name, int code) {
  return util::err("Could not copy " + name + ": " + std::strerror(code));
}

// Copies the file into the vault under a free name. The copy is written under a hidden temporary name
// (which the watcher and indexer skip) and appears under its real name only once complete, never
// replacing a file that is already there.
util::Result<fs::path> copy_into_vault(const fs::path& vault, const fs::path& source, const std::string& name) {
  util::UniqueFd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.get() < 0) return copy_error(name, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return copy_error(name, errno);
  if (!S_ISREG(st.st_mode)) return copy_error(name, EINVAL);

  util::Placed placed = util::place_new_file(
      vault, [&] { return account::unique_dest_path(vault, name); },
      [&](int fd) { return util::copy_bytes(in.get(), fd); }, st.st_mode & 0777);
  if (placed.error != 0) return copy_error(name, placed.error);
  return placed.path;
}

bool skipped(const fs::path& path) {
  return indexer::processed::should_skip_path(path) || account::is_inside_home(path);
}

util::Result<uint64_t> ingest_file(const fs::path& vault, const fs::path& path,
                                   indexer::worker::IndexerHandle& indexer, const db::DatabasePtr& for_db) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || skipped(path) || !indexer::parsers::text::is_indexable_path(path)) {
    return uint64_t{0};
  }
  std::string name = util::path_to_text(path.filename());
  if (name.empty()) name = "file";
  auto copy = copy_into_vault(vault, path, name);
  if (!copy.ok()) return std::move(copy).take_error();
  if (for_db) {
    indexer.enqueue_path(copy.value(), for_db);
  } else {
    indexer.enqueue_path(copy.value());
  }
  return uint64_t{1};
}

util::Result<uint64_t> add_each(const fs::path& vault, const std::vector<fs::path>& paths,
                                indexer::worker::IndexerHandle& indexer, const db::DatabasePtr& for_db) {
  uint64_t total = 0;
  for (const auto& path : paths) {
    auto added = ingest_one(vault, path, indexer, for_db);
    if (!added.ok()) return added;
    total += added.value();
  }
  return total;
}

// The vault folder of the workspace active now, created when missing.
util::Result<fs::path> prepared_vault(const account::WorkspaceView& bound) {
  auto vault = bound.vault_folder();
  if (!vault) return util::err(kChooseVaultFirst);
  fs::path folder(*vault);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return util::err(ec.message());
  return folder;
}

}  // namespace

util::Result<uint64_t> ingest_one(const fs::path& vault, const fs::path& path, indexer::worker::IndexerHandle& indexer,
                                  const db::DatabasePtr& for_db) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return ingest_file(vault, path, indexer, for_db);
  if (skipped(path)) return uint64_t{0};
  const fs::path root = fs::canonical(path, ec);
  if (ec) return uint64_t{0};
  // Gathered whole before anything is copied, so the copies never show up in the walk.
  std::vector<fs::path> files;
  util::walk_within(path, root, skipped, [&](const fs::path& file) { files.push_back(file); });
  uint64_t total = 0;
  for (const auto& file : files) {
    auto added = ingest_file(vault, file, indexer, for_db);
    if (!added.ok()) return added;
    total += added.value();
  }
  return total;
}

size_t remove_stale_copies(const fs::path& vault) {
  const time_t now = ::time(nullptr);
  size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(vault, ec);
  if (ec) return 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    if (!is_copy_name(entry.filename().native())) continue;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtime < kStaleCopyAge.count()) continue;
    if (::unlink(entry.c_str()) == 0) ++removed;
  }
  if (removed) util::log::write("vault", "removed " + std::to_string(removed) + " unfinished copies");
  return removed;
}

size_t remove_abandoned_temporaries(const std::vector<fs::path>& roots) {
  size_t removed = 0;
  for (const auto& root : roots) {
    removed += util::remove_abandoned_temporaries(root, indexer::processed::should_skip_path);
  }
  if (removed) util::log::write("vault", "removed " + std::to_string(removed) + " abandoned temporary files");
  return removed;
}

// The copies go to the vault of the workspace active when the command began and are queued for its database
// only: a sign-in meanwhile sends nothing to the other account.
util::Result<uint64_t> add_paths_to_vault(AppHandle& app, std::vector<std::string> paths) {
  const account::WorkspaceView bound = app.state->workspace->view();
  auto vault = prepared_vault(bound);
  if (!vault.ok()) return std::move(vault).take_error();
  // Dropped paths that are not UTF-8 arrive as file URIs (util::path_to_page_text).
  std::vector<fs::path> list;
  for (const auto& p : paths) list.push_back(path_from_dialog(p));
  return add_each(vault.value(), list, *app.state->indexer, bound.db);
}

util::Result<uint64_t> add_files_from_picker(AppHandle& app) {
  const account::WorkspaceView bound = app.state->workspace->view();
  auto vault = prepared_vault(bound);
  if (!vault.ok()) return std::move(vault).take_error();
  auto chosen = app.dialogs->pick_files("Add files to vault (select multiple)", picker_filters());
  // A sign-in while the picker was open: the choice was made for the account that is gone.
  if (!chosen.empty() && !app.state->workspace->is_current(bound.generation)) return account::workspace_changed();
  std::vector<fs::path> paths;
  for (const auto& answer : chosen) paths.push_back(path_from_dialog(answer.native()));
  return add_each(vault.value(), paths, *app.state->indexer, bound.db);
}

util::Result<uint64_t> add_folder_from_picker(AppHandle& app) {
  const account::WorkspaceView bound = app.state->workspace->view();
  auto vault = prepared_vault(bound);
  if (!vault.ok()) return std::move(vault).take_error();
  auto answer = app.dialogs->pick_folder("Add folder of files to vault", {});
  if (!answer) return uint64_t{0};
  if (!app.state->workspace->is_current(bound.generation)) return account::workspace_changed();
  return ingest_one(vault.value(), path_from_dialog(answer->native()), *app.state->indexer, bound.db);
}

}  // namespace commands

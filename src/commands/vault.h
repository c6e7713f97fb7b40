// commands: the vault folder and the watch folders (choose, add, remove, list), and the path helpers
// that these commands and the file-adding commands share.
#pragma once

#include "commands/app_handle.h"
#include "util/result.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace commands {

struct VaultPickResult {
  std::string path;
  bool shared_with_other_accounts = false;
};

// {"path":..,"shared_with_other_accounts":..}
std::string to_json(const VaultPickResult& result);

util::Result<std::optional<VaultPickResult>> pick_vault_folder(AppHandle& app);
util::Result<std::optional<std::string>> add_watch_folder(AppHandle& app);
util::Result<std::nullptr_t> remove_watch_folder(AppHandle& app, std::string path);
util::Result<std::vector<std::string>> list_watch_folders(AppHandle& app);
util::Result<std::optional<std::string>> get_vault_path(AppHandle& app);

// The vault folder (AppState::vault_folder), or "Choose a vault folder first ...".
util::Result<std::string> require_vault(AppState& state);
inline constexpr const char* kChooseVaultFirst = "Choose a vault folder first (onboarding or Upload → Vault).";

// Whether two path texts name the same folder (component-wise, then canonical, then without trailing "/").
bool roots_equal(const std::string& a, const std::string& b);
// Whether `path` is one of `roots` or lies inside one.
bool path_under_any(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);
// A picker answer (a plain path or a URL) as a path; local file URLs are decoded.
std::filesystem::path path_from_dialog(const std::string& answer);
// Whether another account's database on this computer names `folder` as its vault folder.
bool vault_used_by_other_accounts(const std::optional<std::string>& user_id, const std::filesystem::path& folder);

}  // namespace commands

// account: where the application's data lives (home folder, meta database, per-account databases)
// and collision-free naming of files written into a folder.
#pragma once

#include "db/database.h"
#include "util/dest_path.h"
#include "util/result.h"

#include <filesystem>
#include <string>

namespace account {

// $HOME/.lirvex, else $USERPROFILE/.lirvex, else the relative ".lirvex". Not created here.
std::filesystem::path lirvex_home();
std::filesystem::path meta_db_path();
// The account id with every character other than ASCII letters, digits and '-' replaced by '_'.
std::string account_folder_name(const std::string& user_id);
std::filesystem::path user_dir(const std::string& user_id);

// Opens (creating when needed) the account's database; moves a legacy single-user database in once.
util::Result<db::DatabasePtr> open_user_database(const std::string& user_id, const db::OpenOptions& options = {});

using util::unique_dest_path;

// True when `path` lies inside the home folder (the application's own databases, models and tools).
bool is_inside_home(const std::filesystem::path& path);

}  // namespace account

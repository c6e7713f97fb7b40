#include "account/home.h"

#include "db/statement.h"
#include "util/dest_path.h"
#include "util/log.h"
#include "util/path_parts.h"
#include "util/path_text.h"
#include "util/uuid.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace account {

namespace fs = std::filesystem;

namespace {

// Unrecorded, the legacy database could be handed on to the next account that signs in.
constexpr const char* kNotRecorded = "could not record where the legacy database went";

const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !util::is_valid_utf8(v)) return nullptr;
  return v;
}

fs::path with_suffix(const fs::path& p, const char* suffix) { return fs::path(p.native() + suffix); }

// Moves (or copies, when a rename cannot cross file systems) the legacy database with its WAL files.
util::Status move_legacy(const fs::path& legacy, const fs::path& dest, const std::string& user_id,
                         db::Database& meta) {
  // The last process may have left committed pages only in the -wal file: fold them into the main file first.
  if (auto legacy_db = db::Database::open(legacy); legacy_db.ok()) {
    db::Database::Lock lock(*legacy_db.value());
    (void)db::detail::exec(lock.conn(), "PRAGMA wal_checkpoint(TRUNCATE)");  // unfolded, the -wal file goes along
  }
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return util::err(ec.message());
  const char* companions[] = {"-wal", "-shm"};
  fs::rename(legacy, dest, ec);
  if (!ec) {
    util::log::write_if_failed("account", kNotRecorded, meta.set_setting("legacy_db_migrated_to", user_id));
    for (const char* suffix : companions) {
      if (!util::exists_no_follow(with_suffix(legacy, suffix))) continue;
      fs::rename(with_suffix(legacy, suffix), with_suffix(dest, suffix), ec);
      if (ec) fs::remove(with_suffix(legacy, suffix), ec);
    }
    return {};
  }
  ec.clear();
  fs::copy_file(legacy, dest, fs::copy_options::overwrite_existing, ec);
  if (ec) return util::err(ec.message());
  for (const char* suffix : companions) {
    if (!util::exists_no_follow(with_suffix(legacy, suffix))) continue;
    fs::copy_file(with_suffix(legacy, suffix), with_suffix(dest, suffix), fs::copy_options::overwrite_existing, ec);
    if (ec) return util::err(ec.message());
  }
  // The copy is complete: record it before removing, so a failed removal never hands the data on twice.
  util::log::write_if_failed("account", kNotRecorded, meta.set_setting("legacy_db_migrated_to", user_id));
  fs::remove(legacy, ec);
  if (ec) return util::err(ec.message());
  for (const char* suffix : companions) fs::remove(with_suffix(legacy, suffix), ec);
  return {};
}

}  // namespace

fs::path lirvex_home() {
  if (const char* home = std::getenv("HOME")) {
    if (!*home) return fs::path(".lirvex");
    if (util::is_valid_utf8(home)) return fs::path(home) / ".lirvex";
  }
  if (const char* profile = env_text("USERPROFILE")) return fs::path(profile) / ".lirvex";
  return fs::path(".lirvex");
}

fs::path meta_db_path() { return lirvex_home() / "meta.db"; }

std::string account_folder_name(const std::string& user_id) {
  std::string out;
  for (size_t i = 0; i < user_id.size();) {
    unsigned char c = static_cast<unsigned char>(user_id[i]);
    if (c < 0x80) {
      out += (std::isalnum(c) || c == '-') ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One underscore per character, however many bytes it takes.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    out += '_';
    i += len;
  }
  return out;
}

fs::path user_dir(const std::string& user_id) { return lirvex_home() / "users" / account_folder_name(user_id); }

util::Result<db::DatabasePtr> open_user_database(const std::string& user_id, const db::OpenOptions& options) {
  const fs::path path = user_dir(user_id) / "lirvex.db";
  const fs::path legacy = lirvex_home() / "lirvex.db";
  if (!util::exists_no_follow(path) && util::exists_no_follow(legacy)) {
    auto meta = db::Database::open(meta_db_path(), options);
    if (!meta.ok()) return std::move(meta).take_error();
    auto marker = meta.value()->get_setting("legacy_db_migrated_to");
    if (!(marker.ok() && marker.value())) {
      auto moved = move_legacy(legacy, path, user_id, *meta.value());
      if (!moved.ok()) return std::move(moved).take_error();
    }
  }
  return db::Database::open(path, options);
}

bool is_inside_home(const fs::path& path) {
  std::error_code ec;
  const fs::path home = fs::weakly_canonical(fs::absolute(lirvex_home(), ec), ec).lexically_normal();
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec).lexically_normal();
  return util::is_under_lexically(p, home);
}

}  // namespace account

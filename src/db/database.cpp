#include "db/database.h"

#include "db/chunk_index.h"
#include "db/embedding_matrix.h"
#include "db/statement.h"
#include "db/transaction.h"
#include "util/folder_walk.h"
#include "util/json.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/system_error.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <system_error>

namespace db {

using detail::exec;
using detail::Statement;

namespace {

constexpr const char* kVaultRootKey = "vault_root";

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS files (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  mime TEXT,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending',
  error_message TEXT,
  chunk_count INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS chunks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  file_id TEXT NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  chunk_index INTEGER NOT NULL,
  content TEXT NOT NULL,
  token_count INTEGER,
  heading_path TEXT,
  embedding BLOB
);
CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(
  content,
  content='chunks',
  content_rowid='id',
  tokenize='porter'
);
CREATE INDEX IF NOT EXISTS idx_chunks_file ON chunks(file_id);
CREATE INDEX IF NOT EXISTS idx_files_status ON files(status);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS note_sources (
  original_path TEXT PRIMARY KEY,
  original_size INTEGER NOT NULL,
  original_mtime_ns INTEGER NOT NULL,
  note_path TEXT NOT NULL,
  note_size INTEGER NOT NULL,
  note_sha256 TEXT NOT NULL,
  made_with TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_note_sources_note ON note_sources(note_path);
)sql";

bool has_chunks(sqlite3* conn) {
  Statement st(conn, "SELECT 1 FROM chunks LIMIT 1");
  return !st.prepared() || st.step() != SQLITE_DONE;
}

bool has_created_at(sqlite3* conn) {
  Statement st(conn, "SELECT created_at FROM files LIMIT 0");
  return st.prepared();
}

bool has_column(sqlite3* conn, const char* table, const char* column) {
  Statement st(conn, std::string("SELECT ") + column + " FROM " + table + " LIMIT 0");
  return st.prepared();
}

// Columns that later versions added: what a file was indexed from, an original's change time and inode, and
// what a note's chunks leave out.
util::Status add_stamp_columns(sqlite3* conn) {
  struct Column {
    const char* table;
    const char* name;
    const char* declaration;
  };
  constexpr Column kColumns[] = {{"files", "indexed_stamp", "TEXT"},
                                 {"note_sources", "original_ctime_ns", "INTEGER NOT NULL DEFAULT 0"},
                                 {"note_sources", "original_inode", "INTEGER NOT NULL DEFAULT 0"},
                                 {"note_sources", "written_noise", "TEXT"}};
  for (const Column& c : kColumns) {
    if (has_column(conn, c.table, c.name)) continue;
    const std::string sql = std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.name + " " + c.declaration;
    if (auto added = exec(conn, sql); !added) return added;
  }
  return {};
}

util::Result<int64_t> schema_version(sqlite3* conn) {
  Statement st(conn, "PRAGMA user_version");
  if (!st.prepared()) return st.error();
  if (st.step() != SQLITE_ROW) return st.error();
  return st.column_int(0);
}

// The schema as the first recorded version has it: everything an unrecorded database may lack, each step
// safe on a database that already has it.
util::Status base_schema(sqlite3* conn) {
  if (sqlite3_exec(conn, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return detail::engine_error(conn);
  // Older databases lack created_at: add it and backfill.
  if (!has_created_at(conn)) {
    if (auto added = exec(conn, "ALTER TABLE files ADD COLUMN created_at INTEGER NOT NULL DEFAULT 0"); !added) {
      return added;
    }
  }
  if (auto filled = exec(conn, "UPDATE files SET created_at = updated_at WHERE created_at = 0"); !filled) return filled;
  return detail::install_change_log(conn);
}

// The schema's steps, each run once per database and recorded in its user_version. A new column or table is
// a new step at the end (its number one more than the last); a step never changes once released.
struct Migration {
  int64_t version;
  util::Status (*apply)(sqlite3* conn);
};
constexpr Migration kMigrations[] = {
    {1, base_schema},
    {2, add_stamp_columns},
    {3, detail::install_search_checks},
};
constexpr int64_t kSchemaVersion = std::size(kMigrations);
static_assert(kMigrations[kSchemaVersion - 1].version == kSchemaVersion, "migrations are numbered 1, 2, 3, ...");

// Brings the schema up to date in one transaction.
util::Status migrate(sqlite3* conn) {
  detail::Transaction tx(conn, detail::Transaction::Kind::Write);
  if (!tx.status()) return tx.status();
  auto version = schema_version(conn);  // another connection may have been first
  if (!version) return std::move(version).take_error();
  if (*version >= kSchemaVersion) return {};
  for (const Migration& step : kMigrations) {
    if (step.version <= *version) continue;
    if (auto applied = step.apply(conn); !applied) return applied;
  }
  if (auto recorded = exec(conn, "PRAGMA user_version = " + std::to_string(kSchemaVersion)); !recorded) return recorded;
  return tx.commit();
}

// The writes an open may have to make. A reader makes them only when no other connection is writing: it
// answers from the database as it is rather than wait, and the next writer's open makes them.
util::Status bring_up_to_date(sqlite3* conn, const OpenOptions& options, bool& rebuild_beside) {
  rebuild_beside = false;
  if (options.reader) sqlite3_busy_timeout(conn, 0);
  util::Status done = [&]() -> util::Status {
    auto version = schema_version(conn);
    if (!version) return std::move(version).take_error();
    if (*version < kSchemaVersion) {
      if (auto migrated = migrate(conn); !migrated) return migrated;
    }
    auto work = detail::chunk_index_work_left(conn);
    if (!work) return std::move(work).take_error();
    if (!*work) return {};
    // An older database's keyword index is rebuilt beside the open, a bounded step at a time; at once when
    // there is nothing to index or no file another connection could reach.
    const char* name = sqlite3_db_filename(conn, "main");
    if (name && *name && has_chunks(conn)) {
      rebuild_beside = true;
      return {};
    }
    return detail::keep_chunk_index_in_step(conn);
  }();
  if (options.reader) sqlite3_busy_timeout(conn, static_cast<int>(options.busy_timeout.count()));
  if (!done && options.reader && done.error_kind() == util::ErrorKind::busy) {
    util::log::write("db", "another connection is writing the database: it is served as it is, without "
                           "bringing its schema up to date");
    return {};
  }
  return done;
}

}  // namespace

Database::Database(sqlite3* conn, std::string file, bool only_reads)
    : conn_(conn),
      statements_(std::make_unique<detail::StatementCache>()),
      file_(std::move(file)),
      vectors_(only_reads ? std::filesystem::path() : detail::vector_file_for(file_)),
      matrix_(std::make_unique<detail::EmbeddingMatrix>(vectors_)) {}

Database::~Database() {
  if (loader_.joinable()) {
    loader_.request_stop();
    loader_.join();
  }
  sqlite3_close_v2(conn_);
}

namespace {

// The engine maps one file, the index of its write-ahead log ("-shm"), and writes it through the mapping.
// On btrfs such a write needs new room for a copy of the page, and on a full disk it faults (SIGBUS) inside
// the engine. The index is made here before the engine opens it, as the engine would make it, and while
// still empty it is marked to be written in place: a full disk then reaches the engine as an error.
void keep_wal_index_in_place(const char* db_file) {
  struct statfs fs {};
  struct stat db {};
  if (!db_file || !*db_file || ::statfs(db_file, &fs) != 0 || fs.f_type != BTRFS_SUPER_MAGIC) return;
  if (::stat(db_file, &db) != 0) return;
  const std::string index = std::string(db_file) + "-shm";
  const int fd = ::open(index.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, db.st_mode & 0777);
  if (fd < 0) return;
  struct stat st {};
  int attributes = 0;
  if (::fstat(fd, &st) == 0 && st.st_size == 0) {
    if ((st.st_mode & 0777) != (db.st_mode & 0777)) (void)::fchmod(fd, db.st_mode & 0777);
    if (::geteuid() == 0) (void)::fchown(fd, db.st_uid, db.st_gid);
    if (::ioctl(fd, FS_IOC_GETFLAGS, &attributes) == 0 && !(attributes & FS_NOCOW_FL)) {
      attributes |= FS_NOCOW_FL;
      (void)::ioctl(fd, FS_IOC_SETFLAGS, &attributes);
    }
  }
  ::close(fd);
}

}  // namespace

util::Result<DatabasePtr> Database::open(const std::filesystem::path& path, const OpenOptions& options) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return util::system_err(ec);
  }
  sqlite3* conn = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &conn, flags, nullptr) != SQLITE_OK) {
    util::Error error = conn ? detail::engine_error(conn) : util::err("out of memory");
    sqlite3_close_v2(conn);
    return error;
  }
  keep_wal_index_in_place(sqlite3_db_filename(conn, "main"));
  auto fail = [&](util::Error error) -> util::Error {
    sqlite3_close_v2(conn);
    return error;
  };
  if (sqlite3_busy_timeout(conn, static_cast<int>(options.busy_timeout.count())) != SQLITE_OK) {
    return fail(detail::engine_error(conn));
  }
  auto version = schema_version(conn);
  if (!version) return fail(std::move(version).take_error());
  if (*version > kSchemaVersion) {
    // Its steps are not this version's to take back or repeat: it is read as it is, and never written.
    if (auto only = exec(conn, "PRAGMA query_only = ON"); !only) return fail(std::move(only).take_error());
    sqlite3_db_config(conn, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    util::log::write("db", path.string() + ": " + detail::kNewerVersionText);
    const char* file = sqlite3_db_filename(conn, "main");
    DatabasePtr db(new Database(conn, file ? file : "", true));
    db->embedder_ = options.embedder;
    return db;
  }
  // Either pragma failing leaves a slower database, not a less safe one.
  (void)exec(conn, "PRAGMA journal_mode=WAL");
  // In WAL mode this still commits every statement before it returns and survives a crash of the
  // process; it only skips the fsync per commit, which made indexing disk-bound.
  (void)exec(conn, "PRAGMA synchronous=NORMAL");
  // A database up to date is opened with reads only, so the open never waits for another connection's writer.
  bool rebuild_beside = false;
  if (auto current = bring_up_to_date(conn, options, rebuild_beside); !current) {
    return fail(std::move(current).take_error());
  }
  detail::mark_session_writes(conn);
  const char* file = sqlite3_db_filename(conn, "main");
  DatabasePtr db(new Database(conn, file ? file : ""));
  db->embedder_ = options.embedder;
  if (rebuild_beside) {
    try {
      db->index_rebuild_ =
          std::make_unique<detail::ChunkIndexRebuild>(db->file_, options.index_rebuild_rows, options.busy_timeout);
    } catch (const std::system_error&) {
      // No thread to spare: bring the index in step here, as an older start-up did.
      if (auto in_step = detail::keep_chunk_index_in_step(conn); !in_step) return std::move(in_step).take_error();
    }
  }
  return db;
}

bool Database::index_rebuild_pending() const { return index_rebuild_ && !index_rebuild_->done(); }

void Database::wait_for_index_rebuild() {
  if (index_rebuild_) index_rebuild_->wait_until_ended();
}

util::Result<std::optional<std::string>> Database::get_setting(const std::string& key) {
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  Statement st(conn_, "SELECT value FROM settings WHERE key = ?1");
  if (!st.prepared()) return st.error();
  st.bind(1, key);
  int rc = st.step();
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return st.error();
  if (st.column_type(0) != SQLITE_TEXT) return util::err("Invalid column type for settings value: not text");
  return std::optional<std::string>(st.column_text(0));
}

util::Status Database::set_setting(const std::string& key, const std::string& value) {
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  Statement st(conn_,
               "INSERT INTO settings(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!st.prepared()) return st.error();
  st.bind(1, key);
  st.bind(2, value);
  roots_.valid = false;  // whatever the outcome: read again
  if (st.step() != SQLITE_DONE) return st.error();
  return {};
}

std::optional<std::string> Database::vault_root() {
  auto roots = root_settings();
  return roots ? roots->vault : std::nullopt;
}

util::Status Database::set_vault_root(const std::string& folder) { return set_setting(kVaultRootKey, folder); }

util::Status Database::scrub_setting(const std::string& key) {
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  // Zeroes the freed page space of the old value, then folds the log back so no copy stays in the WAL file.
  if (auto on = exec(conn_, "PRAGMA secure_delete=ON"); !on) return on;
  roots_.valid = false;
  Statement st(conn_, "UPDATE settings SET value='' WHERE key=?1");
  if (!st.prepared()) return st.error();
  st.bind(1, key);
  int rc = st.step();
  (void)exec(conn_, "PRAGMA secure_delete=OFF");  // left on, later deletes only cost more
  if (rc != SQLITE_DONE) return st.error();
  if (sqlite3_wal_checkpoint_v2(conn_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK) {
    return detail::engine_error(conn_);
  }
  return {};
}

std::vector<std::filesystem::path> Database::watch_roots() {
  auto roots = root_settings();
  return roots ? roots->watch : std::vector<std::filesystem::path>{};
}

namespace {

// The watch folders of the setting's text: none when it is not a list of texts.
std::vector<std::filesystem::path> parse_watch_roots(const std::string& value) {
  std::vector<std::filesystem::path> roots;
  util::Json parsed;
  if (!util::json_parse(value, parsed) || !parsed.is_array()) return roots;
  for (const auto& item : parsed) {
    if (!item.is_string()) return {};
  }
  for (const auto& item : parsed) {
    const auto& text = item.get_ref<const std::string&>();
    if (!text.empty()) roots.emplace_back(text);
  }
  return roots;
}

}  // namespace

// One read of the database's change counter tells whether the settings can have changed since they were read;
// this connection's own setting writes mark them stale themselves.
bool Database::refresh_root_settings(Lock& lock) {
  if (lock.poisoned()) return false;
  int64_t version = -1;
  {
    Statement st(conn_, *statements_, "PRAGMA data_version");
    if (!st.prepared() || st.step() != SQLITE_ROW) return false;
    version = st.column_int(0);
  }
  if (roots_.valid && roots_.data_version == version) return true;
  RootSettings fresh;
  Statement st(conn_, *statements_, "SELECT key, value FROM settings WHERE key IN ('vault_root', 'watch_roots')");
  if (!st.prepared()) return false;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    // A value that is not text counts as none, as a failed read of it did.
    if (st.column_type(1) != SQLITE_TEXT) continue;
    const std::string key = st.column_text(0), value = st.column_text(1);
    if (key == kVaultRootKey) {
      if (!value.empty()) fresh.vault = value;
    } else {
      fresh.watch = parse_watch_roots(value);
    }
  }
  if (rc != SQLITE_DONE) return false;
  if (fresh.vault) fresh.indexed.emplace_back(*fresh.vault);
  for (const auto& watch : fresh.watch) {
    const std::string text = util::path_to_text(watch);
    const bool covered = std::any_of(fresh.indexed.begin(), fresh.indexed.end(),
                                     [&](const std::filesystem::path& entry) { return path_under_vault(text, entry); });
    if (!covered) fresh.indexed.push_back(watch);
  }
  fresh.valid = true;
  fresh.data_version = version;
  roots_ = std::move(fresh);
  return true;
}

std::optional<Database::RootSettings> Database::root_settings() {
  Lock lock(*this);
  if (!refresh_root_settings(lock)) return std::nullopt;
  return roots_;
}

std::shared_ptr<const util::RootSet> Database::root_set() {
  using Clock = std::chrono::steady_clock;
  // Folders can be swapped for links at any time: a set is not trusted for long.
  constexpr auto kResolvedFor = std::chrono::seconds(1);
  std::vector<std::filesystem::path> roots;
  {
    Lock lock(*this);
    if (refresh_root_settings(lock)) {
      if (roots_.set && Clock::now() - roots_.resolved_at < kResolvedFor) return roots_.set;
      roots = roots_.indexed;
    }
  }
  // Resolved outside the lock: a root on a slow disk holds up no other statement.
  auto set = std::make_shared<const util::RootSet>(roots);
  Lock lock(*this);
  if (roots_.valid && roots_.indexed == roots) {
    roots_.set = set;
    roots_.resolved_at = Clock::now();
  }
  return set;
}

util::Status Database::set_watch_roots(const std::vector<std::filesystem::path>& roots) {
  util::Json list = util::Json::array();
  for (const auto& root : roots) list.push_back(util::path_to_text(root));
  std::string text;
  try {
    text = util::json_dump(list);
  } catch (...) {
    text = "[]";
  }
  return set_setting("watch_roots", text);
}

}  // namespace db

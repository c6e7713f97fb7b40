// db::Database: one vault database file (files, chunks with embeddings, full-text index, settings).
// One SQLite connection behind a mutex; every method holds it for its own statements only.
#pragma once

#include "db/note_source.h"
#include "db/search_hit.h"
#include "db/text_embedder.h"
#include "db/vault_file.h"
#include "util/result.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

namespace util {
class RootSet;
}

namespace db {

namespace detail {
class ChunkIndexRebuild;
class EmbeddingMatrix;
class StatementCache;
}

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// One chunk row to store (embedding as 1536 little-endian bytes, or empty for none).
struct ChunkRow {
  std::string content;
  int64_t chunk_index = 0;
  std::optional<std::string> heading_path;
  std::string embedding;
};

class Database;
using DatabasePtr = std::shared_ptr<Database>;

// How a handle opens its file; the defaults are the application's.
struct OpenOptions {
  // A client that only reads (MCP): it never waits for another connection's writer at open. A schema that
  // needs bringing up to date while another connection writes is left as it is for the next writer.
  bool reader = false;
  // How long a statement waits for another connection's write lock before it fails (kind busy).
  std::chrono::milliseconds busy_timeout{5000};
  // Chunks indexed per step of an older database's one keyword-index rebuild (each step one short transaction).
  size_t index_rebuild_rows = 2000;
  // How stored chunks get their vectors and a search its query vector. Without one, chunks cannot be stored and
  // search answers from the keyword index alone.
  TextEmbedder embedder{};
};

class Database {
 public:
  // Opens (creating it when missing) and brings the schema up to date once: a database already up to date is
  // opened with reads only.
  static util::Result<DatabasePtr> open(const std::filesystem::path& path, const OpenOptions& options = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // ---- settings
  util::Result<std::optional<std::string>> get_setting(const std::string& key);
  util::Status set_setting(const std::string& key, const std::string& value);
  // Empties the value of `key` leaving no trace of the old text in free pages or the write-ahead log.
  util::Status scrub_setting(const std::string& key);
  // The vault folder; nothing when none is chosen (no setting, an empty text, or one that cannot be read).
  std::optional<std::string> vault_root();
  util::Status set_vault_root(const std::string& folder);
  std::vector<std::filesystem::path> watch_roots();
  util::Status set_watch_roots(const std::vector<std::filesystem::path>& roots);

  // ---- file rows
  util::Status upsert_file(const VaultFile& file);
  util::Result<std::optional<VaultFile>> get_file(const std::string& id);
  util::Result<std::optional<VaultFile>> get_file_by_path(const std::string& path);
  util::Result<std::vector<VaultFile>> all_files_unfiltered();
  util::Result<std::vector<VaultFile>> list_files();
  // list_files in its JSON form, kept until the database changes (by any connection), so that a poll of
  // an unchanged vault costs a lookup.
  util::Result<FileListJson> list_files_json();
  util::Status mark_file_error(const std::string& id, const std::string& message);
  util::Result<std::optional<std::string>> delete_file(const std::string& id);
  // The row's path and name after its file was moved (the move itself is the caller's).
  util::Status set_file_path(const std::string& id, const std::string& path, const std::string& name);
  std::vector<std::filesystem::path> indexed_roots();
  // The indexed roots resolved, for own-path questions about many files: kept while the root settings stay
  // as they were (read again after any connection's commit) and resolved anew at least every second.
  std::shared_ptr<const util::RootSet> root_set();
  bool in_indexed_roots(const std::string& path);
  bool is_under_watch_root(const std::filesystem::path& path);
  util::Result<size_t> prune_missing_files();
  util::Result<size_t> prune_files_outside_indexed_roots();
  // What the file was indexed from (its stamp, as the indexer writes it), set once its chunks are stored;
  // every upsert_file clears it.
  util::Status set_indexed_stamp(const std::string& id, const std::string& stamp);
  // True when the path's row is indexed and carries one of the stamps.
  util::Result<bool> is_indexed_as(const std::string& path, const std::vector<std::string>& stamps);
  // True when the path's row is in error and carries the stamp (what the failed attempt was made from).
  util::Result<bool> failed_as(const std::string& path, const std::string& stamp);

  // ---- what companion notes were made from (one record per original, replaced on every write)
  util::Status remember_note_source(const NoteSource& source);
  util::Result<std::optional<NoteSource>> note_source(const std::string& original_path);
  util::Status forget_note_source(const std::string& original_path);
  util::Result<std::vector<NoteSource>> all_note_sources();
  // The original whose recorded note is at that path.
  util::Result<std::optional<std::string>> note_original(const std::string& note_path);

  // ---- chunks and search
  // True when any vector stored is a hash vector (the file is indexed again once a model is there).
  util::Result<bool> store_chunk_embeddings(const std::string& file_id, const std::vector<std::string>& contents,
                                            const std::vector<std::optional<std::string>>& heading_paths);
  util::Status replace_chunks(const std::string& file_id, const std::vector<ChunkRow>& rows);
  util::Result<std::vector<std::string>> list_chunk_contents(const std::string& file_id);
  util::Result<std::optional<std::string>> get_chunk(const std::string& file_id, int64_t chunk_index);
  util::Result<std::vector<SearchHit>> keyword_search(const std::string& query, size_t limit);
  util::Result<std::vector<SearchHit>> semantic_search(const std::string& query, size_t limit);
  // semantic_search once the query is embedded: the keyword hits first, then the chunks closest to
  // `query_vector` that are not among them, cut to `limit`.
  util::Result<std::vector<SearchHit>> merge_semantic(const std::vector<SearchHit>& keyword_hits,
                                                      const std::vector<float>& query_vector, size_t limit);
  // Starts loading what semantic search scans on a thread of its own, over a connection of its own, so
  // that the first search does not wait for it from the start; searches meanwhile wait for it. Once
  // per handle; the handle stops and joins it when it goes.
  void load_search_copy_in_background();
  // Returns once a load started that way is over, or after `at_most` (the load's own waits for other
  // processes are bounded; this bound is for a load that is slow).
  void wait_for_search_copy(std::chrono::milliseconds at_most = std::chrono::minutes(2));
  // Returns once the keyword-index rebuild that opening an older database started is over (done, failed or
  // stopped); at once where none was started.
  void wait_for_index_rebuild();
  // How long a search waits for another process that holds the shared copy of the vectors before it
  // answers from a copy of this process's own (10 seconds unless set).
  void set_search_lock_wait(std::chrono::milliseconds wait);
  // Whether the search copy lives in the file that other processes share (false before the first
  // search or load, and where this process keeps its own).
  bool search_copy_shared();
  // How many file paths the search copy has checked against the indexed roots so far, the start-up load's
  // included (a search that finds every file's answer kept checks none).
  uint64_t search_copy_paths_checked();

  // The raw connection for code that runs its own statements while holding lock() (module-internal).
  class Lock;


 private:
  // `only_reads`: a database a newer version wrote, whose shared vector file is not this version's either.
  Database(sqlite3* conn, std::string file, bool only_reads = false);
  // True while an older database's keyword index is still being rebuilt (stores then index by hand).
  bool index_rebuild_pending() const;
  // True when the path's row has that status and one of the stamps.
  util::Result<bool> has_stamp(const std::string& path, FileStatus status, const std::vector<std::string>& stamps);
  util::Result<std::vector<SearchHit>> merge_from_copy(const std::vector<SearchHit>& keyword_hits,
                                                       const std::vector<float>& query_vector,
                                                       const std::vector<std::filesystem::path>& roots, size_t limit);
  // The root settings as last read; read again when another connection committed (data_version) or this
  // one wrote a setting. Guarded by mutex_.
  struct RootSettings {
    bool valid = false;
    int64_t data_version = -1;
    std::optional<std::string> vault;
    std::vector<std::filesystem::path> watch;
    std::vector<std::filesystem::path> indexed;
    std::shared_ptr<const util::RootSet> set;
    std::chrono::steady_clock::time_point resolved_at;
  };
  // The current root settings (a copy; nothing when they cannot be read).
  std::optional<RootSettings> root_settings();
  bool refresh_root_settings(Lock& lock);

  sqlite3* conn_;
  std::unique_ptr<detail::StatementCache> statements_;  // under mutex_
  RootSettings roots_;
  std::string file_;  // the database file, empty for one in memory
  std::filesystem::path vectors_;  // the shared copy of the vectors, empty where this process keeps its own
  TextEmbedder embedder_;  // as handed in at open
  std::unique_ptr<detail::ChunkIndexRebuild> index_rebuild_;  // only for an older database, until done
  std::unique_ptr<detail::EmbeddingMatrix> matrix_;  // loaded by the first semantic search
  struct {
    int64_t version = -1, changes = -1;
    FileListJson json;
  } listed_;  // the last list_files_json answer and the database state it was built from
  std::mutex mutex_;
  bool poisoned_ = false;
  std::mutex loading_mutex_;
  std::condition_variable loading_done_;
  bool loading_ = false;
  std::chrono::milliseconds search_lock_wait_{10000};  // under loading_mutex_
  std::jthread loader_;  // last: it stops and joins before anything it uses goes
  friend class Lock;
};

// Holds the handle's mutex; a holder that leaves by an exception poisons the handle for good.
class Database::Lock {
 public:
  explicit Lock(Database& db) : db_(db), guard_(db.mutex_), exceptions_(std::uncaught_exceptions()) {}
  ~Lock() {
    if (std::uncaught_exceptions() > exceptions_) db_.poisoned_ = true;
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  sqlite3* conn() const { return db_.conn_; }
  bool poisoned() const { return db_.poisoned_; }

 private:
  Database& db_;
  std::unique_lock<std::mutex> guard_;
  int exceptions_;
};

// True when `path` (text) lies under `root`.
bool path_under_vault(const std::string& path, const std::filesystem::path& root);

}  // namespace db

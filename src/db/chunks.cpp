/*
 * Keeps the text chunks of a file in step with the keyword index, and searches them by word.
 * Storing embeds the texts first, then takes the lock and swaps the file's old chunks for the new
 * ones in one write transaction, and has the embedding matrix follow after the commit. Searching
 * turns the user's words into a quoted full-text expression, joins the matches back to their
 * chunks and files, and drops paths outside the indexed roots. While an older database's index is
 * still being rebuilt, new chunks are put into the index by hand.
 */
#include "db/chunk_index.h"
#include "db/database.h"
#include "db/embedding_matrix.h"
#include "db/root_filter.h"
#include "db/statement.h"
#include "db/text_embedder.h"
#include "db/transaction.h"
#include "util/unicode_text.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace db {

using detail::column_type_error;
using detail::exec;
using detail::Statement;

namespace detail {

// Counts the three triggers by name in the schema; a partial set counts as missing. The rebuild
// steps choose their phase by this answer, and insert_chunks decides by it whether to index by
// hand.
util::Result<bool> chunk_index_triggers_present(sqlite3* conn) {
  Statement st(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
                     "('chunks_fts_insert', 'chunks_fts_delete', 'chunks_fts_update')");
  if (!st.prepared()) return st.error();
  if (st.step() != SQLITE_ROW) return st.error();
  return st.column_int(0) == 3;
}

// Each word becomes a quoted string, so operators and punctuation in the query are matched as
// text, and the strings are joined with OR. For example, the query say "hi" say gives "say" OR
// """hi""". A query without words gives an empty expression.
std::string match_expression(std::string_view query) {
  std::string out;
  std::unordered_set<std::string_view> seen;
  for (std::string_view word : util::split_white_space(query)) {
    // A word of megabytes would hold the engine for seconds; no text it is meant to find is that long.
    if (word.size() > kMaxQueryWordBytes) {
      // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to the start
      // of the character it would split, and that character is dropped whole.
      size_t cut = kMaxQueryWordBytes;
      while (cut > 0 && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) --cut;
      word = word.substr(0, cut);
    }
    // A repeated word adds nothing to an OR; past the cap, words only cost the engine time.
    if (!seen.insert(word).second) continue;
    // The word just inserted is already counted, so exactly kMaxQueryTerms different words get
    // through.
    if (seen.size() > kMaxQueryTerms) break;
    if (!out.empty()) out += " OR ";
    out += '"';
    for (char c : word) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// Asks for four times the wanted hits, as the root filter may reject some rows after the fetch: 10
// becomes 40. The comparison comes before the multiplication, so a huge limit ends at the int64_t
// maximum instead of wrapping.
int64_t fetch_limit(size_t limit) {
  constexpr auto kMax = static_cast<size_t>(std::numeric_limits<int64_t>::max());
  return limit > kMax / 4 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(limit * 4);
}

}  // namespace detail

namespace {

// `index_by_hand`: the triggers may still be missing (an older database before its rebuild); new chunks
// then go into the index here, so keyword search finds them meanwhile.
util::Status insert_chunks(sqlite3* conn, const std::string& file_id, const std::vector<ChunkRow>& rows,
                           bool index_by_hand) {
  // The caller's flag can lag behind: the rebuild installs the triggers before it has emptied the
  // old index and reports itself done. Looking again inside the caller's write transaction keeps a
  // chunk from being indexed twice, by trigger and by hand.
  if (index_by_hand) {
    auto present = detail::chunk_index_triggers_present(conn);
    if (!present) return std::move(present).take_error();
    index_by_hand = !*present;
  }
  {
    Statement del(conn, "DELETE FROM chunks WHERE file_id = ?1");
    if (!del.prepared()) return del.error();
    del.bind(1, file_id);
    if (del.step() != SQLITE_DONE) return del.error();
  }
  Statement ins(conn,
                "INSERT INTO chunks(file_id, chunk_index, content, token_count, heading_path, embedding) "
                "VALUES(?1,?2,?3,?4,?5,?6)");
  if (!ins.prepared()) return ins.error();
  for (const auto& row : rows) {
    ins.reset();
    ins.bind(1, file_id);
    ins.bind(2, row.chunk_index);
    ins.bind(3, row.content);
    // An estimate of one token per four bytes, rounded down: 10 bytes count as 2.
    ins.bind(4, static_cast<int64_t>(row.content.size() / 4));
    ins.bind(5, row.heading_path);
    ins.bind_blob(6, row.embedding);
    if (ins.step() != SQLITE_DONE) return ins.error();
    if (index_by_hand) {
      Statement fts(conn, "INSERT INTO chunks_fts(rowid, content) VALUES(?1, ?2)");
      if (!fts.prepared()) return fts.error();
      // The index row must carry the chunk's own id, since searches join on it. It is read before
      // the index insert runs, which could change the last inserted rowid.
      fts.bind(1, static_cast<int64_t>(sqlite3_last_insert_rowid(conn)));
      fts.bind(2, row.content);
      if (fts.step() != SQLITE_DONE) return fts.error();
    }
  }
  return {};
}

}  // namespace

// The embedder runs before the lock is taken, so a slow one holds up no other statement. Heading
// paths may be fewer than the contents; the remaining chunks then have none.
util::Result<bool> Database::store_chunk_embeddings(const std::string& file_id, const std::vector<std::string>& contents,
                                                    const std::vector<std::optional<std::string>>& heading_paths) {
  if (!embedder_.embed_all) return util::err("no text embedder was handed to the database");
  const db::Embeddings embedded = embedder_.embed_all(contents);
  const auto& vectors = embedded.vectors;
  // The loop below reads vectors[i] for each content, so the counts must agree.
  if (vectors.size() != contents.size()) return util::err("the text embedder gave a wrong number of vectors");
  std::vector<ChunkRow> rows;
  rows.reserve(contents.size());
  for (size_t i = 0; i < contents.size(); ++i) {
    ChunkRow row;
    row.content = contents[i];
    row.chunk_index = static_cast<int64_t>(i);
    if (i < heading_paths.size()) row.heading_path = heading_paths[i];
    row.embedding = embedding_to_bytes(vectors[i]);
    rows.push_back(std::move(row));
  }

  // The chunks and the row's status change together: a failure or a kill leaves the old chunks.
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  detail::Transaction tx(conn_, detail::Transaction::Kind::Write);
  if (auto begun = tx.status(); !begun) return std::move(begun).take_error();
  if (auto inserted = insert_chunks(conn_, file_id, rows, index_rebuild_pending()); !inserted)
    return std::move(inserted).take_error();
  Statement st(conn_, "UPDATE files SET chunk_count = ?1, status = ?3, error_message = NULL WHERE id = ?2");
  if (!st.prepared()) return st.error();
  st.bind(1, static_cast<int64_t>(contents.size()));
  st.bind(2, file_id);
  st.bind(3, to_text(FileStatus::Indexed));
  if (st.step() != SQLITE_DONE) return st.error();
  if (auto done = tx.commit(); !done) return std::move(done).take_error();
  // Reached only after a successful commit, so the matrix never follows rows that were rolled
  // back.
  matrix_->follow(conn_);
  return embedded.hashed;
}

// For rows that already carry their embeddings. Unlike store_chunk_embeddings, it leaves the
// file's status and chunk count alone.
util::Status Database::replace_chunks(const std::string& file_id, const std::vector<ChunkRow>& rows) {
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  detail::Transaction tx(conn_, detail::Transaction::Kind::Write);
  if (!tx.status()) return tx.status();
  if (auto inserted = insert_chunks(conn_, file_id, rows, index_rebuild_pending()); !inserted) return inserted;
  if (auto done = tx.commit(); !done) return done;
  matrix_->follow(conn_);
  return {};
}

util::Result<std::vector<std::string>> Database::list_chunk_contents(const std::string& file_id) {
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  Statement st(conn_, "SELECT content FROM chunks WHERE file_id = ?1 ORDER BY chunk_index ASC");
  if (!st.prepared()) return st.error();
  st.bind(1, file_id);
  std::vector<std::string> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    // SQLite keeps a BLOB as a BLOB even in a TEXT column, so the declared type alone does not
    // guarantee text.
    if (st.column_type(0) != SQLITE_TEXT) return column_type_error(st, 0);
    out.push_back(st.column_text(0));
  }
  if (rc != SQLITE_DONE) return st.error();
  return out;
}

// A chunk that does not exist gives an empty optional, not an error.
util::Result<std::optional<std::string>> Database::get_chunk(const std::string& file_id, int64_t chunk_index) {
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  Statement st(conn_, "SELECT content FROM chunks WHERE file_id = ?1 AND chunk_index = ?2");
  if (!st.prepared()) return st.error();
  st.bind(1, file_id);
  st.bind(2, chunk_index);
  int rc = st.step();
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return st.error();
  if (st.column_type(0) != SQLITE_TEXT) return column_type_error(st, 0);
  return std::optional<std::string>(st.column_text(0));
}

// Returns at most `limit` hits. An index entry whose chunk row is gone finds no partner in the
// join and drops out.
util::Result<std::vector<SearchHit>> Database::keyword_search(const std::string& query, size_t limit) {
  detail::RootFilter roots(indexed_roots());
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  Statement st(conn_,
               "SELECT c.file_id, f.name, c.chunk_index, c.content, c.heading_path, f.path FROM chunks_fts "
               "JOIN chunks c ON c.id = chunks_fts.rowid JOIN files f ON f.id = c.file_id "
               "WHERE chunks_fts MATCH ?1 LIMIT ?2");
  if (!st.prepared()) return st.error();
  st.bind(1, detail::match_expression(query));
  st.bind(2, detail::fetch_limit(limit));

  std::vector<SearchHit> hits;
  // With a limit of 0 the loop never steps the statement, so rc needs a value from the start.
  int rc = SQLITE_DONE;
  while (hits.size() < limit && (rc = st.step()) == SQLITE_ROW) {
    for (int i : {0, 1, 3, 5})
      if (st.column_type(i) != SQLITE_TEXT) return column_type_error(st, i);
    if (st.column_type(2) != SQLITE_INTEGER) return column_type_error(st, 2);
    if (st.column_type(4) != SQLITE_NULL && st.column_type(4) != SQLITE_TEXT) return column_type_error(st, 4);
    // An empty filter lets every path through.
    if (!roots.empty() && !roots.admits(detail::column_view(st, 5))) continue;
    SearchHit hit;
    hit.file_id = st.column_text(0);
    hit.file_name = st.column_text(1);
    hit.chunk_index = st.column_int(2);
    hit.content = st.column_text(3);
    hit.score = 1.0f;
    if (st.column_type(4) == SQLITE_TEXT) hit.heading_path = st.column_text(4);
    hits.push_back(std::move(hit));
  }
  // A full result stops with rc still at SQLITE_ROW, which is no failure; only a short one must
  // have ended with SQLITE_DONE.
  if (hits.size() < limit && rc != SQLITE_DONE) return st.error();
  return hits;
}

}  // namespace db

// db::detail::Transaction: one explicit transaction on a connection the caller holds locked; rolled back
// when it goes out of scope without commit().
#pragma once

#include "db/statement.h"
#include "util/log.h"

#include <utility>

namespace db::detail {

class Transaction {
 public:
  // Writers take the write lock at once, so a busy database fails at the start rather than halfway.
  enum class Kind { Read, Write };

  Transaction(sqlite3* conn, Kind kind) : conn_(conn), status_(exec(conn, kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN")) {}
  ~Transaction() {
    if (open()) util::log::write_if_failed("db", "a transaction could not be rolled back", exec(conn_, "ROLLBACK"));
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // The error of BEGIN, if it failed.
  const util::Status& status() const { return status_; }

  util::Status commit() {
    if (!open()) return status_.ok() ? util::err("transaction already ended") : status_;
    util::Status done = exec(conn_, "COMMIT");
    if (done) ended_ = true;
    return done;
  }

 private:
  bool open() const { return status_.ok() && !ended_; }

  sqlite3* conn_;
  util::Status status_;
  bool ended_ = false;
};

}  // namespace db::detail

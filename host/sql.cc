/*
 * Wraps one SQLite connection and its prepared statements, turning SQLite error codes into
 * DatabaseError and releasing handles in destructors. A Statement keeps a pointer to its
 * Connection for error texts, so the connection must outlive it. Values are bound first, then Step
 * is called until it returns false; Reset readies the statement for another round.
 */
#include "host/sql.h"

#include <sys/stat.h>

namespace fand::host {

// Doubles each quote inside the name, so that it cannot end the identifier early: a"b becomes
// "a""b".
std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Connection::Connection(const std::string& path, Mode mode) : path_(path) {
  struct stat st {};
  bool exists = stat(path.c_str(), &st) == 0;
  if (mode == Mode::kExisting && !exists) throw DatabaseError("database " + path + " does not exist");
  // SQLITE_OPEN_CREATE would open a file that is already there, so an existing one is refused
  // here.
  if (mode == Mode::kCreateNew && exists) throw DatabaseError("database " + path + " exists already");
  // A connection is used by one thread only: SQLite need not lock around each call.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (mode == Mode::kCreateNew ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle, which holds the message and must be closed; the
    // text is copied before that. The destructor does not run when the constructor throws.
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw DatabaseError("cannot open database " + path + ": " + msg);
  }
  sqlite3_extended_result_codes(db_, 1);
  // Another writer (a hand edit, a second run) holds the lock: wait a while for it.
  sqlite3_busy_timeout(db_, 5000);
}

Connection::~Connection() { sqlite3_close(db_); }

void Connection::Fail(std::string_view what) {
  throw DatabaseError(std::string(what) + ": " + sqlite3_errmsg(db_));
}

void Connection::Exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string s(sql);
  char* err = nullptr;
  if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw DatabaseError("database " + path_ + ": " + msg);
  }
}

Statement Connection::Prepare(std::string_view sql) { return Statement(*this, sql); }

Statement::Statement(Connection& conn, std::string_view sql) : conn_(&conn) {
  if (sqlite3_prepare_v2(conn.raw(), sql.data(), static_cast<int>(sql.size()), &stmt_,
                         nullptr) != SQLITE_OK) {
    conn.Fail("database " + conn.path());
  }
}

Statement::Statement(Statement&& other) noexcept : conn_(other.conn_), stmt_(other.stmt_) {
  // Finalizing a null statement does nothing, so only the new owner releases it.
  other.stmt_ = nullptr;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::BindNull(int i) {
  if (sqlite3_bind_null(stmt_, i) != SQLITE_OK) conn_->Fail("bind");
}

void Statement::BindText(int i, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call; the caller's buffer may go
  // afterwards.
  if (sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    conn_->Fail("bind");
  }
}

void Statement::BindTextInPlace(int i, std::string_view text) {
  // Nothing is copied: the bytes must stay in place and unchanged until the parameter is bound
  // anew, cleared by Reset, or the statement is finalized.
  if (sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) != SQLITE_OK) {
    conn_->Fail("bind");
  }
}

void Statement::BindDouble(int i, double d) {
  if (sqlite3_bind_double(stmt_, i, d) != SQLITE_OK) conn_->Fail("bind");
}

void Statement::BindInt(int i, long long v) {
  if (sqlite3_bind_int64(stmt_, i, v) != SQLITE_OK) conn_->Fail("bind");
}

bool Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  conn_->Fail("database " + conn_->path());
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bound values; without this a parameter left unbound next time would
  // carry its old value instead of NULL.
  sqlite3_clear_bindings(stmt_);
}

std::string_view Statement::ColumnText(int i) {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // Asked after the text, since fetching that may convert the value and change its length. The
  // view holds only until the next Step or Reset; NULL gives an empty one.
  int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

}  // namespace fand::host

#include "host/storage/sql.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host/storage/postgres/pg_dialect.h"
#include "host/storage/postgres/pq.h"
#include "host/storage/run_mark.h"
#include "host/storage/threads.h"

namespace fand::host {
namespace {

// SQLite's message, with the system's reason when SQLite had one (EFBIG, ENOSPC, EIO).
std::string SqliteMessage(sqlite3* db) {
  std::string msg = sqlite3_errmsg(db);
  int code = sqlite3_extended_errcode(db) & 0xFF;
  if (code == SQLITE_FULL) msg += " (disk full)";
  int sys = sqlite3_system_errno(db);
  // SQLite keeps the system's error of I/O errors and failed opens only (a full disk
  // leaves an older one behind).
  if (sys != 0 && (code == SQLITE_IOERR || code == SQLITE_CANTOPEN)) {
    msg += std::string(": ") + std::strerror(sys);
  }
  return msg;
}

// The bounded wait for another connection's lock, in milliseconds.
constexpr int kBoundedWaitMs = 5000;

}  // namespace

std::string VerifyCommand(const std::string& db_path) { return "fandhost verify " + db_path; }
namespace {

// What a file that is no regular file is, for a message.
const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

}  // namespace

Connection::Connection(const std::string& path, Mode mode) : path_(path), conninfo_(path) {
  // SQLite reads some names its own way (":memory:", "" as a temporary database, and
  // "file:" as a URI): a relative path is handed over as "./path", always a file.
  if (path.empty()) throw DatabaseError("the name of the database is empty");
  if (pg::IsPostgres(path)) {
    server_ = std::make_unique<pg::Connection>(path);
    path_ = server_->shown();
    if (mode == Mode::kReadOnly) server_->Exec("SET default_transaction_read_only = on");
    return;
  }
  std::string file = path[0] == '/' ? path : "./" + path;
  struct stat st {};
  bool exists = stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    throw DatabaseError(std::string(mode == Mode::kCreateNew ? "cannot create" : "cannot open") +
                        " database " + path + ": " + std::strerror(errno));
  }
  if (mode != Mode::kCreateNew && !exists)
    throw DatabaseError("database " + path + " does not exist");
  if (mode == Mode::kCreateNew && exists)
    throw DatabaseError("database " + path + " exists already");
  // Whatever else SQLite would be given (a device, a FIFO, a directory), it would write
  // its journal beside it, or block on it.
  if (exists && !S_ISREG(st.st_mode)) {
    throw DatabaseError("database " + path + " is " + KindOf(st.st_mode) +
                        ", not a regular file; nothing was changed");
  }
  if (mode != Mode::kCreateNew && st.st_size == 0) {
    throw DatabaseError(path +
                        " is an empty file, not a host database; create one with fandhost init");
  }
  if (mode == Mode::kCreateNew) {
    // The books are their owner's: readable by nobody else whatever the umask. SQLite
    // gives its write-ahead log, index and journal the database's permissions, so that a
    // chmod of the database later holds for them too. O_EXCL: never through a link, nor
    // over a file that came meanwhile.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) throw DatabaseError("database " + path + " exists already");
      throw DatabaseError("cannot create database " + path + ": " + std::strerror(errno));
    }
    int chmod_error = fchmod(fd, 0600) == 0 ? 0 : errno;
    close(fd);
    if (chmod_error != 0) {
      unlink(path.c_str());
      throw DatabaseError("cannot create database " + path + ": " + std::strerror(chmod_error));
    }
  }
  // A connection is used by one thread only: SQLite need not lock around each call. The
  // file exists by now (an empty one is a new database to SQLite).
  int flags = (mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
              SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(file.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    if (mode == Mode::kCreateNew) unlink(path.c_str());
    throw DatabaseError("cannot open database " + path + ": " + msg);
  }
  sqlite3_extended_result_codes(db_, 1);
  // Another writer (a hand edit, a second run) holds the lock: wait a while for it.
  sqlite3_busy_handler(db_, &Connection::OnBusy, this);
  // Beside the read-only open: no statement may write, not even to a temporary table.
  if (mode == Mode::kReadOnly)
    sqlite3_exec(db_, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
}

Connection::~Connection() {
  // The descriptors of the write-out go only after SQLite's locks (see OpenWriteOutFiles);
  // a connection that SQLite could not close keeps them.
  if (sqlite3_close(db_) != SQLITE_OK) return;
  for (int fd : {write_out_.database, write_out_.log}) {
    if (fd >= 0) close(fd);
  }
}

Connection::WriteOutFiles Connection::OpenWriteOutFiles() {
  if (!write_out_opened_ && !server_) {
    write_out_opened_ = true;
    write_out_.database = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    write_out_.log = open((path_ + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
  }
  return write_out_;
}

void Connection::StartLogWriteOut() {
#ifdef SYNC_FILE_RANGE_WRITE
  if (server_) return;
  // Only a hint: a failure costs the commit a longer sync, nothing else.
  int log = OpenWriteOutFiles().log;
  if (log >= 0) sync_file_range(log, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

void Connection::WroteBatch() {
  if (++batches_ % kBatchesPerLogWriteOut == 0) StartLogWriteOut();
}

BackgroundWriteOut::BackgroundWriteOut(Connection& db) {
#ifdef SYNC_FILE_RANGE_WRITE
  if (ThreadSetting() < 2 || db.on_server()) return;
  Connection::WriteOutFiles files = db.OpenWriteOutFiles();
  thread_.Start([this, files] {
    Begin();
    while (!stop_.load(std::memory_order_relaxed)) {
      for (int fd : {files.database, files.log}) {
        if (fd >= 0) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  begun_.wait(false);
  if (stop_) thread_.Join();  // failed before its loop: throws that
#else
  (void)db;
#endif
}

int Connection::OnBusy(void* self, int attempts) {
  using std::chrono::milliseconds;
  auto* c = static_cast<Connection*>(self);
  auto now = std::chrono::steady_clock::now();
  if (attempts == 0) {
    c->busy_since_ = now;
    c->said_waiting_ = false;
    c->holder_.clear();
  }
  auto waited = std::chrono::duration_cast<milliseconds>(now - c->busy_since_).count();
  if (!c->forever_) {
    // A run holds the database for as long as its program works: waiting for its write
    // lock is in vain. Its mark is made just after it took the lock, so it is looked at
    // again.
    if (c->beginning_write_ && (attempts == 0 || now - c->probed_ >= milliseconds(100))) {
      c->probed_ = now;
      c->holder_ = MarkedHolder(c->path_);
      if (!c->holder_.empty()) return 0;
    }
    if (waited >= kBoundedWaitMs) return 0;
  } else if (c->give_up_ && c->give_up_()) {
    return 0;
  }
  if (waited >= 1000 && !c->said_waiting_) {
    c->said_waiting_ = true;
    c->Notice(
        "waiting for another connection to " + c->path_ + " to end its reading or writing, " +
        (c->forever_ ? c->purpose_ : "at most " + std::to_string(kBoundedWaitMs / 1000) + " s"));
  }
  // 1 ms at first, then 10 ms: short locks pass quickly, long ones cost little.
  std::this_thread::sleep_for(milliseconds(attempts < 10 ? 1 : 10));
  return 1;
}

void Connection::Notice(const std::string& line) {
  if (notice_) {
    notice_(line);
    return;
  }
  std::string s = "fandhost: " + line + "\n";
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

void Connection::WaitForever(std::string purpose, std::function<bool()> give_up) {
  forever_ = true;
  purpose_ = std::move(purpose);
  give_up_ = std::move(give_up);
  if (server_) {
    server_->WaitForever([this] {
      Notice("waiting for another connection to " + path_ + " to release its lock, " + purpose_);
    });
  }
}

std::vector<std::string> Connection::Check(bool full, int limit) {
  if (server_) return {};  // the server keeps its own files sound
  // The check reads every page once: a small cache serves it as well, and keeps the
  // pages it read from taking the run's memory.
  long long cache = 0;
  {
    Statement size = Prepare("PRAGMA cache_size");
    if (size.Step()) cache = size.ColumnInt(0);
  }
  Exec("PRAGMA cache_size = -256");
  struct Restore {
    Connection& c;
    long long cache;
    ~Restore() {
      std::string sql = "PRAGMA cache_size = " + std::to_string(cache);
      sqlite3_exec(c.db_, sql.c_str(), nullptr, nullptr, nullptr);
      sqlite3_db_release_memory(c.db_);
    }
  } restore{*this, cache};
  Statement st = Prepare(std::string(full ? "PRAGMA integrity_check(" : "PRAGMA quick_check(") +
                         std::to_string(limit) + ")");
  std::vector<std::string> problems;
  for (;;) {
    int rc = sqlite3_step(st.raw());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      int code = sqlite3_extended_errcode(db_) & 0xFF;
      // Damage that stops the check itself is what it found.
      if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB) Throw("database " + path_);
      problems.push_back(sqlite3_errmsg(db_));
      break;
    }
    // A row may hold several lines, under a heading of the schema ("*** in database
    // main ***"): one problem a line.
    std::string_view text = st.ColumnText(0);
    while (!text.empty()) {
      std::size_t end = std::min(text.find('\n'), text.size());
      std::string_view line = text.substr(0, end);
      if (line != "ok" && !line.starts_with("*** ")) problems.emplace_back(line);
      text.remove_prefix(std::min(end + 1, text.size()));
    }
  }
  return problems;
}

void Connection::Throw(const std::string& what) {
  int code = sqlite3_extended_errcode(db_) & 0xFF;
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
    throw StorageError(what + ": " + SqliteMessage(db_) + " (the database is damaged; " +
                       VerifyCommand(path_) + " checks it)");
  }
  if ((sqlite3_extended_errcode(db_) & 0xFF) == SQLITE_BUSY) {
    if (beginning_write_ && !holder_.empty()) {
      throw DatabaseBusy("database " + path_ + " is in use by " + holder_);
    }
    throw DatabaseBusy(
        what + ": " + SqliteMessage(db_) + " by another connection" +
        (forever_ ? "" : " for longer than " + std::to_string(kBoundedWaitMs / 1000) + " s"));
  }
  throw StorageError(what + ": " + SqliteMessage(db_));
}

void Connection::RequireWritable() {
  if (server_) {
    // A role that may not write is told so by its first write, which changes nothing.
    return;
  }
  auto unwritable = [](const std::string& p) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return false;
    // Even for root, a file that nobody may write is meant to stay as it is.
    return access(p.c_str(), W_OK) != 0 || (st.st_mode & 0222) == 0;
  };
  if (sqlite3_db_readonly(db_, "main") == 1 || unwritable(path_)) {
    throw DatabaseError("database " + path_ + " is read-only; nothing was started");
  }
  std::size_t slash = path_.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
  if (unwritable(dir)) {
    throw DatabaseError("the directory " + dir + " of database " + path_ +
                        " is read-only: SQLite cannot keep its journal there; nothing was started");
  }
}

bool Connection::UseWriteAheadLog() {
  if (server_) return true;  // readers never stand in a writer's way there
  auto mode = [&]() {
    Statement st = Prepare("PRAGMA journal_mode");
    st.Step();
    return std::string(st.ColumnText(0));
  };
  if (mode() == "wal") return true;
  // No wait: a reader in the old mode keeps it so; the run then waits at its commit.
  sqlite3_busy_handler(db_, nullptr, nullptr);
  std::string now;
  try {
    Statement st = Prepare("PRAGMA journal_mode = WAL");
    if (st.Step()) now = st.ColumnText(0);
  } catch (const StorageError&) {
  }
  sqlite3_busy_handler(db_, &Connection::OnBusy, this);
  return now == "wal";
}

void Connection::Fail(std::string_view what) {
  if (server_) throw StorageError(std::string(what));
  Throw(std::string(what));
}

void Connection::Exec(std::string_view sql) {
  if (server_) {
    server_->Exec(pg::TranslateSql(sql));
    return;
  }
  std::string s(sql);
  char* err = nullptr;
  if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    sqlite3_free(err);
    Throw("database " + path_);
  }
}

void Connection::Begin() { Exec(server_ ? "BEGIN ISOLATION LEVEL REPEATABLE READ" : "BEGIN"); }

void Connection::Commit() {
  if (!server_) {
    Exec("COMMIT");
    return;
  }
  struct Unlock {
    Connection& c;
    ~Unlock() { c.ReleaseServerLock(); }
  } unlock{*this};
  // The server ends a failed transaction's COMMIT as a ROLLBACK, without an error.
  pg::Result r = server_->Query("COMMIT");
  if (std::string_view(PQcmdStatus(r.raw())) != "COMMIT") {
    throw StorageError("database " + path_ +
                       ": the transaction had failed and was rolled back; nothing was kept");
  }
}

void Connection::Rollback() {
  if (!server_) {
    Exec("ROLLBACK");
    return;
  }
  struct Unlock {
    Connection& c;
    ~Unlock() { c.ReleaseServerLock(); }
  } unlock{*this};
  server_->Exec("ROLLBACK");
}

void Connection::ReleaseServerLock() noexcept {
  if (!server_locked_) return;
  server_locked_ = false;
  try {
    server_->AdvisoryUnlock(pg::InstallationLockKey(*server_));
  } catch (...) {
    // A lost connection has dropped the lock with the session.
  }
}

void Connection::BeginWrite() {
  if (server_) {
    long long key = pg::InstallationLockKey(*server_);
    if (!server_locked_) {
      if (!server_->TryAdvisoryLock(key)) {
        std::string holder = pg::InstallationHolder(*server_);
        throw DatabaseBusy("database " + path_ + " is in use by " +
                           (holder.empty() ? "another connection" : holder));
      }
      server_locked_ = true;
    }
    try {
      server_->Exec("BEGIN ISOLATION LEVEL REPEATABLE READ");
    } catch (...) {
      ReleaseServerLock();
      throw;
    }
    return;
  }
  beginning_write_ = true;
  try {
    Exec("BEGIN IMMEDIATE");
  } catch (...) {
    beginning_write_ = false;
    throw;
  }
  beginning_write_ = false;
}

Statement Connection::Prepare(std::string_view sql) { return Statement(*this, sql); }

Statement::Statement(Connection& conn, std::string_view sql) : conn_(&conn) {
  if (conn.on_server()) {
    server_ = std::make_unique<pg::ServerStatement>(conn.server(), sql);
    return;
  }
  if (sqlite3_prepare_v2(conn.raw(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK) {
    conn.Fail("database " + conn.path());
  }
}

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(other.stmt_), server_(std::move(other.server_)) {
  other.stmt_ = nullptr;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

namespace {
// A double in the text form that reads back to the same value.
std::string DoubleText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}
}  // namespace

void Statement::BindNull(int i) {
  if (server_) return server_->Bind(i, std::nullopt);
  if (sqlite3_bind_null(stmt_, i) != SQLITE_OK) conn_->Fail("bind");
}

void Statement::BindText(int i, std::string_view text) {
  if (server_) return server_->Bind(i, std::string(text));
  if (sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    conn_->Fail("bind");
  }
}

void Statement::BindTextInPlace(int i, std::string_view text) {
  if (server_) return server_->Bind(i, std::string(text));
  if (sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) !=
      SQLITE_OK) {
    conn_->Fail("bind");
  }
}

void Statement::BindDouble(int i, double d) {
  if (server_) return server_->Bind(i, DoubleText(d));
  if (sqlite3_bind_double(stmt_, i, d) != SQLITE_OK) conn_->Fail("bind");
}

void Statement::BindInt(int i, long long v) {
  if (server_) return server_->Bind(i, std::to_string(v));
  if (sqlite3_bind_int64(stmt_, i, v) != SQLITE_OK) conn_->Fail("bind");
}

bool Statement::Step() {
  if (server_) return server_->Step();
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  conn_->Fail("database " + conn_->path());
}

void Statement::Reset() {
  if (server_) {
    server_->Reset();
    server_->ClearBindings();
    return;
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void Statement::Rewind() {
  if (server_) return server_->Reset();
  sqlite3_reset(stmt_);
}

int Statement::ColumnType(int i) {
  return server_ ? server_->ColumnType(i) : sqlite3_column_type(stmt_, i);
}

double Statement::ColumnDouble(int i) {
  return server_ ? server_->ColumnDouble(i) : sqlite3_column_double(stmt_, i);
}

long long Statement::ColumnInt(int i) {
  return server_ ? server_->ColumnInt(i) : sqlite3_column_int64(stmt_, i);
}

int Statement::ColumnCount() {
  return server_ ? server_->ColumnCount() : sqlite3_column_count(stmt_);
}

void Statement::BindBlob(int i, std::string_view bytes) {
  if (server_) {
    // bytea's text form: \x and two hex digits a byte.
    static const char* kHex = "0123456789abcdef";
    std::string text = "\\x";
    for (unsigned char c : bytes) {
      text.push_back(kHex[c >> 4]);
      text.push_back(kHex[c & 15]);
    }
    return server_->Bind(i, std::move(text));
  }
  if (sqlite3_bind_blob64(stmt_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
    conn_->Fail("bind");
  }
}

std::string_view Statement::ColumnBlob(int i) {
  if (server_) return server_->ColumnBlob(i);
  const void* p = sqlite3_column_blob(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string_view();
}

std::string_view Statement::ColumnText(int i) {
  if (server_) return server_->ColumnText(i);
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

bool InWriteAheadLog(Connection& db) {
  if (db.on_server()) return true;  // readers never stand in a writer's way there
  Statement st = db.Prepare("PRAGMA journal_mode");
  return st.Step() && st.ColumnText(0) == "wal";
}

}  // namespace fand::host

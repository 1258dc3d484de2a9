// A thin RAII layer over the SQLite C API: a connection, prepared statements, and the
// quoting of identifiers. A connection whose path names a PostgreSQL server (pq.h:
// IsPostgres) runs the same statements there instead (postgres/pg_dialect.h: SQLite's
// dialect, translated in two small ways), so that a typed call of the storage is
// written once for both; what differs asks on_server(). Every failure of SQLite throws StorageError
// (database_error.h) with SQLite's message (and the system's reason where there is one: "No space
// left on device"). Only the storage uses it: above the storage, a run holds a RunStore
// (run_store.h) and a command a Database (database.h).
//
// Connections wait for the locks of others through one busy handler: a bounded wait by
// default, or (WaitForever) as long as it takes. Every wait says once, after a second,
// what it waits for; BeginWrite's gives up at once when a run of fandhost holds the
// database (run_mark.h) and names that run.

#ifndef FAND_HOST_STORAGE_SQL_H_
#define FAND_HOST_STORAGE_SQL_H_

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/storage/database.h"
#include "host/storage/database_error.h"
#include "host/storage/identifier.h"
#include "host/storage/threads.h"

namespace fand::host {

namespace pg {
class Connection;       // postgres/pq.h
class ServerStatement;  // postgres/pg_dialect.h
}  // namespace pg

class Statement;
class Database;  // database.h

// The connection of a Database, for the storage's typed calls on it.
class Connection;
Connection& SqlOf(Database& db);

// Every Statement prepared on a connection must end before it; `waiting` of
// WaitForever must stay callable while it is set.
class Connection {
 public:
  enum class Mode { kExisting, kCreateNew, kReadOnly };

  // kExisting opens a database that must exist (never creates one by accident) and is
  // no empty file (that is no host database: SQLite would write a header into it);
  // kCreateNew creates a database, readable and writable by its owner only, and refuses
  // a path that exists already; kReadOnly opens an existing one as kExisting does, for
  // reading only (SQLite's read-only mode and query_only: no statement on it can change
  // the database). Each refuses an empty path and a file that is not a regular file (a
  // device, a FIFO, a directory) before SQLite sees it.
  //
  // A path that names a server (pq.h: IsPostgres) connects to it instead: kReadOnly
  // makes every transaction read-only; kCreateNew and kExisting connect alike (whether
  // an installation is there is the schema's affair).
  Connection(const std::string& path, Mode mode);
  ~Connection();

  // Whether the database is on a PostgreSQL server: then raw() is null, server() is the
  // server's connection, and the SQLite-only calls below (the check, the log's mode,
  // write-out hints) do nothing.
  bool on_server() const { return server_ != nullptr; }
  pg::Connection& server() { return *server_; }
  // The path or connection string as given, for a second connection to the same
  // database; never for a message (path() is what messages show: no password).
  const std::string& conninfo() const { return conninfo_; }

  // Transactions: BEGIN (a read of one state throughout: on a server REPEATABLE READ),
  // COMMIT (a server's refused commit fails) and ROLLBACK. BeginWrite below is the
  // writer's begin.
  void Begin();
  void Commit();
  void Rollback();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Exec(std::string_view sql);

  // BEGIN IMMEDIATE: the write transaction of a command. Its wait for another writer
  // gives up at once when a run of fandhost holds the database (its mark names it):
  // such a wait would outlast any bound. Other waits (a reader's for a commit) wait.
  // On a server: the installation's lock (pg_dialect.h), taken without waiting (a
  // holder is named in the DatabaseBusy) and kept until Commit or Rollback, then a
  // REPEATABLE READ transaction that sees every commit made before the lock was given.
  void BeginWrite();

  // Throws DatabaseError unless the database and its directory (where SQLite keeps its
  // journal or write-ahead log) can be written: a read-only file or directory, or one
  // with no write permission for anybody.
  void RequireWritable();

  // Keeps the database in write-ahead-log mode, so that readers do not stand in the way
  // of a commit. Outside a transaction; a database that cannot switch now (another
  // connection holds it in the old mode) stays as it is. Returns whether it is in WAL.
  bool UseWriteAheadLog();

  // SQLite's check of the database file: `PRAGMA quick_check` (every page and record
  // well formed, no page used twice or lost), or with `full` `PRAGMA integrity_check`
  // (also every index against its table). The problems found, at most `limit`; none
  // when the file is sound. Reads the whole database.
  std::vector<std::string> Check(bool full = false, int limit = 20);

  // Asks the system to start writing the pages that SQLite has written to the database's
  // write-ahead log out to the disk, without waiting, so that the sync at the commit has
  // less left to wait for. Touches no SQLite state: it may run on another thread while
  // the connection is in use, though not on two at once. Does nothing where the system
  // cannot.
  void StartLogWriteOut();
  // Called after each batch of appends written on the connection's own thread: every
  // kBatchesPerLogWriteOut-th call starts the log's write-out.
  void WroteBatch();

  // Descriptors of the database file and of its write-ahead log for BackgroundWriteOut
  // (-1 where one cannot be opened), opened at the first call. They stay open until
  // SQLite has closed the database: on Linux, closing any descriptor of a file drops
  // every POSIX lock that the process holds on it, SQLite's own locks among them.
  struct WriteOutFiles {
    int database = -1;
    int log = -1;
  };
  WriteOutFiles OpenWriteOutFiles();

  // Where a wait says, after a second, that it waits (one line each); standard error,
  // after "fandhost: ", while none is set.
  void SetNotice(std::function<void(std::string_view)> notice) { notice_ = std::move(notice); }

  // From now on, waits for the locks of other connections as long as it takes, saying
  // after a second that it waits `purpose` ("to commit the run"), unless `give_up` says
  // to stop (checked at every retry; then the statement fails with DatabaseBusy).
  void WaitForever(std::string purpose, std::function<bool()> give_up = {});
  Statement Prepare(std::string_view sql);
  sqlite3* raw() { return db_; }
  const std::string& path() const { return path_; }

  // A DatabaseError with `what` and SQLite's current message.
  [[noreturn]] void Fail(std::string_view what);

 private:
  static int OnBusy(void* self, int attempts);
  void ReleaseServerLock() noexcept;
  void Notice(const std::string& line);
  // Throws the failure of a statement: DatabaseBusy when a lock was not given.
  [[noreturn]] void Throw(const std::string& what);

  static constexpr unsigned kBatchesPerLogWriteOut = 16;

  sqlite3* db_ = nullptr;
  std::unique_ptr<pg::Connection> server_;  // a database on a server; db_ is null then
  bool server_locked_ = false;              // BeginWrite holds the installation's lock
  std::string path_;
  std::string conninfo_;
  unsigned batches_ = 0;  // WroteBatch calls
  bool write_out_opened_ = false;
  WriteOutFiles write_out_;
  std::function<void(std::string_view)> notice_;
  bool forever_ = false;           // WaitForever's; false: the bounded wait
  std::string purpose_;            // WaitForever's: what the wait is for
  std::function<bool()> give_up_;  // WaitForever's
  bool said_waiting_ = false;
  bool beginning_write_ = false;  // within BeginWrite: a run's mark ends the wait
  std::string holder_;  // the run that held the database at the last wait, as its mark says
  std::chrono::steady_clock::time_point busy_since_;  // start of the current wait
  std::chrono::steady_clock::time_point probed_;      // last look at the mark
};

// While it lives, a thread of its own asks the system every millisecond to start
// writing out what has been written to the database of `db` and to its write-ahead
// log, so that the syncs at the end of a long commit (of the log, then of the database
// after the checkpoint) find most of it on the disk already. Only a hint: it changes
// nothing that is written, and does nothing where the system cannot, nor under the
// thread setting 1 (threads.h). It touches no SQLite state, so `db` may be used
// meanwhile; `db` must outlive it. Once its loop runs, nothing in it can fail: the
// constructor waits until it runs and throws ThreadError when the thread could not
// start or failed before, so that the commit has not begun.
class BackgroundWriteOut {
 public:
  explicit BackgroundWriteOut(Connection& db);
  ~BackgroundWriteOut() = default;  // stops and joins the thread
  BackgroundWriteOut(const BackgroundWriteOut&) = delete;
  BackgroundWriteOut& operator=(const BackgroundWriteOut&) = delete;

 private:
  void Stop() {
    stop_ = true;
    Begin();
  }
  void Begin() {
    begun_ = true;
    begun_.notify_all();
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> begun_{false};  // the loop runs, or the thread has failed
  ThreadGroup thread_{[this] { Stop(); }};
};

// The connection must outlive the statement; a text bound in place must outlive the
// statement's next reset.
class Statement {
 public:
  Statement(Connection& conn, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;

  // Binding: parameters count from 1. Texts are copied by SQLite.
  void BindNull(int i);
  void BindText(int i, std::string_view text);
  // The text is not copied: it must stay as it is until the statement is reset.
  void BindTextInPlace(int i, std::string_view text);
  void BindDouble(int i, double d);
  void BindInt(int i, long long v);
  void BindBlob(int i, std::string_view bytes);  // copied by SQLite

  // Steps once; true while a row is there, false when done.
  bool Step();
  // Resets for another execution with new bindings.
  void Reset();
  // Resets for another execution that binds every parameter again.
  void Rewind();

  // SQLITE_INTEGER ... SQLITE_NULL (on a server: pg_dialect.h's mapping).
  int ColumnType(int i);
  std::string_view ColumnText(int i);
  double ColumnDouble(int i);
  long long ColumnInt(int i);
  // The bytes of a BLOB (or of any value, as SQLite gives them); valid until the next step.
  std::string_view ColumnBlob(int i);
  int ColumnCount();
  // SQLite's statement; null on a server.
  sqlite3_stmt* raw() { return stmt_; }

 private:
  Connection* conn_;
  sqlite3_stmt* stmt_ = nullptr;
  std::unique_ptr<pg::ServerStatement> server_;  // on a server, in place of stmt_
};

// Whether the database of `db` is in write-ahead-log mode.
bool InWriteAheadLog(Connection& db);

}  // namespace fand::host

#endif  // FAND_HOST_STORAGE_SQL_H_

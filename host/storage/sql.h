// A thin RAII layer over the SQLite C API: a connection, prepared statements, and the
// quoting of identifiers. Every failure of SQLite throws StorageError (database_error.h)
// with SQLite's message (and the system's reason where there is one: "No space left on
// device").
//
// Connections wait for the locks of others through one busy handler: a bounded wait by
// default, or (WaitForever) as long as it takes, saying once that they wait.

#ifndef FAND_HOST_STORAGE_SQL_H_
#define FAND_HOST_STORAGE_SQL_H_

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "host/storage/database_error.h"
#include "host/storage/threads.h"

namespace fand::host {

// `name` as an SQL identifier: in double quotes, inner double quotes doubled.
std::string QuoteIdentifier(std::string_view name);

class Statement;

// Every Statement prepared on a connection must end before it; `waiting` of
// WaitForever must stay callable while it is set.
class Connection {
 public:
  enum class Mode { kExisting, kCreateNew };

  // kExisting opens a database that must exist (never creates one by accident) and is
  // no empty file (that is no host database: SQLite would write a header into it);
  // kCreateNew creates a database, readable and writable by its owner only, and refuses
  // a path that exists already. Either refuses an empty path and a file that is not a
  // regular file (a device, a FIFO, a directory) before SQLite sees it.
  Connection(const std::string& path, Mode mode);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Exec(std::string_view sql);

  // Throws DatabaseError unless the database and its directory (where SQLite keeps its
  // journal or write-ahead log) can be written: a read-only file or directory, or one
  // with no write permission for anybody.
  void RequireWritable();

  // Keeps the database in write-ahead-log mode, so that readers do not stand in the way
  // of a commit. Outside a transaction; a database that cannot switch now (another
  // connection holds it in the old mode) stays as it is. Returns whether it is in WAL.
  bool UseWriteAheadLog();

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

  // From now on, waits for the locks of other connections as long as it takes; after a
  // second of waiting, `waiting` is called once (to say so). Empty: back to the bounded
  // wait.
  void WaitForever(std::function<void()> waiting);
  Statement Prepare(std::string_view sql);
  sqlite3* raw() { return db_; }
  const std::string& path() const { return path_; }

  // A DatabaseError with `what` and SQLite's current message.
  [[noreturn]] void Fail(std::string_view what);

 private:
  static int OnBusy(void* self, int attempts);

  static constexpr unsigned kBatchesPerLogWriteOut = 16;

  sqlite3* db_ = nullptr;
  std::string path_;
  unsigned batches_ = 0;  // WroteBatch calls
  bool write_out_opened_ = false;
  WriteOutFiles write_out_;
  std::function<void()> waiting_;  // WaitForever's; empty: bounded wait
  bool said_waiting_ = false;
  std::chrono::steady_clock::time_point busy_since_;  // start of the current wait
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
  void Rewind() { sqlite3_reset(stmt_); }

  int ColumnType(int i) { return sqlite3_column_type(stmt_, i); }
  std::string_view ColumnText(int i);
  double ColumnDouble(int i) { return sqlite3_column_double(stmt_, i); }
  long long ColumnInt(int i) { return sqlite3_column_int64(stmt_, i); }
  // The bytes of a BLOB (or of any value, as SQLite gives them); valid until the next step.
  std::string_view ColumnBlob(int i);
  int ColumnCount() { return sqlite3_column_count(stmt_); }

 private:
  Connection* conn_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace fand::host

#endif  // FAND_HOST_STORAGE_SQL_H_

// The storage of one program run: the database opened for writing with the run's
// transaction, the connection that reads what the run has not changed, and the thread
// that writes the run's appends (where the thread setting gives it one). Everything the session and
// the run ask of the database goes through its typed calls; none of them hands out a connection.
//
// The store begins the run's transaction when it opens (immediate: the run holds the
// write lock from the start, so that its appends cannot fail at the end because someone
// else wrote meanwhile) and rolls it back when it ends without Commit.
//
// On a PostgreSQL server the run holds the installation's advisory lock (taken without
// waiting before its transaction begins, so that the transaction sees every commit made
// before; a second run is told who holds it), its transaction is REPEATABLE READ, a file
// it appends to is locked against other writers from its first batch on (readers go
// on), and the reader connection reads in the run's snapshot. A lost connection fails
// the run's next call, and the server keeps nothing of the run.
//
// Every StoredFile that OpenFile gives must end before the store, and after
// StopAppends (or Commit) when the run appended to it; the store is used by
// one thread at a time (its own threads aside).

#ifndef FAND_HOST_STORAGE_RUN_STORE_H_
#define FAND_HOST_STORAGE_RUN_STORE_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/storage/database.h"
#include "host/storage/records.h"
#include "host/storage/schema.h"
#include "host/storage/threads.h"

namespace fand::host {

class AppendWriter;  // append_writer.h
class Connection;    // sql.h
class StoredFile;    // records.h
namespace pg {
class Transaction;  // postgres/pq.h
}  // namespace pg

// How a run holds its database, in one place for the store and for the benchmark's
// floor program (bench/floor.cc), so that the floor cannot drift from what a run does.
// BeginRun refuses a database that cannot be written (DatabaseError), keeps it in
// write-ahead-log mode where it can (returns whether it is) and begins the run's
// transaction, immediate.
bool BeginRun(Connection& db);
// The writer of a run's appends on `db` (which must outlive it): between batches it
// starts the write-out of the log, so that the commit waits less.
std::unique_ptr<AppendWriter> RunAppendWriter(Connection& db);
// Commits the run's transaction while a thread asks the system to write the database
// and its log out (the commit writes the run's pages twice and syncs each).
void CommitRun(Connection& db);

class RunStore {
 public:
  // Opens the database at `db_path` (it must exist and be writable), keeps it in
  // write-ahead-log mode where it can and begins the run's transaction. The waits for
  // other connections' locks say so on `notice` (one line each), which must stay
  // callable while the store lives. Throws DatabaseError.
  RunStore(const std::string& db_path, std::function<void(std::string_view)> notice);
  ~RunStore();  // rolls back unless Commit() has committed
  RunStore(const RunStore&) = delete;
  RunStore& operator=(const RunStore&) = delete;

  // The description of the files, as the run's transaction sees it.
  std::vector<FileSchema> ReadSchema();

  // The records of `file` (which must outlive what is returned) as the run reads and
  // appends them, not yet checked (StoredFile::Check). The first file opened opens the
  // reader connection where the database allows one.
  std::unique_ptr<StoredFile> OpenFile(const FileSchema& file);

  // From now on the appends are written on a thread of their own (append_writer.h),
  // where the thread setting (threads.h) leaves that thread a processor beside the
  // `busy` ones; for files opened from then on. Throws ThreadError when the thread
  // cannot start.
  void WriteAppendsOnAThread(unsigned busy);

  // Waits until the append writer (if any) has written every batch handed to it, so that the
  // typed calls below see every record the run appended. Throws StorageError.
  void Drain();

  // Waits for the appends handed to the writer and ends its thread, without throwing:
  // for the owner of the StoredFiles, before they end (a job of the writer uses their
  // statements). Appends after it are written at once.
  void StopAppends() noexcept;

  // Whether the run's transaction is still open and can commit (SQLite may roll it back
  // on its own; a server's fails with a failed statement or a lost connection).
  bool InTransaction();

  // Names the run to a second command that finds the installation held ("a run of
  // stockpost"): on a server as the connection's application name, which the lock's
  // holder shows (pg_dialect.h); SQLite's holder is named by the run's mark (run_mark.h).
  void NameHolder(std::string_view what);
  bool on_server();

  // Commits the run's transaction, waiting for other connections as long as it takes
  // (saying so on the notice) or until `give_up` says to stop (then DatabaseBusy).
  // Every StoredFile must have ended.
  void Commit(std::function<bool()> give_up);

  // Rows of table `table` now.
  long long Count(const std::string& table);
  // The first and last rowid of the last `n` rows of `table` (n > 0): while the run
  // holds the write lock, the rows it appended.
  std::pair<long long, long long> LastRowids(const std::string& table, long long n);

  // The error file's record (KodChyba) at `rowid`: its message (Hlaseni, trailing blanks
  // removed; NULL as empty) and its Poradi (nullopt for NULL); nullopt without the row.
  struct ErrorRecord {
    std::string message;
    std::optional<double> poradi;
  };
  std::optional<ErrorRecord> ReadErrorRecord(long long rowid);
  // The message of the error file's last record, trailing blanks removed; nullopt
  // without a record or for a NULL message.
  std::optional<std::string> LastErrorMessage();

  bool InWriteAheadLog() { return db_.InWriteAheadLog(); }
  // SQLite's quick check of the whole database file as the run found it
  // (Database::Check). Where CheckAlongside() says so, it runs on a connection and a
  // thread of its own beside the program, from the first file opened on (the program's
  // channel is set up by then), and Check() waits for its end; elsewhere Check() checks
  // at once. In write-ahead-log mode the check's connection reads the database as it
  // was before the run, and holds up none of the run's writes. Throws DatabaseError
  // when the check cannot be made.
  bool CheckAlongside();
  std::vector<std::string> Check();
  const std::string& path() const { return db_.path(); }

  // The run's database, inside the run's transaction, for the run log's calls
  // (run_log_store.h) and the query layer (books.h).
  Database& database() { return db_; }

 private:
  Database db_;
  // A second connection, in write-ahead-log mode, for reading what the run has not
  // changed (records.h); null without one. Ended before the commit. On a server it reads
  // in the snapshot of the run's transaction, in reader_snapshot_ (which ends first).
  std::unique_ptr<Connection> reader_;
  std::unique_ptr<pg::Transaction> reader_snapshot_;
  // On a server: per file, the `_rec`s its stored file gave the run's appends, so that
  // LastRowids need not look for them among the rows.
  std::map<std::string, StoredFile::Appended> appended_;
  bool wal_ = false;  // the database is in write-ahead-log mode: a reader may be opened
  // Writes the appends' batches; stopped before the connection is used at the end.
  // Null: they are written at once.
  std::unique_ptr<AppendWriter> writer_;
  bool committed_ = false;
  // The check beside the program: its connection (which outlives the thread), its
  // problems (the thread's until it has been joined), and whether it was started.
  std::unique_ptr<Connection> check_connection_;
  std::vector<std::string> check_problems_;
  bool check_started_ = false;
  ThreadGroup check_thread_{[this] { InterruptCheck(); }};
  void StartCheck();
  void InterruptCheck() noexcept;
};

}  // namespace fand::host

#endif  // FAND_HOST_STORAGE_RUN_STORE_H_

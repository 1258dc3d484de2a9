// A host database as the commands that are not runs hold it: opened for reading only,
// for writing, or created new, with its transaction begun and ended by typed calls.
// What is read or written through it is asked of the storage's typed calls that take
// a Database (run_log_store.h, books.h, transfer_store.h, ...); nothing above the
// storage sees how it is stored.
//
// A Database is used by one thread at a time. Closing it rolls back a transaction that
// was not committed.

#ifndef FAND_HOST_STORAGE_DATABASE_H_
#define FAND_HOST_STORAGE_DATABASE_H_

#include <memory>
#include <string>
#include <vector>

#include "host/storage/database_error.h"

namespace fand::host {

class Connection;  // sql.h: the storage's own layer

// The command that checks the database at `db_path`, as messages of damage name it.
std::string VerifyCommand(const std::string& db_path);

class Database {
 public:
  // kExisting: a database that must exist, for reading and writing; kCreateNew: a new
  // one (refused where the path exists), readable and writable by its owner only;
  // kReadOnly: an existing one that nothing through this handle can change. Throws
  // DatabaseError.
  enum class Mode { kExisting, kCreateNew, kReadOnly };
  Database(const std::string& path, Mode mode);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // A transaction that reads one state of the database throughout (taking no lock
  // until it reads); one that holds the write lock from its start, so that nobody
  // writes between its reads and its writes (its wait for another writer gives up at
  // once when a run of fandhost holds the database, naming that run).
  void Begin();
  void BeginWrite();
  void Commit();
  void Rollback();

  // Whether the database is in write-ahead-log mode: other connections then read what
  // was last committed, without waiting for a writer's transaction.
  bool InWriteAheadLog();

  // The problems that SQLite's check of the database file finds (a quick check, or with
  // `full` the integrity check), at most `limit`; none when the file is sound. Reads the
  // whole database.
  std::vector<std::string> Check(bool full = false, int limit = 20);

  // What a second writer is told holds the database while this one writes ("an import
  // into BS1206"): on a server the name its connection shows (its lock's holder is named
  // by it); in a SQLite file its run mark (run_mark.h) says it, and this does nothing.
  void NameHolder(const std::string& what);

  // Rows of table `table` (a host file's name), as the transaction sees them.
  long long Count(const std::string& table);

  // The database as messages name it (on a server: without a password).
  const std::string& path() const;
  // Whether it is on a PostgreSQL server (pq.h: IsPostgres), where SQLite's check of a
  // file has nothing to check.
  bool on_server() const;

 private:
  friend Connection& SqlOf(Database& db);
  std::unique_ptr<Connection> conn_;
};

}  // namespace fand::host

#endif  // FAND_HOST_STORAGE_DATABASE_H_

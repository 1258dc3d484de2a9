// The failures of the host's database, as every part of the host reports them: the
// SQLite layer (sql.h) throws them, and the engine (session.h), the database format
// and the transfers pass them on.

#ifndef FAND_HOST_STORAGE_DATABASE_ERROR_H_
#define FAND_HOST_STORAGE_DATABASE_ERROR_H_

#include <stdexcept>

namespace fand::host {

// The database cannot be used: it is missing, it breaks the format, or SQLite failed.
// what() is a complete message in UTF-8 that names what is wrong.
class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// SQLite itself failed (disk full, a file too large, an I/O error, a lock not given):
// what was being written may be lost, and a transaction in progress may be gone.
class StorageError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// Another connection held a lock that SQLite needed, longer than the wait for it (or
// a run of fandhost holds the database, which what() names). Nothing of the statement
// was done.
class DatabaseBusy : public StorageError {
 public:
  using StorageError::StorageError;
};

}  // namespace fand::host

#endif  // FAND_HOST_STORAGE_DATABASE_ERROR_H_

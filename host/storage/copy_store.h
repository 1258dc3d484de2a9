// Copying an installation from one database to another, on either storage (a SQLite
// file, a schema on a PostgreSQL server): every host file with its records in their
// order and with their record numbers (a SQLite rowid is the server's `_rec`, the same
// value), their trace columns, and the run log's tables row for row with whatever
// columns they have, so that the run log's record ranges, revert and the chain hold on
// the copy as on the original.
//
// FROM is read in one snapshot and never written. TO is created as `fandhost init`
// makes a database (transfer_store.h: CreateHostTables), in one transaction with
// everything copied into it; a TO that exists (a file) or holds an installation (a
// schema) is refused before anything is written. Before the commit every copied table
// of TO is read back and compared with FROM's: its number of rows and the SHA-256 of
// its rows in order, each value in its canonical form (its kind, NULL, integer, real as
// the shortest decimal, text, bytes; a text field's trailing blanks, which only pad
// it, left out). Any failure, a difference among them, leaves nothing: a new SQLite
// file is removed, a server's transaction rolled back.

#ifndef FAND_HOST_STORAGE_COPY_STORE_H_
#define FAND_HOST_STORAGE_COPY_STORE_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "host/storage/database_error.h"

namespace fand::host {

struct CopyOptions {
  // How far the copy has come: rows done of the rows in all, each row of FROM counted
  // twice (copied, then compared). Called now and then, not for every row.
  std::function<void(std::size_t done, std::size_t total)> progress;
  // Asked between batches of rows; true stops the copy (CopyInterrupted), keeping nothing.
  std::function<bool()> interrupted;
};

// The copy was stopped by CopyOptions::interrupted; nothing of it was kept.
class CopyInterrupted : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

struct CopySummary {
  std::string from, to;      // the databases as messages name them (no password)
  std::size_t files = 0;     // host files copied
  std::size_t records = 0;   // their records in all
  std::size_t runs = 0;      // rows of the run log (_runs)
  std::size_t links = 0;     // links of its chain (_run_events)
  std::size_t log_rows = 0;  // rows of the run log's tables in all
  // Tables of FROM that were not copied, each as "NAME (why)": tables of the user's own
  // that are no host files, and tables of the host's own that this host does not know.
  std::vector<std::string> left_out;
};

// Copies the installation of `from` into a new installation at `to` (a path or a
// server's connection string each: pq.h IsPostgres). Throws DatabaseError (naming what
// is wrong: a TO that exists, a FROM without an installation, a table that differs
// after the copy, a value TO cannot hold), DatabaseBusy, CopyInterrupted; then nothing
// was kept at TO.
CopySummary CopyInstallation(const std::string& from, const std::string& to,
                             const CopyOptions& options = {});

}  // namespace fand::host

#endif  // FAND_HOST_STORAGE_COPY_STORE_H_

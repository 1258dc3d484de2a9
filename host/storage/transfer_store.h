// The storage side of import, export and creating a database: the host files' tables
// as the catalogue describes them, and the row streams that import writes and export
// reads. The values are the stored ones (records.h: StoredText, StoredReal, StoredFlag
// in, DecodeRow's record image out); what a value means is the transfer's affair.

#ifndef FAND_HOST_STORAGE_TRANSFER_STORE_H_
#define FAND_HOST_STORAGE_TRANSFER_STORE_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/storage/database.h"
#include "host/storage/schema.h"

namespace fand::host {

class Connection;  // sql.h
class Statement;   // sql.h

// Creates a new database at `path` (refused where the path exists), readable and
// writable by its owner only, in write-ahead-log mode, with every host file of the
// catalogue (empty, with the trace columns and the key's index) and the run log's
// tables. Nothing is left behind when it fails. Throws DatabaseError.
//
// A `path` that names a server (pq.h: IsPostgres) creates the installation in the
// connection's current schema instead (postgres/pg_schema.h: CreateInstallation), with
// the run log's tables, in one transaction under the installation's lock; refused when
// the schema holds an installation already.
void CreateHostDatabase(const std::string& path);

// Every host file of the catalogue (empty, with the trace columns and the key's index)
// and the run log's tables, within the caller's transaction on `db`, as
// CreateHostDatabase makes them: on a server in the connection's current schema, which
// must hold no installation yet (refused with DatabaseError). Throws DatabaseError.
void CreateHostTables(Connection& db);

// Deletes every record of `file`, within the caller's transaction.
void DeleteAllRecords(Database& db, const FileSchema& file);

// Rows of `file` (which, with `db`, must outlive it) appended within the caller's write
// transaction, of the fields `fields` (of `file`) in that order; the others are NULL.
// Values are set by their place in `fields`, from 1, and stay set until Reset. Nothing
// else may be done on `db` while it lives.
//
// On a server the rows go in by one binary COPY, which Finish ends, with `_rec` = the
// highest + 1, + 2 ...; the file is locked against other writers (readers go on) until
// the transaction ends. A row the server refuses fails Insert or Finish.
class RowInserter {
 public:
  RowInserter(Database& db, const FileSchema& file, const std::vector<const FieldSchema*>& fields);
  ~RowInserter();  // without Finish, on a server: the COPY is abandoned, failing the transaction
  RowInserter(const RowInserter&) = delete;
  RowInserter& operator=(const RowInserter&) = delete;

  void Reset();  // every value NULL again
  void SetNull(int i);
  void SetText(int i, std::string_view utf8);  // copied
  void SetReal(int i, double value);
  void SetFlag(int i, long long value);
  // Inserts the row. Throws DatabaseError (a constraint, a full disk).
  void Insert();
  // After the last row: every row is in the file (within the transaction). Throws
  // DatabaseError.
  void Finish();

 private:
  struct ServerRows;  // on a server

  std::unique_ptr<Statement> st_;
  std::unique_ptr<ServerRows> server_;
};

// Rows of `file` in rowid order, of `rowids` only (both inclusive) when given, read
// within the caller's transaction; `db` and `file` must outlive it.
class RowReader {
 public:
  RowReader(Database& db, const FileSchema& file,
            std::optional<std::pair<long long, long long>> rowids, bool trace);
  ~RowReader();
  RowReader(const RowReader&) = delete;
  RowReader& operator=(const RowReader&) = delete;

  // The number of rows there are to read.
  std::size_t Count();
  // The next row; false at the end.
  bool Next();
  long long rowid();
  // The row as a record image (records.h: DecodeRow), record number `record_no` in the
  // messages. Throws DatabaseError for a value the format cannot hold.
  void Decode(std::size_t record_no, char* image);
  // Whether field `i` (an index into the file's fields) is NULL.
  bool IsNull(std::size_t i);
  // With `trace`: the run number (0) or the input record (1) of the row; nullopt: NULL.
  std::optional<long long> Trace(int which);

 private:
  Database& db_;
  const FileSchema& file_;
  std::optional<std::pair<long long, long long>> rowids_;
  std::unique_ptr<Statement> st_;
};

}  // namespace fand::host

#endif  // FAND_HOST_STORAGE_TRANSFER_STORE_H_

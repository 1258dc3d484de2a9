// How the storage's statements run on a PostgreSQL server: the typed calls of the
// storage write their SQL once, in the dialect of SQLite, and sql.h's Connection and
// Statement hand it to the server through this layer when the database is there.
//
// The translation is small and fixed (TranslateSql): parameters `?` and `?N` become
// `$N`, and the word `rowid` becomes `_rec`, the host column that keeps record order on
// the server. Everything else must be SQL that both understand; a typed call whose SQL
// differs (the schema, SQLite's pragmas, blobs written in place) asks
// Connection::on_server() and says it in the server's words itself.
//
// Results come as SQLite's types would (ServerStatement::Type): integers and booleans
// as integers (a boolean's text is "1" or "0"), float and numeric as floats, bytea as
// blobs, the rest as text. A query inside a transaction is read through a cursor in
// batches, so that memory stays that of a batch however long the result, and another
// statement may run on the connection between its rows, as on SQLite.

#ifndef FAND_HOST_STORAGE_POSTGRES_PG_DIALECT_H_
#define FAND_HOST_STORAGE_POSTGRES_PG_DIALECT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/storage/postgres/pq.h"

namespace fand::host::pg {

// `sql` of SQLite's dialect as the server reads it (see above). Quoted identifiers and
// string literals are copied as they are. `parameters`, when given, gets the highest
// parameter number in it.
std::string TranslateSql(std::string_view sql, int* parameters = nullptr);

// A table's declaration (CREATE TABLE, ALTER TABLE ... ADD COLUMN) in SQLite's words as
// the server declares it: the type names INTEGER, TEXT, REAL and BLOB (as words, in any
// case, outside quotes) become bigint, text, double precision and bytea, so that the
// host's own tables hold on the server what they hold in SQLite. The rest is copied.
std::string TranslateDdl(std::string_view sqlite_ddl);

// A table's declaration (CREATE TABLE, ALTER TABLE ... ADD COLUMN) in SQLite's words as
// the server declares it: the type names INTEGER, TEXT, REAL and BLOB (as words, in any
// case, outside quotes) become bigint, text, double precision and bytea, so that the
// host's own tables hold on the server what they hold in SQLite. The rest is copied.
std::string TranslateDdl(std::string_view sqlite_ddl);

// The key of the advisory lock that one installation (the connection's current schema:
// pg_schema.h) is held by: a run for its whole transaction, a command while it writes.
long long InstallationLockKey(Connection& conn);

// "the run of stockpost 12 (server process 4711 of ledger, since 2026-12-25 10:48:56
// UTC)": who holds the installation's lock, as a message names it; empty when nobody
// (any more) does.
std::string InstallationHolder(Connection& conn);

// One statement of the storage on the server. The connection must outlive it.
class ServerStatement {
 public:
  // The kinds of values, numbered as SQLite's (SQLITE_INTEGER ... SQLITE_NULL).
  enum Type { kInteger = 1, kFloat = 2, kText = 3, kBlob = 4, kNull = 5 };

  ServerStatement(Connection& conn, std::string_view sqlite_sql);
  ~ServerStatement();
  ServerStatement(const ServerStatement&) = delete;
  ServerStatement& operator=(const ServerStatement&) = delete;

  // Parameter `i` (from 1) in the text form; nullopt is NULL. Kept until ClearBindings.
  void Bind(int i, std::optional<std::string> text);
  void ClearBindings() { params_.clear(); }

  // Runs the statement at the first call after a reset; true while a row is there.
  bool Step();
  // Ends the current execution (closing its cursor); the bindings stay.
  void Reset() noexcept;

  int ColumnCount();  // runs the statement when it has not run yet
  Type ColumnType(int i) const;
  // The value's text (a boolean's "1"/"0"); empty for NULL.
  std::string_view ColumnText(int i) const;
  double ColumnDouble(int i) const;
  long long ColumnInt(int i) const;
  // A bytea's bytes (any other value's text); valid until the next step.
  std::string_view ColumnBlob(int i);

 private:
  void Execute();
  void Fetch();
  void CloseCursor() noexcept;

  Connection& conn_;
  std::string sql_;     // translated
  int parameters_ = 0;  // the highest parameter number in it: unbound ones are NULL
  bool query_ = false;  // returns rows: read through a cursor inside a transaction
  std::vector<std::optional<std::string>> params_;
  bool executed_ = false;
  std::string cursor_;  // open cursor's name; empty: none
  bool exhausted_ = true;
  Result batch_;
  int row_ = -1;  // in batch_
  std::string blob_;
};

}  // namespace fand::host::pg

#endif  // FAND_HOST_STORAGE_POSTGRES_PG_DIALECT_H_

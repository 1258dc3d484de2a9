// A thin RAII layer over libpq, the PostgreSQL client library, in the manner of sql.h: a
// connection with the session settings that a run needs, statements with text
// parameters and their results, rows streamed one at a time in order (single-row mode),
// binary COPY into a table, transactions (sharing one snapshot between connections) and
// advisory locks. Every failure of the server or of libpq throws StorageError
// (database_error.h) with its message; a connection that cannot be made throws
// DatabaseError. Messages name the database as RedactPassword shows it: a password is
// never shown.
//
// A DATABASE argument names a server database when IsPostgres says so; libpq's own
// environment (PGHOST, PGUSER, PGPASSFILE, PGSERVICE ...) fills in what it leaves out,
// as for any libpq program.

#ifndef FAND_HOST_STORAGE_POSTGRES_PQ_H_
#define FAND_HOST_STORAGE_POSTGRES_PQ_H_

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/storage/database_error.h"
#include "host/storage/identifier.h"

namespace fand::host::pg {

// Whether `database` names a PostgreSQL database: a `postgresql://` or `postgres://`
// URI, or a libpq key=value string (`host=/run/db dbname=books`: every keyword one that
// libpq knows). Anything else is the path of a SQLite file, also a path with a `=` in
// it (`./host=1.db`).
bool IsPostgres(std::string_view database);

// `conninfo` as it may be shown in a message or kept in the run log: a password (the
// one in a URI's user part, a `password` parameter of a URI, a `password=` keyword)
// replaced by `***`, everything else as given.
std::string RedactPassword(std::string_view conninfo);

// `conninfo` (URI or key=value) with the parameter `keyword` set to `value`, as a
// key=value string. Throws DatabaseError when libpq cannot parse `conninfo`.
std::string WithParameter(std::string_view conninfo, std::string_view keyword,
                          std::string_view value);

using fand::host::QuoteIdentifier;  // identifier.h

// The server refused a statement or the connection failed. sqlstate() is the server's
// five-character SQLSTATE ("55P03": a lock not given in time), empty when libpq itself
// failed (the connection lost).
class PgError : public StorageError {
 public:
  PgError(const std::string& what, std::string sqlstate)
      : StorageError(what), sqlstate_(std::move(sqlstate)) {}
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  std::string sqlstate_;
};

// A parameter's value in the text form; nullopt is NULL.
using Param = std::optional<std::string_view>;

// How the server sends result values: as text, or in its binary form (integers and
// float8 big-endian, booleans one byte, texts their UTF-8 bytes).
enum class Format { kText = 0, kBinary = 1 };

// One result of a statement. The accessors take either format; a value of another type
// than asked (an int asked of a text column) throws StorageError.
class Result {
 public:
  Result() = default;
  explicit Result(PGresult* res) : res_(res) {}
  ~Result() { PQclear(res_); }
  Result(Result&& other) noexcept : res_(other.res_) { other.res_ = nullptr; }
  Result& operator=(Result&& other) noexcept;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  int rows() const { return PQntuples(res_); }
  int columns() const { return PQnfields(res_); }
  bool IsNull(int row, int col) const { return PQgetisnull(res_, row, col) != 0; }
  // The value's bytes (a text's UTF-8, a binary value's bytes); empty for NULL.
  std::string_view Text(int row, int col) const {
    return {PQgetvalue(res_, row, col), static_cast<std::size_t>(PQgetlength(res_, row, col))};
  }
  // smallint, integer or bigint.
  long long Int(int row, int col) const;
  // double precision (or real, widened).
  double Double(int row, int col) const;
  bool Bool(int row, int col) const;
  // The type of a column (an Oid of pg_type: 1042 char(n), 701 double precision ...).
  Oid ColumnType(int col) const { return PQftype(res_, col); }
  PGresult* raw() const { return res_; }

 private:
  PGresult* res_ = nullptr;
};

class RowStream;
class CopyWriter;

// Every RowStream, CopyWriter and Transaction on a connection must end before it;
// `waiting` of WaitForever must stay callable while it is set. A connection is used by
// one thread at a time.
class Connection {
 public:
  // Connects and sets what a run needs of the session: the client encoding UTF8, no
  // statement, idle or transaction timeout of the server's that could end a run, and a
  // bounded wait for locks (see WaitForever). Throws DatabaseError when the
  // connection cannot be made.
  explicit Connection(const std::string& conninfo);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The database as messages show it (RedactPassword).
  const std::string& shown() const { return shown_; }

  // Runs one or more statements without parameters; their results are dropped.
  void Exec(std::string_view sql);
  // Runs one statement with parameters $1, $2 ... in the text form.
  Result Query(std::string_view sql, std::span<const Param> params = {},
               Format format = Format::kText);
  Result Query(std::string_view sql, std::initializer_list<Param> params,
               Format format = Format::kText) {
    return Query(sql, std::span<const Param>(params.begin(), params.size()), format);
  }

  // From now on, waits for the locks of others as long as it takes; after a second of
  // waiting in one statement, `waiting` is called once (to say so). Empty: back to the
  // bounded wait of five seconds, after which the statement fails (SQLSTATE 55P03).
  void WaitForever(std::function<void()> waiting);

  // Advisory locks on `key`. The transaction's lock ends with the transaction; the
  // session's lock ends with AdvisoryUnlock or the connection. The Try forms do not
  // wait; AdvisoryLock waits as WaitForever says.
  bool TryAdvisoryXactLock(long long key);
  bool TryAdvisoryLock(long long key);
  void AdvisoryLock(long long key);
  void AdvisoryUnlock(long long key);

  // Who holds the advisory lock on `key` in this database, as far as the server tells
  // it (a role without the right to see another's session gets its pid only); nullopt
  // when nobody holds it.
  struct LockHolder {
    int pid = 0;                   // the server process
    std::string application_name;  // SetApplicationName of the holder ("" unknown)
    std::string user;
    std::string since;  // when the holder's transaction or session began, UTC
  };
  std::optional<LockHolder> AdvisoryLockHolder(long long key);
  // The name this connection shows others (pg_stat_activity, AdvisoryLockHolder).
  void SetApplicationName(std::string_view name);

  // Inside a transaction block (also a failed one).
  bool InTransaction() const;
  // The server process that serves this connection (pg_stat_activity.pid).
  int ServerPid() const { return PQbackendPID(conn_); }
  PGconn* raw() { return conn_; }

  // A StorageError (PgError) with `what` and the message of `res`, or libpq's current
  // message without it.
  [[noreturn]] void Fail(std::string_view what, const PGresult* res = nullptr);

 private:
  friend class RowStream;
  friend class CopyWriter;
  // The next result of the statement sent last, waiting as WaitForever says; nullptr
  // when the statement is done.
  PGresult* NextResult();
  // Drops the remaining results of the statement sent last; the first failure among them
  // is kept in `first_error` when it is empty.
  void Drain(std::string& first_error, std::string& sqlstate);
  void Set(const char* name, const char* value);

  PGconn* conn_ = nullptr;
  std::string shown_;
  std::function<void()> waiting_;  // WaitForever's; empty: bounded wait
  bool said_waiting_ = false;
};

// The rows of one query, one at a time in the order the query gives (single-row mode):
// memory stays that of one row, however long the result. The connection must outlive
// the stream and does nothing else while it lives. A stream left before its end is
// cancelled on the server; inside a transaction it runs in a savepoint of its own, so
// that the cancel leaves the transaction as it was.
class RowStream {
 public:
  RowStream(Connection& conn, std::string_view sql, std::span<const Param> params = {},
            Format format = Format::kText);
  ~RowStream();
  RowStream(const RowStream&) = delete;
  RowStream& operator=(const RowStream&) = delete;

  // Moves to the next row: true while there is one (then row() holds it as row 0).
  bool Next();
  const Result& row() const { return row_; }

 private:
  void Abandon() noexcept;

  Connection& conn_;
  Result row_;
  bool done_ = false;
  bool savepoint_ = false;
};

// A binary COPY into columns of a table: each row is Row(n) followed by its n values,
// in the columns' order, each in the binary form of the column's type. Finish ends it;
// a writer destroyed before that aborts the COPY (and so fails a transaction around
// it). The connection must outlive the writer and does nothing else while it lives.
class CopyWriter {
 public:
  CopyWriter(Connection& conn, std::string_view table, std::span<const std::string> columns);
  ~CopyWriter();
  CopyWriter(const CopyWriter&) = delete;
  CopyWriter& operator=(const CopyWriter&) = delete;

  void Row(int values);
  void Null();
  void Int(long long v);  // bigint
  void Double(double d);  // double precision
  void Bool(bool b);      // boolean
  // text, char(n), varchar: UTF-8 (the server refuses invalid UTF-8 and a char(n) text
  // longer than n).
  void Text(std::string_view utf8);
  // A bytea of `length` bytes, given in pieces by Bytes, so that a long value is never
  // held whole; the pieces must add up to `length` before the next value or row.
  // Throws StorageError beyond the 1 GB that a value on the server holds.
  void BeginBytes(std::size_t length);
  void Bytes(std::string_view piece);

  // Sends what is left and ends the COPY; returns the rows copied. Throws StorageError
  // when the server refused a row (then nothing of this COPY is kept).
  long long Finish();

 private:
  void Put(const void* bytes, std::size_t n);
  void PutBigEndian(std::uint64_t v, int bytes);
  void Send(bool all);

  Connection& conn_;
  std::string buffer_;
  long long rows_ = 0;
  bool open_ = false;
};

// A transaction on a connection: BEGIN when made, ROLLBACK when destroyed uncommitted.
// The connection must outlive it.
class Transaction {
 public:
  struct Options {
    // REPEATABLE READ: every statement sees the snapshot of the first, which
    // ExportSnapshot can hand to another connection.
    bool repeatable_read = false;
    bool read_only = false;
    // Begins on the snapshot that another connection's ExportSnapshot gave (implies
    // repeatable_read); that transaction must still be open.
    std::string snapshot;
  };
  explicit Transaction(Connection& conn) : Transaction(conn, Options()) {}
  Transaction(Connection& conn, const Options& options);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // The name of this transaction's snapshot, for Options::snapshot of another
  // connection.
  std::string ExportSnapshot();
  void Commit();

 private:
  Connection& conn_;
  bool open_ = true;
};

}  // namespace fand::host::pg

#endif  // FAND_HOST_STORAGE_POSTGRES_PQ_H_

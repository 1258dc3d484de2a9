/*
 * Creates the host files' tables, on SQLite by DDL built from the catalogue and on a server
 * through its installation step, and moves rows in and out of them. The inserter picks its backend
 * once, when constructed: a prepared INSERT, or a buffered row that goes into a COPY; its later
 * calls branch on which of the two exists. A caller sets the values, inserts the row, repeats
 * this, and ends with Finish, which completes the COPY. The reader steps one SELECT in rowid
 * order, and its accessors depend on the column order laid down in its constructor.
 */
#include "host/storage/transfer_store.h"

#include <unistd.h>

#include <cstdint>

#include "host/storage/catalogue.h"
#include "host/storage/postgres/pg_schema.h"
#include "host/storage/postgres/pq.h"
#include "host/storage/records.h"
#include "host/storage/run_log_store.h"
#include "host/storage/sql.h"

namespace fand::host {

void CreateHostTables(Connection& db) {
  if (db.on_server()) {
    pg::CreateInstallation(db.server());
    CreateRunLog(db);
    return;
  }
  for (const catalogue::FileDef& file : catalogue::Files()) {
    std::string sql = "CREATE TABLE " + QuoteIdentifier(file.name) + " (";
    for (std::size_t i = 0; i < file.fields.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += QuoteIdentifier(file.fields[i].name) + " " +
             DeclaredTypeName(file.fields[i].kind, file.fields[i].length);
    }
    // The trace of each appended record: which run appended it, from which input record.
    sql += std::string(", ") + QuoteIdentifier(kRunColumn) + " INTEGER, " +
           QuoteIdentifier(kInputRecColumn) + " INTEGER)";
    db.Exec(sql);
    if (!file.key.empty()) {
      // SQLite keeps tables and indexes in one namespace, so the index of file F is named "F:" to
      // differ from the table F.
      sql = "CREATE INDEX " + QuoteIdentifier(std::string(file.name) + ":") + " ON " +
            QuoteIdentifier(file.name) + " (";
      for (std::size_t i = 0; i < file.key.size(); ++i) {
        if (i > 0) sql += ", ";
        sql += QuoteIdentifier(file.key[i]);
      }
      sql += ")";
      db.Exec(sql);
    }
  }
  CreateRunLog(db);
}

void CreateHostDatabase(const std::string& path) {
  if (pg::IsPostgres(path)) {
    // The installation in the connection's current schema, with its run log, in one
    // transaction: a failure leaves the schema as it was.
    Connection db(path, Connection::Mode::kCreateNew);
    db.BeginWrite();  // under the installation's lock: two of them cannot both create it
    CreateHostTables(db);
    db.Commit();
    return;
  }
  bool created = false;
  try {
    Connection db(path, Connection::Mode::kCreateNew);
    // Set once the connection is open: when the path is refused because it exists, the flag is
    // still false and the file found there is not unlinked.
    created = true;
    // Readers never stand in the way of a run's commit; the mode stays with the file.
    db.UseWriteAheadLog();
    // Begun after the switch to write-ahead logging, since SQLite cannot change into that mode
    // inside a transaction.
    db.Exec("BEGIN");
    CreateHostTables(db);
    db.Exec("COMMIT");
  } catch (...) {
    // The connection was local to the try block, so unwinding has destroyed it before the file is
    // removed.
    if (created) unlink(path.c_str());
    throw;
  }
}

void DeleteAllRecords(Database& db, const FileSchema& file) {
  SqlOf(db).Exec("DELETE FROM " + QuoteIdentifier(file.name));
}

// The rows of a RowInserter on a server: the values of the current row, and the COPY
// that the rows go into.
struct RowInserter::ServerRows {
  // One slot for each kind of value. Insert picks the slot by the field's kind, so the setter
  // called must match that kind; while `null` is true the slots are ignored.
  struct Value {
    bool null = true;
    std::string text;
    double real = 0;
    bool flag = false;
  };
  pg::Connection& conn;
  const FileSchema& file;
  std::vector<const FieldSchema*> fields;
  std::vector<std::string> columns;  // the fields', then `_rec`
  std::vector<Value> values;         // by place in `fields`
  // Stays 1 for an empty table; otherwise the constructor sets it to the highest `_rec` + 1.
  long long next_rec = 1;
  std::unique_ptr<pg::CopyWriter> copy;  // from the first row on

  // Places count from 1, as SQLite's parameters do: with 3 fields, 1 to 3 are accepted and 0 or 4
  // throws. Without the test for i < 1, place 0 would index before the vector.
  Value& At(int i) {
    if (i < 1 || static_cast<std::size_t>(i) > values.size()) {
      throw DatabaseError("table " + file.name + ": no value " + std::to_string(i));
    }
    return values[static_cast<std::size_t>(i) - 1];
  }
};

RowInserter::RowInserter(Database& db, const FileSchema& file,
                         const std::vector<const FieldSchema*>& fields) {
  Connection& conn = SqlOf(db);
  if (conn.on_server()) {
    // Initialised by position, so this list must follow the order in which ServerRows declares its
    // members.
    server_.reset(new ServerRows{conn.server(), file, fields, {}, {}, 1, {}});
    for (const FieldSchema* f : fields) server_->columns.push_back(f->name);
    server_->columns.push_back(pg::kRecColumn);
    server_->values.resize(fields.size());
    const std::string table = pg::QuoteIdentifier(file.name);
    // EXCLUSIVE: no other writer until the transaction ends, every reader still; so the
    // highest `_rec` stays the highest.
    server_->conn.Exec("LOCK TABLE " + table + " IN EXCLUSIVE MODE");
    pg::Result r = server_->conn.Query("SELECT max(" + pg::QuoteIdentifier(pg::kRecColumn) +
                                       ") FROM " + table);
    // max() over an empty table gives one row holding NULL. The test on the highest value below
    // keeps max + 1 from overflowing.
    if (!r.IsNull(0, 0)) {
      long long max = r.Int(0, 0);
      if (max == INT64_MAX) {
        throw DatabaseError("table " + file.name + ": " + pg::kRecColumn +
                            " has reached the highest bigint; nothing can be appended");
      }
      server_->next_rec = max + 1;
    }
    return;
  }
  std::string sql = "INSERT INTO " + QuoteIdentifier(file.name) + " (";
  // `marks` also tells whether a field is the first, so the name is added before the mark. Fields
  // A and B give the names A, B and the marks "?, ?".
  std::string marks;
  for (const FieldSchema* f : fields) {
    sql += (marks.empty() ? "" : ", ") + QuoteIdentifier(f->name);
    marks += marks.empty() ? "?" : ", ?";
  }
  sql += ") VALUES (" + marks + ")";
  st_ = std::make_unique<Statement>(SqlOf(db).Prepare(sql));
}

// Defined here because Statement and ServerRows are incomplete types in the header, and unique_ptr
// needs them complete to delete them.
RowInserter::~RowInserter() = default;

void RowInserter::Reset() {
  if (!server_) return st_->Reset();
  for (ServerRows::Value& v : server_->values) v = {};
}

void RowInserter::SetNull(int i) {
  if (!server_) return st_->BindNull(i);
  server_->At(i) = {};
}

void RowInserter::SetText(int i, std::string_view utf8) {
  if (!server_) return st_->BindText(i, utf8);
  ServerRows::Value& v = server_->At(i);
  v.null = false;
  v.text.assign(utf8);
}

void RowInserter::SetReal(int i, double value) {
  if (!server_) return st_->BindDouble(i, value);
  ServerRows::Value& v = server_->At(i);
  v.null = false;
  v.real = value;
}

void RowInserter::SetFlag(int i, long long value) {
  if (!server_) return st_->BindInt(i, value);
  ServerRows::Value& v = server_->At(i);
  v.null = false;
  v.flag = value != 0;
}

void RowInserter::Insert() {
  if (!server_) {
    st_->Step();
    return;
  }
  ServerRows& s = *server_;
  // Tested before the row is begun, so that the increment at the end cannot overflow; the last
  // number handed out is INT64_MAX - 1.
  if (s.next_rec == INT64_MAX) {
    throw DatabaseError("table " + s.file.name + ": " + pg::kRecColumn +
                        " would pass the highest bigint; nothing was appended");
  }
  if (!s.copy) s.copy = std::make_unique<pg::CopyWriter>(s.conn, s.file.name, s.columns);
  // The row announces its fields plus `_rec`: 2 fields make 3 columns. The loop must write one
  // value or NULL per field, in the order of `columns`, with `_rec` last.
  s.copy->Row(static_cast<int>(s.columns.size()));
  for (std::size_t i = 0; i < s.fields.size(); ++i) {
    const ServerRows::Value& v = s.values[i];
    if (v.null) {
      s.copy->Null();
      continue;
    }
    // Each in the binary form of its column's type.
    switch (s.fields[i]->kind) {
      case Kind::kText:
        s.copy->Text(v.text);
        break;
      case Kind::kReal:
        s.copy->Double(v.real);
        break;
      case Kind::kFlag:
        s.copy->Bool(v.flag);
        break;
    }
  }
  s.copy->Int(s.next_rec++);
}

void RowInserter::Finish() {
  if (!server_ || !server_->copy) return;
  // Moved out first, so the writer is gone even when its Finish throws, and a second call does
  // nothing.
  std::unique_ptr<pg::CopyWriter> copy = std::move(server_->copy);
  copy->Finish();
}

namespace {

// The numbered parameters ?1 and ?2 are the ones BindRange fills; both must be given the same
// `rowids`, or the statement and its bindings disagree.
const char* RangeWhere(const std::optional<std::pair<long long, long long>>& rowids) {
  return rowids ? " WHERE rowid BETWEEN ?1 AND ?2" : "";
}

void BindRange(Statement& st, const std::optional<std::pair<long long, long long>>& rowids) {
  if (!rowids) return;
  st.BindInt(1, rowids->first);
  st.BindInt(2, rowids->second);
}

}  // namespace

RowReader::RowReader(Database& db, const FileSchema& file,
                     std::optional<std::pair<long long, long long>> rowids, bool trace)
    : db_(db), file_(file), rowids_(rowids) {
  // Column 0 is the rowid, the fields follow from 1, and the trace columns come last. With 3
  // fields: rowid 0, fields 1 to 3, run 4, input record 5.
  std::string sql = "SELECT rowid";
  for (const FieldSchema& f : file.fields) sql += ", " + QuoteIdentifier(f.name);
  if (trace) {
    sql +=
        std::string(", ") + QuoteIdentifier(kRunColumn) + ", " + QuoteIdentifier(kInputRecColumn);
  }
  sql += " FROM " + QuoteIdentifier(file.name) + RangeWhere(rowids) + " ORDER BY rowid";
  st_ = std::make_unique<Statement>(SqlOf(db).Prepare(sql));
  BindRange(*st_, rowids);
}

RowReader::~RowReader() = default;

std::size_t RowReader::Count() {
  // A statement of its own with the same range, so counting does not move the reader's place.
  Statement count = SqlOf(db_).Prepare("SELECT count(*) FROM " + QuoteIdentifier(file_.name) +
                                       RangeWhere(rowids_));
  BindRange(count, rowids_);
  count.Step();
  return static_cast<std::size_t>(count.ColumnInt(0));
}

// Must have returned true before the row's accessors below are used, as they read the statement's
// current row.
bool RowReader::Next() { return st_->Step(); }
long long RowReader::rowid() { return st_->ColumnInt(0); }

void RowReader::Decode(std::size_t record_no, char* image) {
  DecodeRow(*st_, 1, file_, st_->ColumnInt(0), record_no, image);
}

bool RowReader::IsNull(std::size_t i) {
  return st_->ColumnType(static_cast<int>(i) + 1) == SQLITE_NULL;
}

std::optional<long long> RowReader::Trace(int which) {
  // Valid when the reader was built with `trace`, which adds these columns. With 3 fields, `which`
  // 0 reads column 4 and 1 reads column 5.
  int col = static_cast<int>(file_.fields.size()) + 1 + which;
  if (st_->ColumnType(col) == SQLITE_NULL) return std::nullopt;
  return st_->ColumnInt(col);
}

}  // namespace fand::host

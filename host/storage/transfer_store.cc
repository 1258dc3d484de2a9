#include "host/storage/transfer_store.h"

#include <unistd.h>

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
    created = true;
    // Readers never stand in the way of a run's commit; the mode stays with the file.
    db.UseWriteAheadLog();
    db.Exec("BEGIN");
    CreateHostTables(db);
    db.Exec("COMMIT");
  } catch (...) {
    if (created) unlink(path.c_str());
    throw;
  }
}

void DeleteAllRecords(Database& db, const FileSchema& file) {
  SqlOf(db).Exec("DELETE FROM " + QuoteIdentifier(file.name));
}

RowInserter::RowInserter(Database& db, const FileSchema& file,
                         const std::vector<const FieldSchema*>& fields) {
  std::string sql = "INSERT INTO " + QuoteIdentifier(file.name) + " (";
  std::string marks;
  for (const FieldSchema* f : fields) {
    sql += (marks.empty() ? "" : ", ") + QuoteIdentifier(f->name);
    marks += marks.empty() ? "?" : ", ?";
  }
  if (SqlOf(db).on_server()) {
    // The record order: each row after the highest (the caller's write transaction keeps
    // other writers out).
    sql += std::string(marks.empty() ? "" : ", ") + QuoteIdentifier(pg::kRecColumn);
    marks += std::string(marks.empty() ? "" : ", ") + "(SELECT coalesce(max(" +
             QuoteIdentifier(pg::kRecColumn) + "), 0) + 1 FROM " + QuoteIdentifier(file.name) + ")";
  }
  sql += ") VALUES (" + marks + ")";
  st_ = std::make_unique<Statement>(SqlOf(db).Prepare(sql));
}

RowInserter::~RowInserter() = default;

void RowInserter::Reset() { st_->Reset(); }
void RowInserter::SetNull(int i) { st_->BindNull(i); }
void RowInserter::SetText(int i, std::string_view utf8) { st_->BindText(i, utf8); }
void RowInserter::SetReal(int i, double value) { st_->BindDouble(i, value); }
void RowInserter::SetFlag(int i, long long value) { st_->BindInt(i, value); }
void RowInserter::Insert() { st_->Step(); }

namespace {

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
  Statement count = SqlOf(db_).Prepare("SELECT count(*) FROM " + QuoteIdentifier(file_.name) +
                                       RangeWhere(rowids_));
  BindRange(count, rowids_);
  count.Step();
  return static_cast<std::size_t>(count.ColumnInt(0));
}

bool RowReader::Next() { return st_->Step(); }
long long RowReader::rowid() { return st_->ColumnInt(0); }

void RowReader::Decode(std::size_t record_no, char* image) {
  DecodeRow(*st_, 1, file_, st_->ColumnInt(0), record_no, image);
}

bool RowReader::IsNull(std::size_t i) {
  return st_->ColumnType(static_cast<int>(i) + 1) == SQLITE_NULL;
}

std::optional<long long> RowReader::Trace(int which) {
  int col = static_cast<int>(file_.fields.size()) + 1 + which;
  if (st_->ColumnType(col) == SQLITE_NULL) return std::nullopt;
  return st_->ColumnInt(col);
}

}  // namespace fand::host

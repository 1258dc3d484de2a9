#include "host/storage/chain.h"

#include "host/storage/sql.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "host/runs/sha256.h"
#include "host/storage/postgres/pg_dialect.h"
#include "host/storage/run_log_store.h"

namespace fand::host {

namespace {

constexpr std::string_view kVersion = "fand run log link 1";

// The items of a link (chain.h), hashed as they are added.
class LinkHash {
 public:
  void Item(char type, std::string_view bytes) {
    Head(type, bytes.size());
    hash_.Add(bytes);
  }
  // An item given in pieces: its head, then its `size` bytes through Add.
  void Head(char type, std::size_t size) {
    char head[24];
    head[0] = type;
    char* end = std::to_chars(head + 1, head + sizeof head - 1, size).ptr;
    *end++ = ':';
    hash_.Add(std::string_view(head, static_cast<std::size_t>(end - head)));
  }
  void Add(std::string_view bytes) { hash_.Add(bytes); }
  void Text(std::string_view t) { Item('t', t); }
  void Int(long long v) {
    char buf[24];
    char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    Item('i', std::string_view(buf, static_cast<std::size_t>(end - buf)));
  }
  void Null() { Item('n', {}); }
  std::string Hex() { return hash_.Hex(); }

 private:
  Sha256 hash_;
};

// One value of a row, as an item: its type letter and bytes; a BLOB by its size, its
// bytes read in pieces when it is hashed.
struct Value {
  std::string name;
  char type;
  std::string bytes;
  long long blob_size = -1;  // a BLOB: its size
};

// The values of the statement's current row that are not NULL, named by `names` (one
// per column), in order of their names. The statement gives per column its value and
// then NULL, or (in SQLite) NULL for a BLOB and then its size, from column 1 on.
std::vector<Value> RowValues(Statement& st, const std::vector<std::string>& names) {
  std::vector<Value> values;
  for (std::size_t n = 0; n < names.size(); ++n) {
    const int i = 1 + 2 * static_cast<int>(n);
    Value v{names[n], 'n', {}};
    if (st.ColumnType(i + 1) != SQLITE_NULL) {
      v.type = 'b';
      v.blob_size = st.ColumnInt(i + 1);
      values.push_back(std::move(v));
      continue;
    }
    switch (st.ColumnType(i)) {
      case SQLITE_NULL:
        continue;
      case SQLITE_INTEGER: {
        char buf[24];
        char* end = std::to_chars(buf, buf + sizeof buf, st.ColumnInt(i)).ptr;
        v.type = 'i';
        v.bytes.assign(buf, end);
        break;
      }
      case SQLITE_FLOAT: {
        char buf[32];
        char* end = std::to_chars(buf, buf + sizeof buf, st.ColumnDouble(i)).ptr;
        v.type = 'r';
        v.bytes.assign(buf, end);
        break;
      }
      case SQLITE_TEXT:
        v.type = 't';
        v.bytes = st.ColumnText(i);
        break;
      default:
        v.type = 'b';
        v.bytes = st.ColumnBlob(i);
        break;
    }
    values.push_back(std::move(v));
  }
  std::sort(values.begin(), values.end(),
            [](const Value& a, const Value& b) { return a.name < b.name; });
  return values;
}

// Hashes the BLOB of `column` in the row `rowid` of `table`, `size` bytes, in pieces.
void AddBlob(Connection& db, LinkHash& h, const char* table, const std::string& column,
             long long rowid, long long size) {
  h.Head('b', static_cast<std::size_t>(size));
  if (size == 0) return;
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db.raw(), "main", table, column.c_str(), rowid, 0, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    db.Fail(std::string("cannot read ") + table + "." + column + " for the chain");
  }
  struct Close {
    sqlite3_blob* b;
    ~Close() { sqlite3_blob_close(b); }
  } close{blob};
  if (sqlite3_blob_bytes(blob) != size) {
    db.Fail(std::string("cannot read ") + table + "." + column + " for the chain");
  }
  std::string piece(64 * 1024, '\0');
  for (long long offset = 0; offset < size;) {
    const int n =
        static_cast<int>(std::min<long long>(static_cast<long long>(piece.size()), size - offset));
    if (sqlite3_blob_read(blob, piece.data(), n, static_cast<int>(offset)) != SQLITE_OK) {
      db.Fail(std::string("cannot read ") + table + "." + column + " for the chain");
    }
    h.Add(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
}

// Adds the rows of run `run` in `table` (in order of `order`, when given), without the
// column `skip`: the table's name, the number of rows, and each row. False when there
// is none. One row at a time, and in SQLite a BLOB in pieces: the records a large run
// read are not held in memory.
bool AddRows(Connection& db, LinkHash& h, const char* table, long long run, const char* order,
             std::string_view skip) {
  h.Text(table);
  if (!HasLogTable(db, table)) {
    h.Int(0);
    return false;
  }
  std::vector<std::string> names = LogTableColumns(db, table);
  std::erase(names, skip);
  const std::string where = " FROM " + QuoteIdentifier(table) + " WHERE run = ?";
  long long rows = 0;
  {
    Statement count = db.Prepare("SELECT count(*)" + where);
    count.BindInt(1, run);
    count.Step();
    rows = count.ColumnInt(0);
  }
  h.Int(rows);
  if (rows == 0) return false;
  // Per column its value and, in SQLite, a BLOB's size in place of its bytes: typeof()
  // and length() of a column do not read a BLOB.
  const bool pieces = !db.on_server();
  std::string sql = pieces ? "SELECT rowid" : "SELECT 0";
  for (const std::string& name : names) {
    std::string q = QuoteIdentifier(name);
    sql += pieces ? ", iif(typeof(" + q + ") = 'blob', NULL, " + q + "), iif(typeof(" + q +
                        ") = 'blob', length(" + q + "), NULL)"
                  : ", " + q + ", NULL";
  }
  sql += where;
  if (order) sql += " ORDER BY " + ByName(db, order);
  Statement st = db.Prepare(sql);
  st.BindInt(1, run);
  while (st.Step()) {
    const long long rowid = st.ColumnInt(0);
    std::vector<Value> row = RowValues(st, names);
    h.Int(static_cast<long long>(row.size()));
    for (const Value& v : row) {
      h.Text(v.name);
      if (v.blob_size >= 0) {
        AddBlob(db, h, table, v.name, rowid, v.blob_size);
      } else {
        h.Item(v.type, v.bytes);
      }
    }
  }
  return true;
}

void AddLink(Connection& db, const char* kind, long long run, const std::string& at) {
  CreateChain(db);
  ChainLink link;
  link.kind = kind;
  link.run = run;
  link.at = at;
  if (std::optional<ChainLink> head = ChainHead(db)) {
    link.event = head->event + 1;
    link.previous = head->digest;
  } else {
    link.event = 1;
  }
  std::optional<std::string> digest = LinkDigest(db, link);
  if (!digest) db.Fail("run " + std::to_string(run) + " is not in the run log, cannot chain it");
  Statement st = db.Prepare(
      "INSERT INTO \"_run_events\" (event, kind, run, at, previous, digest) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  st.BindInt(1, link.event);
  st.BindText(2, link.kind);
  st.BindInt(3, link.run);
  st.BindText(4, link.at);
  if (link.previous) st.BindText(5, *link.previous);
  st.BindText(6, *digest);
  st.Step();
}

ChainLink LinkOf(Statement& st) {
  ChainLink l;
  l.event = st.ColumnInt(0);
  l.kind = st.ColumnText(1);
  l.run = st.ColumnInt(2);
  l.at = st.ColumnText(3);
  if (st.ColumnType(4) != SQLITE_NULL) l.previous = std::string(st.ColumnText(4));
  l.digest = st.ColumnText(5);
  return l;
}

constexpr const char* kSelectLinks =
    "SELECT event, kind, run, at, previous, digest FROM \"_run_events\"";

}  // namespace

void CreateChain(Connection& db) {
  const char* ddl =
      "CREATE TABLE IF NOT EXISTS \"_run_events\" ("
      "event INTEGER PRIMARY KEY, kind TEXT NOT NULL, run INTEGER NOT NULL, at TEXT NOT NULL, "
      "previous TEXT, digest TEXT NOT NULL)";
  db.Exec(db.on_server() ? pg::TranslateDdl(ddl) : ddl);
}

bool HasChain(Connection& db) { return HasLogTable(db, kRunEventsTable); }

void ChainRun(Connection& db, long long run, const std::string& at) {
  AddLink(db, kEventRun, run, at);
}

void ChainRevert(Connection& db, long long run, const std::string& at) {
  AddLink(db, kEventRevert, run, at);
}

std::vector<ChainLink> ReadChain(Connection& db) {
  std::vector<ChainLink> links;
  if (!HasChain(db)) return links;
  Statement st = db.Prepare(std::string(kSelectLinks) + " ORDER BY event");
  while (st.Step()) links.push_back(LinkOf(st));
  return links;
}

std::optional<ChainLink> ChainHead(Connection& db) {
  if (!HasChain(db)) return std::nullopt;
  Statement st = db.Prepare(std::string(kSelectLinks) + " ORDER BY event DESC LIMIT 1");
  if (!st.Step()) return std::nullopt;
  return LinkOf(st);
}

std::optional<std::string> LinkDigest(Connection& db, const ChainLink& link) {
  LinkHash h;
  h.Text(kVersion);
  h.Text("event");
  h.Int(link.event);
  h.Text("kind");
  h.Text(link.kind);
  h.Text("run");
  h.Int(link.run);
  h.Text("at");
  h.Text(link.at);
  h.Text("previous");
  link.previous ? h.Text(*link.previous) : h.Null();
  if (link.kind == kEventRun) {
    if (!AddRows(db, h, kRunsTable, link.run, nullptr, "reverted")) return std::nullopt;
    AddRows(db, h, kRunFilesTable, link.run, "file", {});
    AddRows(db, h, kRunRecordsTable, link.run, nullptr, {});
  }
  return h.Hex();
}

void CreateChain(Database& db) { CreateChain(SqlOf(db)); }
bool HasChain(Database& db) { return HasChain(SqlOf(db)); }
void ChainRun(Database& db, long long run, const std::string& at) { ChainRun(SqlOf(db), run, at); }
void ChainRevert(Database& db, long long run, const std::string& at) {
  ChainRevert(SqlOf(db), run, at);
}
std::vector<ChainLink> ReadChain(Database& db) { return ReadChain(SqlOf(db)); }
std::optional<ChainLink> ChainHead(Database& db) { return ChainHead(SqlOf(db)); }
std::optional<std::string> LinkDigest(Database& db, const ChainLink& link) {
  return LinkDigest(SqlOf(db), link);
}

}  // namespace fand::host

/*
 * Keeps a hash chain of the run log's events in the table `_run_events`. Each link's digest covers
 * the link's own fields, the digest of the link before it and, for a run, that run's rows in the
 * log tables, so a later change to any of these shows when the digest is computed again. AddLink
 * appends a link by reading the head, taking the next number and storing what LinkDigest returns;
 * the same LinkDigest recomputes the digest of a link that ReadChain or ChainHead returned. A
 * run's log rows must therefore be written before ChainRun is called.
 */
#include "host/storage/chain.h"

#include "host/storage/sql.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "host/runs/sha256.h"
#include "host/storage/postgres/pg_dialect.h"
#include "host/storage/run_log_store.h"

namespace fand::host {

namespace {

// Hashed first in every link. Changing this text, or the order or form of the items, makes the
// digests already stored impossible to reproduce.
constexpr std::string_view kVersion = "fand run log link 1";

// The items of a link (chain.h), hashed as they are added.
class LinkHash {
 public:
  // Hashes the type letter, the length in decimal, a colon and the bytes: the text "run" becomes
  // `t3:run`. The length keeps neighbouring items apart, so "ab", "c" and "a", "bc" hash
  // differently.
  void Item(char type, std::string_view bytes) {
    char head[24];
    head[0] = type;
    // The end given to to_chars leaves one byte free for the colon; a 64-bit size has at most 20
    // digits, so everything fits.
    char* end = std::to_chars(head + 1, head + sizeof head - 1, bytes.size()).ptr;
    *end++ = ':';
    hash_.Add(std::string_view(head, static_cast<std::size_t>(end - head)));
    hash_.Add(bytes);
  }
  void Text(std::string_view t) { Item('t', t); }
  void Int(long long v) {
    char buf[24];
    char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    Item('i', std::string_view(buf, static_cast<std::size_t>(end - buf)));
  }
  void Null() { Item('n', {}); }
  // An item whose `size` bytes follow in pieces (Add).
  void Head(char type, std::size_t size) {
    // The same form as in Item, so a blob hashed in pieces gives the digest it would give whole,
    // provided that the pieces add up to `size`.
    char head[24];
    head[0] = type;
    char* end = std::to_chars(head + 1, head + sizeof head - 1, size).ptr;
    *end++ = ':';
    hash_.Add(std::string_view(head, static_cast<std::size_t>(end - head)));
  }
  void Add(std::string_view bytes) { hash_.Add(bytes); }
  std::string Hex() { return hash_.Hex(); }

 private:
  Sha256 hash_;
};

// One value of a row, as an item: its type letter and bytes; a long blob (the records of
// `_run_records`) by its size alone, its bytes read in pieces as they are hashed.
struct Value {
  std::string name;
  char type;
  std::string bytes;
  std::optional<std::size_t> streamed;  // the size of a blob not held in `bytes`
};

// The values of the statement's current row that are not NULL, named by `names` (one
// per column), in order of their names.
std::vector<Value> RowValues(Statement& st, const std::vector<std::string>& names) {
  std::vector<Value> values;
  for (int i = 0; i < st.ColumnCount(); ++i) {
    Value v{names[static_cast<std::size_t>(i)], 'n', {}, std::nullopt};
    switch (st.ColumnType(i)) {
      case SQLITE_NULL:
        // Skips the push_back below, so a NULL adds nothing to the digest. A column added to a log
        // table later, NULL in the old rows, leaves their digests as they were.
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
        // Without a precision, to_chars writes the shortest decimal that reads back to the same
        // double: 0.1 is hashed as `r3:0.1`.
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
  // Sorting by name frees the digest from the order of the columns in the table, which may differ
  // between databases.
  std::sort(values.begin(), values.end(),
            [](const Value& a, const Value& b) { return a.name < b.name; });
  return values;
}

// Adds the rows of run `run` in `table` (in order of `order`, when given), without the
// column `skip`: the table's name, the number of rows, and each row. False when there
// is none.
bool AddRows(Connection& db, LinkHash& h, const char* table, long long run, const char* order,
             std::string_view skip) {
  std::vector<std::vector<Value>> rows;
  // The records that a run read, never held whole: a blob's bytes are hashed in pieces.
  std::optional<std::size_t> records;
  if (std::string_view(table) == kRunRecordsTable) records = RecordsBytes(db, run);
  if (HasLogTable(db, table)) {
    std::vector<std::string> names = LogTableColumns(db, table);
    std::erase(names, skip);
    if (records) std::erase(names, "records");
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      sql += (i ? ", " : "") + QuoteIdentifier(names[i]);
    }
    sql += " FROM " + QuoteIdentifier(table) + " WHERE run = ?";
    if (order) sql += " ORDER BY " + ByName(db, order);
    Statement st = db.Prepare(sql);
    st.BindInt(1, run);
    while (st.Step()) {
      rows.push_back(RowValues(st, names));
      if (records) {
        std::vector<Value>& row = rows.back();
        Value v{"records", 'b', {}, *records};
        // RowValues left the row sorted; inserting at the upper bound keeps it so, and the blob is
        // hashed at the place its name gives it.
        row.insert(std::upper_bound(row.begin(), row.end(), v,
                                    [](const Value& a, const Value& b) { return a.name < b.name; }),
                   std::move(v));
      }
    }
  }
  h.Text(table);
  // A table that does not exist is hashed like one without rows for the run: its name, then
  // `i1:0`.
  h.Int(static_cast<long long>(rows.size()));
  for (const std::vector<Value>& row : rows) {
    h.Int(static_cast<long long>(row.size()));
    for (const Value& v : row) {
      h.Text(v.name);
      if (!v.streamed) {
        h.Item(v.type, v.bytes);
        continue;
      }
      h.Head(v.type, *v.streamed);
      ForEachRecordsPiece(db, run, *v.streamed, false, [&](std::string_view p) { h.Add(p); });
    }
  }
  return !rows.empty();
}

// Two writers that read the same head would choose the same event number; the primary key on
// `event` refuses the second.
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
  // Only a run's link can end here, since the digest of a revert reads no log rows.
  if (!digest) db.Fail("run " + std::to_string(run) + " is not in the run log, cannot chain it");
  Statement st = db.Prepare(
      "INSERT INTO \"_run_events\" (event, kind, run, at, previous, digest) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  st.BindInt(1, link.event);
  st.BindText(2, link.kind);
  st.BindInt(3, link.run);
  st.BindText(4, link.at);
  // The first link has no predecessor and leaves this parameter unbound, which SQLite stores as
  // NULL; LinkOf reads that back as an unset `previous`.
  if (link.previous) st.BindText(5, *link.previous);
  st.BindText(6, *digest);
  st.Step();
}

// Reads the columns by position, so it must stay in step with the column list of kSelectLinks.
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
  // The statement is written in SQLite's types and translated for the server. AddLink runs it
  // before each link, which IF NOT EXISTS makes harmless.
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

// The link with the highest event number; nothing when the table is missing or empty, in which
// case AddLink starts at event 1.
std::optional<ChainLink> ChainHead(Connection& db) {
  if (!HasChain(db)) return std::nullopt;
  Statement st = db.Prepare(std::string(kSelectLinks) + " ORDER BY event DESC LIMIT 1");
  if (!st.Step()) return std::nullopt;
  return LinkOf(st);
}

// Leaves `link.digest` out of the hash, so the caller can compare the result with it. Returns
// nothing when a run's link names a run that has no row in `_runs`.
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
  // A missing predecessor is hashed as `n0:`, distinct from an empty text, `t0:`.
  link.previous ? h.Text(*link.previous) : h.Null();
  if (link.kind == kEventRun) {
    // The column `reverted` is left out, so changing it afterwards does not alter the digest of
    // the run's link.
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

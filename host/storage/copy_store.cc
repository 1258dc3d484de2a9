#include "host/storage/copy_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <span>

#include "host/runs/sha256.h"
#include "host/storage/catalogue.h"
#include "host/storage/chain.h"
#include "host/storage/postgres/pg_schema.h"
#include "host/storage/postgres/pq.h"
#include "host/storage/run_log_store.h"
#include "host/storage/schema.h"
#include "host/storage/sql.h"
#include "host/storage/transfer_store.h"

namespace fand::host {
namespace {

// Rows of a host file per INSERT into a SQLite file: few statements, and well below
// SQLite's bound of parameters for the widest file.
constexpr std::size_t kInsertRows = 64;
// Rows between two calls of the progress and two looks at an interrupt.
constexpr std::size_t kTickRows = 2048;
// Characters of a value that a message shows.
constexpr std::size_t kShownChars = 60;

// The run log's tables, in an order in which each row's references precede it, each with
// the order of its rows: its key, the same on both storages (texts in byte order).
struct LogTable {
  const char* name;
  const char* order;
};
constexpr LogTable kLogTables[] = {
    {kRunsTable, "run"},
    // Input first, then the files by name: the order in which a run writes them.
    {kRunFilesTable, "run, input DESC, file"},
    {kRunRecordsTable, "run"},
    {kRunEventsTable, "event"},
};

// What a column holds, where that decides how it is written or compared.
enum class Role {
  kRowid,    // the record order: SQLite's rowid, the server's _rec
  kText,     // a text field: its trailing blanks only pad it
  kReal,     // a Real field
  kFlag,     // a flag field
  kInteger,  // a trace column
  kAny,      // a column of the run log: any value, as it is
};

struct Value {
  int type = SQLITE_NULL;
  long long i = 0;
  double r = 0;
  std::string s;  // a text, or a blob's bytes
};
using Row = std::vector<Value>;

struct Table {
  std::string name;
  const FileSchema* file = nullptr;  // FROM's description of a host file; null for the log
  const char* order = "rowid";
  std::vector<std::string> names;  // the columns, "rowid" for the record order
  std::vector<Role> roles;
  std::size_t rows = 0;  // FROM's
};

std::string Selected(const std::string& name) {
  return name == "rowid" ? name : QuoteIdentifier(name);
}

std::string SelectSql(const Table& t, Connection& db) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < t.names.size(); ++i) sql += (i ? ", " : "") + Selected(t.names[i]);
  sql += " FROM " + QuoteIdentifier(t.name) + " ORDER BY ";
  std::string order = t.order;
  // The server's collation of texts is not bytes: the only text in an order is `file`.
  if (db.on_server() && order.ends_with(", file")) order += " COLLATE \"C\"";
  return sql + order;
}

void Read(Statement& st, int col, Role role, bool server, Value& v) {
  v.type = st.ColumnType(col);
  switch (v.type) {
    case SQLITE_INTEGER:
      v.i = st.ColumnInt(col);
      break;
    case SQLITE_FLOAT:
      v.r = st.ColumnDouble(col);
      break;
    case SQLITE_TEXT:
      v.s = st.ColumnText(col);
      // A server's char(n) comes padded to n; the host stores texts without the blanks.
      if (server && role == Role::kText) {
        v.s.erase(v.s.find_last_not_of(' ') + 1);
      }
      break;
    case SQLITE_BLOB:
      v.s = st.ColumnBlob(col);
      break;
    default:
      break;
  }
}

// The characters of a UTF-8 text, its trailing blanks left out (a char(n) pads with them).
std::size_t Characters(std::string_view utf8) {
  utf8 = utf8.substr(0, utf8.find_last_not_of(' ') + 1);
  std::size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The canonical form of a value (its kind's letter and its bytes), as the chain of the
// run log writes values: a Real as the shortest decimal that reads back to it.
char Canonical(const Value& v, Role role, std::string& bytes) {
  char buf[32];
  switch (v.type) {
    case SQLITE_INTEGER:
      bytes.assign(buf, std::to_chars(buf, buf + sizeof buf, v.i).ptr);
      return 'i';
    case SQLITE_FLOAT:
      bytes.assign(buf, std::to_chars(buf, buf + sizeof buf, v.r).ptr);
      return 'r';
    case SQLITE_TEXT:
      bytes = v.s;
      if (role == Role::kText) bytes.erase(bytes.find_last_not_of(' ') + 1);
      return 't';
    case SQLITE_BLOB:
      bytes = v.s;
      return 'b';
    default:
      bytes.clear();
      return 'n';
  }
}

// A value as a message shows it.
std::string Shown(const Value& v, Role role) {
  std::string bytes;
  char kind = Canonical(v, role, bytes);
  switch (kind) {
    case 'n':
      return "NULL";
    case 'i':
      return "the integer " + bytes;
    case 'r':
      return "the real " + bytes;
    case 'b':
      return "a blob of " + std::to_string(bytes.size()) + " bytes";
    default:
      break;
  }
  // Cut by characters, not inside one.
  std::size_t cut = 0, chars = 0;
  while (cut < bytes.size() && chars < kShownChars) {
    ++cut;
    while (cut < bytes.size() && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) ++cut;
    ++chars;
  }
  return "the text \"" + bytes.substr(0, cut) + (cut < bytes.size() ? "…" : "") + "\"";
}

// SHA-256 over a table's rows in order, each value in its canonical form, and their count.
class TableDigest {
 public:
  void Add(const Row& row, const std::vector<Role>& roles) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      char kind = Canonical(row[i], roles[i], bytes_);
      char head[24];
      head[0] = kind;
      char* end = std::to_chars(head + 1, head + sizeof head - 1, bytes_.size()).ptr;
      *end++ = ':';
      hash_.Add(std::string_view(head, static_cast<std::size_t>(end - head)));
      hash_.Add(bytes_);
    }
    ++rows_;
  }
  std::size_t rows() const { return rows_; }
  std::string Hex() { return hash_.Hex(); }

 private:
  Sha256 hash_;
  std::size_t rows_ = 0;
  std::string bytes_;
};

// The progress over all tables, and the look at an interrupt.
class Ticker {
 public:
  Ticker(const CopyOptions& options, std::size_t total) : options_(options), total_(total) {}
  void Row() {
    if (++done_ % kTickRows != 0) return;
    Look();
  }
  void Look() {
    if (options_.interrupted && options_.interrupted()) {
      throw CopyInterrupted("the copy was interrupted");
    }
    if (options_.progress) options_.progress(done_, total_);
  }

 private:
  const CopyOptions& options_;
  std::size_t total_;
  std::size_t done_ = 0;
};

std::string Where(const Table& t, const Row& row, std::size_t col) {
  std::string where = "table " + t.name;
  if (t.file && row[0].type == SQLITE_INTEGER) where += ", rowid " + std::to_string(row[0].i);
  return where + ", column " + t.names[col];
}

[[noreturn]] void Unfit(const Table& t, const Row& row, std::size_t col, const std::string& why) {
  throw DatabaseError(Where(t, row, col) + ": " + Shown(row[col], t.roles[col]) + " " + why +
                      "; nothing was copied");
}

void Bind(Statement& st, int i, const Value& v) {
  switch (v.type) {
    case SQLITE_INTEGER:
      st.BindInt(i, v.i);
      break;
    case SQLITE_FLOAT:
      st.BindDouble(i, v.r);
      break;
    case SQLITE_TEXT:
      st.BindText(i, v.s);
      break;
    case SQLITE_BLOB:
      st.BindBlob(i, v.s);
      break;
    default:
      st.BindNull(i);
      break;
  }
}

// Where the rows of a table go on TO.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Add(const Row& row) = 0;
  virtual void Finish() = 0;
};

// INSERTs of `per_statement` rows at a time (the rest one by one), the values bound as
// they are: SQLite keeps each as it was read, a server converts its text form to the
// column's type. The connection and the table must outlive it.
class InsertSink : public Sink {
 public:
  InsertSink(Connection& db, const Table& t, std::size_t per_statement)
      : db_(db), t_(t), per_statement_(per_statement) {
    std::string head = "INSERT INTO " + QuoteIdentifier(t.name) + " (";
    std::string marks = "(";
    for (std::size_t i = 0; i < t.names.size(); ++i) {
      head += (i ? ", " : "") + Selected(t.names[i]);
      marks += i ? ", ?" : "?";
    }
    head += ") VALUES ";
    marks += ")";
    one_ = std::make_unique<Statement>(db.Prepare(head + marks));
    if (per_statement_ > 1) {
      std::string sql = head;
      for (std::size_t r = 0; r < per_statement_; ++r) sql += (r ? ", " : "") + marks;
      many_ = std::make_unique<Statement>(db.Prepare(sql));
    }
  }
  void Add(const Row& row) override {
    if (!db_.on_server()) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        // SQLite would keep NaN as NULL.
        if (row[i].type == SQLITE_FLOAT && std::isnan(row[i].r)) {
          Unfit(t_, row, i, "cannot be stored in a SQLite file (it would read back as NULL)");
        }
      }
    }
    if (!many_) return Insert(*one_, {&row, 1});
    pending_.push_back(row);
    if (pending_.size() == per_statement_) {
      Insert(*many_, pending_);
      pending_.clear();
    }
  }
  void Finish() override {
    for (const Row& row : pending_) Insert(*one_, {&row, 1});
    pending_.clear();
  }

 private:
  void Insert(Statement& st, std::span<const Row> rows) {
    st.Reset();
    int p = 1;
    for (const Row& row : rows) {
      for (const Value& v : row) Bind(st, p++, v);
    }
    st.Step();
  }

  Connection& db_;
  const Table& t_;
  std::size_t per_statement_;
  std::unique_ptr<Statement> one_, many_;
  std::vector<Row> pending_;
};

// A host file's rows into a server's table by one binary COPY, `_rec` the rowid, each
// value in the binary form of its column's type; a value that the type cannot hold is
// refused with its place. The connection and the table must outlive it.
class CopySink : public Sink {
 public:
  CopySink(Connection& db, const Table& t)
      : t_(t), columns_(Columns(t)), writer_(db.server(), t.name, columns_) {}
  void Add(const Row& row) override {
    writer_.Row(static_cast<int>(row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) {
      const Value& v = row[i];
      if (v.type == SQLITE_NULL) {
        if (t_.roles[i] == Role::kRowid) Unfit(t_, row, i, "is no record number");
        writer_.Null();
        continue;
      }
      switch (t_.roles[i]) {
        case Role::kText: {
          if (v.type != SQLITE_TEXT) Unfit(t_, row, i, "is no text; a char(n) holds texts only");
          const int length = t_.file->fields[i - 1].length;
          if (Characters(v.s) > static_cast<std::size_t>(length)) {
            Unfit(t_, row, i,
                  "is longer than the field's " + std::to_string(length) +
                      " characters; the server's char(" + std::to_string(length) +
                      ") holds no more");
          }
          writer_.Text(v.s);
          break;
        }
        case Role::kReal:
          if (v.type == SQLITE_INTEGER) {
            writer_.Double(static_cast<double>(v.i));
          } else if (v.type == SQLITE_FLOAT) {
            writer_.Double(v.r);
          } else {
            Unfit(t_, row, i, "is no number; a double precision holds numbers only");
          }
          break;
        case Role::kFlag:
          if (v.type != SQLITE_INTEGER || (v.i != 0 && v.i != 1)) {
            Unfit(t_, row, i, "is no flag (0 or 1); a boolean holds flags only");
          }
          writer_.Bool(v.i == 1);
          break;
        default:  // the record order, the trace
          if (v.type != SQLITE_INTEGER) Unfit(t_, row, i, "is no integer");
          writer_.Int(v.i);
          break;
      }
    }
  }
  void Finish() override { writer_.Finish(); }

 private:
  static std::vector<std::string> Columns(const Table& t) {
    std::vector<std::string> names = t.names;
    names[0] = pg::kRecColumn;
    return names;
  }

  const Table& t_;
  std::vector<std::string> columns_;
  pg::CopyWriter writer_;
};

// The tables of the host's own ("_..."), in byte order of their names.
std::vector<std::string> HostOwnTables(Connection& db) {
  Statement st = db.Prepare(
      db.on_server()
          ? "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
            "WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p') "
            "AND NOT c.relispartition AND left(c.relname, 1) = '_'"
          : "SELECT name FROM sqlite_schema WHERE type = 'table' AND substr(name, 1, 1) = '_'");
  std::vector<std::string> names;
  while (st.Step()) names.emplace_back(st.ColumnText(0));
  std::sort(names.begin(), names.end());
  return names;
}

// The declared type of a column of the run log on TO, for a type of FROM's.
std::string LogColumnType(const std::string& type, bool from_server, bool to_server) {
  if (from_server == to_server) return type;
  std::string t;
  for (char c : type) t.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  auto has = [&t](const char* part) { return t.find(part) != std::string::npos; };
  if (to_server) {  // by SQLite's rules of affinity
    if (has("INT")) return "bigint";
    if (has("CHAR") || has("CLOB") || has("TEXT")) return "text";
    if (t.empty() || has("BLOB")) return "bytea";
    return "double precision";
  }
  if (has("INT") || has("BOOL")) return "INTEGER";
  if (has("DOUBLE") || has("REAL") || has("NUMERIC")) return "REAL";
  if (has("BYTEA")) return "BLOB";
  return "TEXT";
}

bool SameLayout(const FileSchema& a, const FileSchema& b) {
  if (a.traced != b.traced || a.fields.size() != b.fields.size() || a.keys.size() != b.keys.size())
    return false;
  for (std::size_t i = 0; i < a.fields.size(); ++i) {
    const FieldSchema &x = a.fields[i], &y = b.fields[i];
    if (x.name != y.name || x.kind != y.kind || x.length != y.length) return false;
  }
  for (const KeySchema& k : a.keys) {
    auto same = [&k](const KeySchema& o) { return o.name == k.name && o.parts == k.parts; };
    if (std::none_of(b.keys.begin(), b.keys.end(), same)) return false;
  }
  return true;
}

void RequireServerName(const std::string& name, const char* what) {
  if (name.size() > pg::kMaxNameBytes) {
    throw DatabaseError(std::string(what) + " \"" + name + "\" is " + std::to_string(name.size()) +
                        " bytes long; the server keeps names of at most " +
                        std::to_string(pg::kMaxNameBytes) + " bytes; nothing was copied");
  }
}

// The table of host file `f` on `db`, as FROM declares it, with its keys.
void CreateFileTable(Connection& db, const FileSchema& f) {
  const bool server = db.on_server();
  if (server) RequireServerName(f.name, "table");
  std::string sql = "CREATE TABLE " + QuoteIdentifier(f.name) + " (";
  for (std::size_t i = 0; i < f.fields.size(); ++i) {
    const FieldSchema& field = f.fields[i];
    if (server) RequireServerName(field.name, "column");
    sql += (i ? ", " : "") + QuoteIdentifier(field.name) + " " +
           (server ? pg::DeclaredTypeName(field.kind, field.length)
                   : DeclaredTypeName(field.kind, field.length));
  }
  const char* integer = server ? "bigint" : "INTEGER";
  if (server) sql += std::string(", ") + QuoteIdentifier(pg::kRecColumn) + " bigint PRIMARY KEY";
  if (f.traced) {
    sql += std::string(", ") + QuoteIdentifier(kRunColumn) + " " + integer + ", " +
           QuoteIdentifier(kInputRecColumn) + " " + integer;
  }
  db.Exec(sql + ")");
  for (const KeySchema& key : f.keys) {
    std::string index = server ? pg::IndexName(f.name, key.name) : f.name + ":" + key.name;
    sql = "CREATE INDEX " + QuoteIdentifier(index) + " ON " + QuoteIdentifier(f.name) + " (";
    for (std::size_t i = 0; i < key.parts.size(); ++i) {
      sql +=
          (i ? ", " : "") + QuoteIdentifier(f.fields[static_cast<std::size_t>(key.parts[i])].name);
    }
    db.Exec(sql + ")");
  }
}

Table HostFileTable(const FileSchema& f) {
  Table t;
  t.name = f.name;
  t.file = &f;
  t.names.push_back("rowid");
  t.roles.push_back(Role::kRowid);
  for (const FieldSchema& field : f.fields) {
    t.names.push_back(field.name);
    t.roles.push_back(field.kind == Kind::kText   ? Role::kText
                      : field.kind == Kind::kReal ? Role::kReal
                                                  : Role::kFlag);
  }
  if (f.traced) {
    for (const char* c : {kRunColumn, kInputRecColumn}) {
      t.names.push_back(c);
      t.roles.push_back(Role::kInteger);
    }
  }
  return t;
}

std::size_t CountRows(Connection& db, const std::string& table) {
  Statement st = db.Prepare("SELECT count(*) FROM " + QuoteIdentifier(table));
  st.Step();
  return static_cast<std::size_t>(st.ColumnInt(0));
}

// Reads the rows of `t` on `db` in order into `digest`, each also into `sink` when given.
void ReadRows(Connection& db, const Table& t, TableDigest& digest, Sink* sink, Ticker& ticker) {
  Statement st = db.Prepare(SelectSql(t, db));
  Row row(t.names.size());
  while (st.Step()) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      Read(st, static_cast<int>(i), t.roles[i], db.on_server(), row[i]);
    }
    digest.Add(row, t.roles);
    if (sink) sink->Add(row);
    ticker.Row();
  }
  if (sink) sink->Finish();
}

// Where the rows of `t` on FROM and on TO first differ, in words.
std::string FirstDifference(Connection& from, Connection& to, const Table& t) {
  const std::string& source = from.path();
  Statement a = from.Prepare(SelectSql(t, from));
  Statement b = to.Prepare(SelectSql(t, to));
  Row ra(t.names.size()), rb(t.names.size());
  std::string x, y;
  for (std::size_t n = 0;; ++n) {
    bool more_a = a.Step(), more_b = b.Step();
    if (!more_a || !more_b) {
      if (more_a == more_b) return "its rows are those of " + source + " in another order";
      return "row " + std::to_string(n) + (more_a ? " of " + source + " is missing" : " is added");
    }
    for (std::size_t i = 0; i < ra.size(); ++i) {
      Read(a, static_cast<int>(i), t.roles[i], from.on_server(), ra[i]);
      Read(b, static_cast<int>(i), t.roles[i], to.on_server(), rb[i]);
    }
    for (std::size_t i = 0; i < ra.size(); ++i) {
      char ka = Canonical(ra[i], t.roles[i], x), kb = Canonical(rb[i], t.roles[i], y);
      if (ka != kb || x != y) {
        return "row " + std::to_string(n) + ", column " + t.names[i] + ": " +
               Shown(ra[i], t.roles[i]) + " was copied as " + Shown(rb[i], t.roles[i]);
      }
    }
  }
}

void RemoveFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    unlink((path + suffix).c_str());
  }
}

}  // namespace

CopySummary CopyInstallation(const std::string& from, const std::string& to,
                             const CopyOptions& options) {
  CopySummary summary;
  Connection src(from, Connection::Mode::kReadOnly);
  summary.from = src.path();
  src.Begin();  // one snapshot of FROM throughout

  const std::vector<FileSchema> files = ReadSchema(src);
  std::vector<Table> tables;
  bool holds = false;
  for (const FileSchema& f : files) {
    bool known = catalogue::FindFile(f.name) != nullptr;
    if (!f.problem.empty()) {
      // A file of the programs that TO would hold empty in place of FROM's records.
      if (known) throw DatabaseError(f.problem + "; nothing was copied");
      summary.left_out.push_back(f.problem);
      continue;
    }
    holds |= known;
    tables.push_back(HostFileTable(f));
  }
  const bool to_server = pg::IsPostgres(to);
  const bool rowids = !src.on_server() && !to_server;  // SQLite to SQLite: the log's rowids too
  std::vector<std::vector<std::pair<std::string, std::string>>> log_columns;
  const std::vector<std::string> own = HostOwnTables(src);
  for (const std::string& name : own) {
    auto known = [&name](const LogTable& l) { return name == l.name; };
    if (std::none_of(std::begin(kLogTables), std::end(kLogTables), known)) {
      summary.left_out.push_back("table " + name + " is the host's own, but none of the run log's");
    }
  }
  // In the order of kLogTables: a row's run is in `_runs` before the rows that refer to it.
  for (const LogTable& l : kLogTables) {
    const std::string name = l.name;
    if (std::find(own.begin(), own.end(), name) == own.end()) continue;
    const LogTable* log = &l;
    holds = true;
    Table t;
    t.name = name;
    t.order = log->order;
    if (rowids) {
      t.names.push_back("rowid");
      t.roles.push_back(Role::kAny);
    }
    log_columns.push_back(TableColumns(src, name));
    for (const auto& column : log_columns.back()) {
      t.names.push_back(column.first);
      t.roles.push_back(Role::kAny);
    }
    tables.push_back(std::move(t));
  }
  if (!holds) {
    throw DatabaseError("database " + src.path() +
                        " holds no installation (no host file of the programs, no run log); "
                        "nothing was copied");
  }
  std::size_t total = 0;
  for (Table& t : tables) {
    t.rows = CountRows(src, t.name);
    total += 2 * t.rows;
  }
  Ticker ticker(options, total);

  std::unique_ptr<Connection> dst;
  bool created = false;
  try {
    if (to_server) {
      dst = std::make_unique<Connection>(to, Connection::Mode::kExisting);
      summary.to = dst->path();
      dst->BeginWrite();
      if (pg::HoldsInstallation(dst->server())) {
        throw DatabaseError("schema " + pg::CurrentSchema(dst->server()) + " of database " +
                            dst->path() + " holds an installation already; nothing was copied");
      }
    } else {
      dst = std::make_unique<Connection>(to, Connection::Mode::kCreateNew);
      created = true;
      summary.to = dst->path();
      // Readers never stand in the way of a run's commit; the mode stays with the file.
      dst->UseWriteAheadLog();
      dst->BeginWrite();
    }
    CreateHostTables(*dst);

    // A host file that FROM declares otherwise than the catalogue (or that the catalogue
    // does not know) is made as FROM has it; a column of the log that TO lacks is added.
    const std::vector<FileSchema> made = ReadSchema(*dst);
    std::size_t log_index = 0;
    for (const Table& t : tables) {
      if (t.file) {
        auto same = [&t](const FileSchema& m) { return m.name == t.name; };
        auto m = std::find_if(made.begin(), made.end(), same);
        if (m != made.end() && SameLayout(*m, *t.file)) continue;
        if (m != made.end()) dst->Exec("DROP TABLE " + QuoteIdentifier(t.name));
        CreateFileTable(*dst, *t.file);
        continue;
      }
      std::vector<std::pair<std::string, std::string>> there = TableColumns(*dst, t.name);
      for (const auto& [name, type] : log_columns[log_index++]) {
        const std::string& wanted = name;  // a lambda may not name a structured binding
        auto same = [&wanted](const auto& c) { return c.first == wanted; };
        if (std::any_of(there.begin(), there.end(), same)) continue;
        if (to_server) RequireServerName(name, "column");
        dst->Exec("ALTER TABLE " + QuoteIdentifier(t.name) + " ADD COLUMN " +
                  QuoteIdentifier(name) + " " + LogColumnType(type, src.on_server(), to_server));
      }
    }

    std::vector<std::string> digests;
    for (const Table& t : tables) {
      std::unique_ptr<Sink> sink;
      if (t.file && to_server) {
        sink = std::make_unique<CopySink>(*dst, t);
      } else {
        sink = std::make_unique<InsertSink>(*dst, t, t.file ? kInsertRows : 1);
      }
      TableDigest digest;
      try {
        ReadRows(src, t, digest, sink.get(), ticker);
        sink.reset();
      } catch (const CopyInterrupted&) {
        throw;
      } catch (const DatabaseError& e) {
        std::string what = e.what();
        if (what.ends_with("nothing was copied")) throw;
        throw DatabaseError("cannot copy table " + t.name + " into " + summary.to + ": " + what +
                            "; nothing was copied");
      }
      digests.push_back(std::to_string(digest.rows()) + " " + digest.Hex());
      if (t.file) {
        ++summary.files;
        summary.records += digest.rows();
      } else {
        summary.log_rows += digest.rows();
        if (t.name == kRunsTable) summary.runs = digest.rows();
        if (t.name == kRunEventsTable) summary.links = digest.rows();
      }
    }

    // Every table read back from TO, before anything is kept.
    for (std::size_t i = 0; i < tables.size(); ++i) {
      const Table& t = tables[i];
      TableDigest digest;
      ReadRows(*dst, t, digest, nullptr, ticker);
      if (std::to_string(digest.rows()) + " " + digest.Hex() == digests[i]) continue;
      std::string rows = digest.rows() == t.rows
                             ? ""
                             : " (" + std::to_string(digest.rows()) +
                                   " rows where the original has " + std::to_string(t.rows) + ")";
      throw DatabaseError("table " + t.name + " of " + summary.to + " differs from that of " +
                          summary.from + " after the copy" + rows + ": " +
                          FirstDifference(src, *dst, t) + "; nothing was copied");
    }
    ticker.Look();
    dst->Commit();
  } catch (...) {
    if (dst) {
      try {
        dst->Rollback();
      } catch (...) {
      }
    }
    dst.reset();
    if (created) RemoveFiles(to);
    throw;
  }
  src.Rollback();
  return summary;
}

}  // namespace fand::host

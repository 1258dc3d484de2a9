#include "host/storage/books.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "common/kamenicky.h"
#include "host/runs/report.h"
#include "host/storage/catalogue.h"
#include "host/storage/sql.h"
#include "host/transfer/spreadsheet.h"

namespace fand::host::query {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether `s` could be part of a stored text: UTF-8 without a NUL. No stored text holds
// anything else (the server cannot hold it at all), so a filter or search of such a
// text selects nothing, on either storage, and is never handed to the database (the
// server would refuse it, or cut it at its NUL).
bool Searchable(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::optional<char32_t> c = DecodeUtf8(s, i);
    if (!c || *c == 0) return false;
  }
  return true;
}

const FieldSchema* FieldNamed(const FileSchema& f, std::string_view name) {
  for (const FieldSchema& field : f.fields) {
    if (Lower(field.name) == Lower(name)) return &field;
  }
  return nullptr;
}

std::string Trimmed(Statement& st, int col) {
  if (st.ColumnType(col) == SQLITE_NULL) return "";
  std::string s(st.ColumnText(col));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

long long Hundredths(Statement& st, int col) {
  if (st.ColumnType(col) == SQLITE_NULL) return 0;
  return std::llround(st.ColumnDouble(col) * 100);
}

std::optional<long long> IntOrNull(Statement& st, int col) {
  if (st.ColumnType(col) == SQLITE_NULL) return std::nullopt;
  return st.ColumnInt(col);
}

// A value as export writes it: a text without trailing blanks, a Real as its shortest
// decimal, a flag 0 or 1, NULL as "".
std::string Value(Statement& st, int col, Kind kind) {
  if (st.ColumnType(col) == SQLITE_NULL) return "";
  switch (kind) {
    case Kind::kText:
      return Trimmed(st, col);
    case Kind::kReal:
      return FormatNumber(st.ColumnDouble(col));
    case Kind::kFlag:
      return st.ColumnInt(col) != 0 ? "1" : "0";
  }
  return "";
}

// The columns of a journal that the figures read, as SQL expressions.
struct JournalColumns {
  std::string account, counter, debit, credit, doc, date;
  explicit JournalColumns(const FileSchema& f) {
    auto col = [&](std::string_view name) {
      const FieldSchema* field = FieldNamed(f, name);
      return field ? QuoteIdentifier(field->name) : std::string("NULL");
    };
    account = col("SuAuRid");
    counter = col("SuAuSvz");
    debit = col("KcsMD");
    credit = col("KcsDal");
    doc = col("Doklad");
    date = FieldNamed(f, "Datum") ? col("Datum") : col("DatSplat");
  }
};

// A WHERE clause and the values bound to its parameters, in order.
struct Where {
  struct Value {
    bool text;
    long long number;
    std::string str;
  };
  std::string sql = "TRUE";  // SQLite and the server both read TRUE and FALSE
  std::vector<Value> values;

  void And(const std::string& condition) { sql += " AND " + condition; }
  void Int(long long v) { values.push_back({false, v, {}}); }
  void Text(std::string v) { values.push_back({true, 0, std::move(v)}); }
  // Binds from parameter `first` on; returns the next free one.
  int Bind(Statement& st, int first = 1) const {
    for (const Value& v : values) {
      if (v.text) {
        st.BindText(first++, v.str);
      } else {
        st.BindInt(first++, v.number);
      }
    }
    return first;
  }
};

}  // namespace

namespace {

// The record numbers of rows of `table` given by their rowids in ascending order. They
// are counted (the rows before the first, then those between each and the next), not
// numbered by a window over the whole table: a page costs what lies before it and
// between its rows, not a pass over every row.
//
// On a server each count is a round trip, which for a register of thousands of lines
// costs more than the counting: there the counts between the rows go in batches, each
// batch one statement that the server answers with its counts in order.
void NumberRecordsOnServer(Connection& db, const std::string& table,
                           const std::vector<long long*>& recs) {
  constexpr std::size_t kBatch = 1000;
  Statement between =
      db.Prepare("SELECT (SELECT count(*) FROM " + QuoteIdentifier(table) +
                 " WHERE rowid > x.p AND rowid < x.r) FROM unnest(?::bigint[], ?::bigint[]) "
                 "WITH ORDINALITY AS x(p, r, i) ORDER BY x.i");
  long long prev_rowid = std::numeric_limits<long long>::min();  // below every row
  long long prev_rec = -1;
  for (std::size_t from = 0; from < recs.size(); from += kBatch) {
    std::size_t to = std::min(recs.size(), from + kBatch);
    std::string lows = "{", highs = "{";
    for (std::size_t i = from; i < to; ++i) {
      const char* sep = i == from ? "" : ",";
      lows += sep + std::to_string(prev_rowid);
      highs += sep + std::to_string(*recs[i]);
      prev_rowid = *recs[i];
    }
    between.Reset();
    between.BindText(1, lows + "}");
    between.BindText(2, highs + "}");
    for (std::size_t i = from; i < to; ++i) {
      if (!between.Step()) throw QueryError("the server gave no count for a record of " + table);
      *recs[i] = prev_rec + 1 + between.ColumnInt(0);
      prev_rec = *recs[i];
    }
  }
}

void NumberRecords(Connection& db, const std::string& table, std::vector<long long*> recs) {
  if (recs.empty()) return;
  if (db.on_server()) return NumberRecordsOnServer(db, table, recs);
  std::string from = "SELECT count(*) FROM " + QuoteIdentifier(table);
  Statement before = db.Prepare(from + " WHERE rowid < ?");
  before.BindInt(1, *recs[0]);
  before.Step();
  Statement between = db.Prepare(from + " WHERE rowid > ? AND rowid < ?");
  long long prev_rowid = *recs[0];
  *recs[0] = before.ColumnInt(0);
  for (std::size_t i = 1; i < recs.size(); ++i) {
    long long rowid = *recs[i];
    between.Reset();
    between.BindInt(1, prev_rowid);
    between.BindInt(2, rowid);
    between.Step();
    *recs[i] = *recs[i - 1] + 1 + between.ColumnInt(0);
    prev_rowid = rowid;
  }
}

}  // namespace

std::optional<long long> ParseDay(std::string_view s) {
  // A day count in decimal digits, or a date as import reads a date field; then only a
  // whole day from 1 on. No other number (1e3, 0x10) is a day here.
  bool digits = !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits && s.find_first_of(".-") == std::string_view::npos) return std::nullopt;
  std::string error;
  bool beyond = false;
  std::optional<double> v = ReadRealValue(s, true, false, error, beyond);
  if (!v || beyond || *v < 1 || *v != std::floor(*v) || *v > 3652059) return std::nullopt;
  return static_cast<long long>(*v);
}

Books::Books(Connection& db) : db_(db), schema_(ReadSchema(db)) {}
Books::Books(Connection& db, std::vector<FileSchema> schema)
    : db_(db), schema_(std::move(schema)) {}
Books::Books(Database& db) : Books(SqlOf(db)) {}
Books::Books(Database& db, std::vector<FileSchema> schema) : Books(SqlOf(db), std::move(schema)) {}

bool Books::IsJournal(std::string_view file) const {
  for (const FileSchema& f : schema_) {
    if (f.name == file) {
      return f.problem.empty() && FieldNamed(f, "SuAuRid") && FieldNamed(f, "KcsMD") &&
             FieldNamed(f, "KcsDal");
    }
  }
  return false;
}

std::vector<std::string> Books::Journals() const {
  std::vector<std::string> out;
  for (const FileSchema& f : schema_) {
    if (IsJournal(f.name)) out.push_back(f.name);
  }
  return out;
}

const FileSchema& Books::File(const std::string& name) const {
  for (const FileSchema& f : schema_) {
    if (f.name == name) {
      if (!f.problem.empty()) throw QueryError("database " + db_.path() + ": " + f.problem);
      return f;
    }
  }
  throw QueryError("database " + db_.path() + " has no file \"" + name + "\"");
}

const FileSchema& Books::Journal(const std::string& name) const {
  const FileSchema& f = File(name);
  if (!IsJournal(name)) {
    throw QueryError("\"" + name +
                     "\" is no journal (it has not the fields SuAuRid, KcsMD, KcsDal)");
  }
  return f;
}

const std::set<std::string>& Books::Natural() {
  if (natural_) return *natural_;
  natural_.emplace();
  for (const FileSchema& f : schema_) {
    if (f.name != "BS1202P" || !f.problem.empty()) continue;
    const FieldSchema* natur = FieldNamed(f, "SuAuNatur");
    if (!natur) break;
    Statement st =
        db_.Prepare("SELECT DISTINCT " + QuoteIdentifier(natur->name) + " FROM \"BS1202P\"");
    while (st.Step()) {
      std::string a = Trimmed(st, 0);
      if (!a.empty() && a.find_first_not_of('0') != std::string::npos) natural_->insert(a);
    }
  }
  return *natural_;
}

std::vector<FileInfo> Books::Files() {
  std::vector<FileInfo> out;
  for (const FileSchema& f : schema_) {
    FileInfo& info = out.emplace_back();
    info.name = f.name;
    info.problem = f.problem;
    Statement st = db_.Prepare("SELECT count(*) FROM " + QuoteIdentifier(f.name));
    st.Step();
    info.records = static_cast<std::size_t>(st.ColumnInt(0));
    if (const catalogue::FileDescription* d = catalogue::Describe(f.name)) {
      info.kind = d->kind;
      info.description = d->text;
    } else if (IsJournal(f.name)) {
      info.kind = "journal";
    }
  }
  return out;
}

std::vector<RunEntry> Books::Runs() { return ReadRuns(db_); }

RunEntry Books::Run(long long run) {
  std::optional<RunEntry> r = ReadRun(db_, run);
  if (!r) throw QueryError("database " + db_.path() + " has no run " + std::to_string(run));
  return *r;
}

namespace {

Where MakeWhere(Connection& db, const FileSchema& file, const JournalColumns& c,
                const Filter& filter) {
  Where w;
  if (!Searchable(filter.account) || !Searchable(filter.doc)) {
    w.And("FALSE");
    return w;
  }
  // A line without a date lies in no range of dates.
  if (filter.from || filter.to) w.And(c.date + " >= 1");
  if (filter.from) {
    w.And(c.date + " >= ?");
    w.Int(*filter.from);
  }
  if (filter.to) {
    w.And(c.date + " < ?");
    w.Int(*filter.to + 1);
  }
  if (!filter.account.empty()) {
    w.And("substr(coalesce(" + c.account + ", ''), 1, ?) = ?");
    std::size_t chars = 0;
    for (char ch : filter.account) chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    w.Int(static_cast<long long>(chars));
    w.Text(filter.account);
  }
  if (!filter.doc.empty()) {
    w.And("rtrim(coalesce(" + c.doc + ", '')) = ?");
    w.Text(filter.doc);
  }
  if (filter.rowids) {
    w.And("rowid BETWEEN ? AND ?");
    w.Int(filter.rowids->first);
    w.Int(filter.rowids->second);
  }
  if (filter.run) {
    if (file.traced) {
      w.And(QuoteIdentifier(kRunColumn) + " = ?");
      w.Int(*filter.run);
    } else {
      // Without the trace, the run log's record range; a reverted run has none left.
      std::optional<RunEntry> run = ReadRun(db, *filter.run);
      const RunFile* rf = run && !run->reverted ? run->File(file.name) : nullptr;
      if (rf && rf->appended > 0) {
        w.And("rowid BETWEEN ? AND ?");
        w.Int(rf->first_rowid);
        w.Int(rf->last_rowid);
      } else {
        w.And("FALSE");
      }
    }
  }
  return w;
}

}  // namespace

TrialBalance Books::Balance(const std::string& journal, const Filter& filter) {
  return Figures(journal, filter).balance;
}

JournalFigures Books::Figures(const std::string& journal, const Filter& filter) {
  const FileSchema& file = Journal(journal);
  const std::set<std::string>& natural = Natural();
  JournalColumns c(file);
  Where w = MakeWhere(db_, file, c, filter);
  Statement st = db_.Prepare("SELECT " + c.account + ", " + c.counter + ", " + c.debit + ", " +
                             c.credit + ", " + c.doc + ", " + c.date + ", " +
                             (file.traced ? QuoteIdentifier(kInputRecColumn) : "NULL") + " FROM " +
                             QuoteIdentifier(file.name) + " WHERE " + w.sql + " ORDER BY rowid");
  w.Bind(st);
  JournalFigures out;
  out.traced = file.traced;
  std::map<std::string, Sum> accounts, quantities;
  std::map<std::string, std::size_t> document_index;
  std::map<long long, Sum> movements;
  while (st.Step()) {
    std::string account = Trimmed(st, 0);
    std::string counter = Trimmed(st, 1);
    long long d = Hundredths(st, 2), cr = Hundredths(st, 3);
    if (natural.count(account) || natural.count(counter)) {
      quantities[account].Add(d, cr);
      out.balance.quantity_total.Add(d, cr);
      continue;
    }
    accounts[account].Add(d, cr);
    out.balance.total.Add(d, cr);
    std::string doc = Trimmed(st, 4);
    auto [it, fresh] = document_index.try_emplace(doc, out.documents.size());
    if (fresh) out.documents.push_back({doc, 0, {}});
    DocumentSum& ds = out.documents[it->second];
    ds.sum.Add(d, cr);
    double day = st.ColumnType(5) == SQLITE_NULL ? 0 : st.ColumnDouble(5);
    if (ds.date == 0 && day >= 1) ds.date = day;
    if (st.ColumnType(6) != SQLITE_NULL) movements[st.ColumnInt(6)].Add(d, cr);
  }
  for (const auto& [a, s] : accounts) out.balance.accounts.push_back({a, s});
  for (const auto& [a, s] : quantities) out.balance.quantities.push_back({a, s});
  for (const auto& [m, s] : movements) out.movements.push_back({m, s});
  return out;
}

namespace {

// The lines of a selection in record order, each with its rowid in place of its record
// number (NumberRecords gives those).
std::string LinesQuery(const FileSchema& file, const JournalColumns& c, const Where& w) {
  std::string trace = file.traced
                          ? QuoteIdentifier(kRunColumn) + ", " + QuoteIdentifier(kInputRecColumn)
                          : std::string("NULL, NULL");
  return "SELECT rowid, " + c.date + ", " + c.doc + ", " + c.account + ", " + c.counter + ", " +
         c.debit + ", " + c.credit + ", " + trace + " FROM " + QuoteIdentifier(file.name) +
         " WHERE " + w.sql + " ORDER BY rowid";
}

Line ReadLine(Statement& st, const std::set<std::string>& natural) {
  Line l;
  l.rec = st.ColumnInt(0);
  l.date = st.ColumnType(1) == SQLITE_NULL ? 0 : st.ColumnDouble(1);
  l.doc = Trimmed(st, 2);
  l.account = Trimmed(st, 3);
  l.counter = Trimmed(st, 4);
  l.debit = Hundredths(st, 5);
  l.credit = Hundredths(st, 6);
  l.quantity = natural.count(l.account) || natural.count(l.counter);
  l.run = IntOrNull(st, 7);
  l.input_rec = IntOrNull(st, 8);
  return l;
}

}  // namespace

std::vector<Line> Books::Register(const std::string& journal, const Filter& filter) {
  if (filter.account.empty()) throw QueryError("a register needs an account");
  const FileSchema& file = Journal(journal);
  const std::set<std::string>& natural = Natural();
  JournalColumns c(file);
  Where w = MakeWhere(db_, file, c, filter);
  Statement st = db_.Prepare(LinesQuery(file, c, w));
  w.Bind(st);
  std::vector<Line> out;
  long long money = 0, units = 0;
  while (st.Step()) {
    Line& l = out.emplace_back(ReadLine(st, natural));
    long long& running = l.quantity ? units : money;
    running += l.debit - l.credit;
    l.balance = running;
  }
  std::vector<long long*> recs;
  for (Line& l : out) recs.push_back(&l.rec);
  NumberRecords(db_, file.name, recs);
  return out;
}

LinePage Books::Lines(const std::string& journal, const Filter& filter, std::size_t offset,
                      std::size_t limit) {
  const FileSchema& file = Journal(journal);
  const std::set<std::string>& natural = Natural();
  JournalColumns c(file);
  Where w = MakeWhere(db_, file, c, filter);
  LinePage page;
  Statement count =
      db_.Prepare("SELECT count(*) FROM " + QuoteIdentifier(file.name) + " WHERE " + w.sql);
  w.Bind(count);
  count.Step();
  page.total = static_cast<std::size_t>(count.ColumnInt(0));
  Statement st = db_.Prepare(LinesQuery(file, c, w) + " LIMIT ? OFFSET ?");
  int next = w.Bind(st);
  st.BindInt(next, static_cast<long long>(limit));
  st.BindInt(next + 1, static_cast<long long>(offset));
  while (st.Step()) page.lines.push_back(ReadLine(st, natural));
  std::vector<long long*> recs;
  for (Line& l : page.lines) recs.push_back(&l.rec);
  NumberRecords(db_, file.name, recs);
  return page;
}

namespace {

std::string FieldList(const FileSchema& file) {
  std::string cols;
  for (const FieldSchema& f : file.fields) cols += ", " + QuoteIdentifier(f.name);
  return cols;
}

// Values as export writes them, and a date field of the catalogue as a date where it
// holds a whole day count from 1 on (else as its number, as export does).
void ReadRecords(Statement& st, const FileSchema& file, Records& out) {
  std::vector<bool> dates;
  for (const FieldSchema& f : file.fields) {
    dates.push_back(f.kind == Kind::kReal && catalogue::IsDate(file.name, f.name));
  }
  while (st.Step()) {
    Record& r = out.records.emplace_back();
    r.rec = st.ColumnInt(0);
    for (std::size_t i = 0; i < file.fields.size(); ++i) {
      int col = static_cast<int>(i) + 1;
      double v = st.ColumnType(col) == SQLITE_NULL ? 0 : st.ColumnDouble(col);
      if (dates[i] && v >= 1 && v == std::floor(v) && !FormatDate(v).empty()) {
        r.values.push_back(FormatDate(v));
      } else {
        r.values.push_back(Value(st, col, file.fields[i].kind));
      }
    }
  }
}

// Whether the text column `column` holds parameter 1 (a search already folded by
// Lower), letters compared without regard to ASCII case only, as SQLite's lower() folds
// them. The server's lower() folds by the column's collation (Á to á under a Czech or
// English one), so it is asked in the "C" collation there, which folds ASCII only;
// strpos is its instr.
std::string ContainsFolded(Connection& db, const std::string& column) {
  if (db.on_server()) {
    return "strpos(lower(coalesce(" + column + ", '') COLLATE \"C\"), ?1) > 0";
  }
  return "instr(lower(coalesce(" + column + ", '')), ?1) > 0";
}

Records Empty(const FileSchema& file) {
  Records out;
  out.file = file.name;
  for (const FieldSchema& f : file.fields) out.fields.push_back(f.name);
  return out;
}

}  // namespace

void Books::Number(const FileSchema& file, Records& records) {
  std::vector<long long*> recs;
  for (Record& r : records.records) recs.push_back(&r.rec);
  NumberRecords(db_, file.name, recs);
}

Records Books::RecordAt(const FileSchema& file, long long rec) {
  Records out = Empty(file);
  Statement st = db_.Prepare("SELECT rowid" + FieldList(file) + " FROM " +
                             QuoteIdentifier(file.name) + " ORDER BY rowid LIMIT 1 OFFSET ?");
  st.BindInt(1, rec);
  ReadRecords(st, file, out);
  for (Record& r : out.records) r.rec = rec;  // the place asked for, not the rowid read
  out.total = out.records.size();
  return out;
}

Records Books::FileRecords(const std::string& name, const std::string& search, std::size_t offset,
                           std::size_t limit) {
  const FileSchema& file = File(name);
  Records out = Empty(file);
  // The search is parameter 1 of both statements where the condition names it; a
  // statement never numbers a parameter that it does not use (the server must know each
  // one's type).
  std::string where = "TRUE";
  bool bound = false;
  if (!Searchable(search)) {
    where = "FALSE";
  } else if (!search.empty()) {
    where = "FALSE";
    for (const FieldSchema& f : file.fields) {
      if (f.kind != Kind::kText) continue;
      where += " OR " + ContainsFolded(db_, QuoteIdentifier(f.name));
      bound = true;
    }
  }
  const std::string folded = Lower(search);
  Statement count =
      db_.Prepare("SELECT count(*) FROM " + QuoteIdentifier(file.name) + " WHERE " + where);
  if (bound) count.BindText(1, folded);
  count.Step();
  out.total = static_cast<std::size_t>(count.ColumnInt(0));
  int next = bound ? 2 : 1;
  Statement st = db_.Prepare(
      "SELECT rowid" + FieldList(file) + " FROM " + QuoteIdentifier(file.name) + " WHERE " + where +
      " ORDER BY rowid LIMIT ?" + std::to_string(next) + " OFFSET ?" + std::to_string(next + 1));
  if (bound) st.BindText(1, folded);
  st.BindInt(next, static_cast<long long>(limit));
  st.BindInt(next + 1, static_cast<long long>(offset));
  ReadRecords(st, file, out);
  Number(file, out);
  return out;
}

Movement Books::MovementOf(const std::string& journal, long long rec) {
  const FileSchema& file = Journal(journal);
  Movement m;
  m.journal = journal;
  m.rec = rec;
  if (rec < 0) throw QueryError(journal + " has no record " + std::to_string(rec));
  std::optional<long long> run;
  if (file.traced) {
    Statement st = db_.Prepare("SELECT " + QuoteIdentifier(kRunColumn) + ", " +
                               QuoteIdentifier(kInputRecColumn) + " FROM " +
                               QuoteIdentifier(file.name) + " ORDER BY rowid LIMIT 1 OFFSET ?");
    st.BindInt(1, rec);
    if (!st.Step()) throw QueryError(journal + " has no record " + std::to_string(rec));
    run = IntOrNull(st, 0);
    m.input_rec = IntOrNull(st, 1);
  } else {
    Records only = RecordAt(file, rec);
    if (only.records.empty()) throw QueryError(journal + " has no record " + std::to_string(rec));
    only.total = 1;
    m.appended.push_back(std::move(only));
    return m;
  }
  if (run) m.run = ReadRun(db_, *run);
  if (m.run && m.input_rec && !m.run->input.empty()) {
    for (const FileSchema& f : schema_) {
      if (f.name == m.run->input && f.problem.empty()) m.input = RecordAt(f, *m.input_rec);
    }
  }
  // The journal first, then the other traced files that the run appended to.
  std::vector<const FileSchema*> files{&file};
  if (m.run) {
    for (const RunFile& rf : m.run->files) {
      for (const FileSchema& f : schema_) {
        if (f.name == rf.file && rf.appended > 0 && f.traced && f.problem.empty() &&
            f.name != file.name) {
          files.push_back(&f);
        }
      }
    }
  }
  for (const FileSchema* f : files) {
    Records r = Empty(*f);
    // "= ?" for a value, "IS NULL" for none: the server takes no "IS ?".
    std::string where;
    auto match = [&](const char* column, const std::optional<long long>& v) {
      where += (where.empty() ? " WHERE " : " AND ") + QuoteIdentifier(column) +
               (v ? " = ?" : " IS NULL");
    };
    match(kRunColumn, run);
    match(kInputRecColumn, m.input_rec);
    Statement st = db_.Prepare("SELECT rowid" + FieldList(*f) + " FROM " +
                               QuoteIdentifier(f->name) + where + " ORDER BY rowid");
    int param = 1;
    if (run) st.BindInt(param++, *run);
    if (m.input_rec) st.BindInt(param++, *m.input_rec);
    ReadRecords(st, *f, r);
    Number(*f, r);
    r.total = r.records.size();
    m.appended.push_back(std::move(r));
  }
  return m;
}

std::optional<ErrorStop> Books::ErrorStopOf(const RunEntry& run) {
  if (run.outcome != kOutcomeError) return std::nullopt;
  ErrorStop e;
  e.message = run.message.value_or("");
  e.poradi = run.poradi;
  const RunFile* k = run.File("KodChyba");
  if (!k || k->appended == 0) return e;
  e.kodchyba_rec = static_cast<long long>(k->first_rec + k->appended - 1);
  if (run.reverted) return e;
  for (const FileSchema& f : schema_) {
    if (f.name != "KodChyba" || !f.traced || !f.problem.empty()) continue;
    Statement st = db_.Prepare("SELECT " + QuoteIdentifier(kInputRecColumn) +
                               " FROM \"KodChyba\" WHERE rowid = ? AND " +
                               QuoteIdentifier(kRunColumn) + " = ?");
    st.BindInt(1, k->last_rowid);
    st.BindInt(2, run.run);
    if (st.Step()) e.input_rec = IntOrNull(st, 0);
  }
  // The run log's own context of the stop, where it has one, is the record the run
  // stood at.
  if (run.stop.record) e.input_rec = static_cast<long long>(*run.stop.record);
  if (e.input_rec && !run.input.empty()) {
    for (const FileSchema& f : schema_) {
      if (f.name == run.input && f.problem.empty()) e.input = RecordAt(f, *e.input_rec);
    }
  }
  return e;
}

}  // namespace fand::host::query

/*
 * Keeps the log of runs in two SQLite tables, one row per run and one per file of a run, and
 * computes digests of a file's contents. The tables must exist before a run is written, while the
 * reading side takes missing tables as an empty log. Writing opens no transaction of its own, so a
 * failure between its inserts leaves part of an entry behind unless the caller holds one. The
 * digest is taken over values brought to a normal form and written as CSV lines, not over stored
 * bytes.
 */
#include "host/run_log.h"

#include <ctime>

#include "common/kamenicky.h"
#include "common/real.h"
#include "host/csv.h"
#include "host/sha256.h"

namespace fand::host {

// Gives the first match, or null. The pointer leads into `files`, so it holds only until that
// vector changes or the entry goes away.
const RunFile* RunEntry::File(const std::string& name) const {
  for (const RunFile& f : files) {
    if (f.file == name) return &f;
  }
  return nullptr;
}

// A table that is already there stays as it is, so a column added to these statements does not
// reach an existing log.
void CreateRunLog(Connection& db) {
  db.Exec(
      "CREATE TABLE IF NOT EXISTS \"_runs\" ("
      "run INTEGER PRIMARY KEY, program TEXT NOT NULL, command TEXT NOT NULL, "
      "started TEXT NOT NULL, ended TEXT NOT NULL, exit_code INTEGER NOT NULL, "
      "outcome TEXT NOT NULL, signal INTEGER, message TEXT, poradi REAL, input TEXT, "
      "records_read INTEGER NOT NULL, reverted TEXT)");
  db.Exec(
      "CREATE TABLE IF NOT EXISTS \"_run_files\" ("
      "run INTEGER NOT NULL REFERENCES \"_runs\" (run), file TEXT NOT NULL, "
      "input INTEGER NOT NULL, records_read INTEGER NOT NULL, appended INTEGER NOT NULL, "
      "first_rec INTEGER, last_rec INTEGER, first_rowid INTEGER, last_rowid INTEGER, "
      "digest TEXT, PRIMARY KEY (run, file))");
}

// Both tables must be there: with one of them the count is 1 and the log is taken as missing.
bool HasRunLog(Connection& db) {
  Statement st = db.Prepare(
      "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('_runs', "
      "'_run_files')");
  st.Step();
  return st.ColumnInt(0) == 2;
}

// One above the highest number, with gaps left open: after runs 1, 2 and 5 comes 6, and an empty
// log gives 0 + 1. Nothing is reserved here; the primary key refuses a second row with the same
// number.
long long NextRunNumber(Connection& db) {
  if (!HasRunLog(db)) return 1;
  Statement st = db.Prepare("SELECT coalesce(max(run), 0) + 1 FROM \"_runs\"");
  st.Step();
  return st.ColumnInt(0);
}

void WriteRun(Connection& db, const RunEntry& r) {
  Statement st = db.Prepare(
      "INSERT INTO \"_runs\" (run, program, command, started, ended, exit_code, outcome, signal, "
      "message, poradi, input, records_read, reverted) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  st.BindInt(1, r.run);
  st.BindText(2, r.program);
  st.BindText(3, r.command);
  st.BindText(4, r.started);
  st.BindText(5, r.ended);
  st.BindInt(6, r.exit_code);
  st.BindText(7, r.outcome);
  // A parameter never bound is NULL in SQLite, so a missing signal, message, poradi, input or
  // revert mark is stored as NULL, not as 0 or empty text.
  if (r.signal) st.BindInt(8, r.signal);
  if (r.message) st.BindText(9, *r.message);
  if (r.poradi) st.BindDouble(10, *r.poradi);
  if (!r.input.empty()) st.BindText(11, r.input);
  st.BindInt(12, static_cast<long long>(r.records_read));
  if (r.reverted) st.BindText(13, *r.reverted);
  st.Step();
  // The run's row is written first because the file rows refer to it.
  Statement fs = db.Prepare(
      "INSERT INTO \"_run_files\" (run, file, input, records_read, appended, first_rec, last_rec, "
      "first_rowid, last_rowid, digest) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const RunFile& f : r.files) {
    fs.Reset();
    fs.BindInt(1, r.run);
    fs.BindText(2, f.file);
    fs.BindInt(3, f.input ? 1 : 0);
    fs.BindInt(4, static_cast<long long>(f.records_read));
    fs.BindInt(5, static_cast<long long>(f.appended));
    if (f.appended > 0) {
      fs.BindInt(6, static_cast<long long>(f.first_rec));
      // The last record is inclusive: 5 records from 100 on end at 104. With none appended the
      // formula would name the record before the first, hence the condition.
      fs.BindInt(7, static_cast<long long>(f.first_rec + f.appended - 1));
      fs.BindInt(8, f.first_rowid);
      fs.BindInt(9, f.last_rowid);
    }
    if (!f.digest.empty()) fs.BindText(10, f.digest);
    fs.Step();
  }
}

namespace {

// Makes no difference between NULL and empty text; where the two must stay apart, as for `message`
// and `reverted`, the caller tests for NULL first.
std::string Text(Statement& st, int col) {
  return st.ColumnType(col) == SQLITE_NULL ? std::string() : std::string(st.ColumnText(col));
}

// Reads every run, or just `only`, in order of number, then fills in the files of each with one
// statement used again. Input files come first, then the others, each group by name. `last_rec` is
// not read, as it follows from `first_rec` and `appended`.
std::vector<RunEntry> Read(Connection& db, std::optional<long long> only) {
  std::vector<RunEntry> runs;
  if (!HasRunLog(db)) return runs;
  std::string where = only ? " WHERE run = ?" : "";
  Statement st = db.Prepare(
      "SELECT run, program, command, started, ended, exit_code, outcome, signal, message, poradi, "
      "input, records_read, reverted FROM \"_runs\"" +
      where + " ORDER BY run");
  if (only) st.BindInt(1, *only);
  while (st.Step()) {
    RunEntry& r = runs.emplace_back();
    r.run = st.ColumnInt(0);
    r.program = Text(st, 1);
    r.command = Text(st, 2);
    r.started = Text(st, 3);
    r.ended = Text(st, 4);
    r.exit_code = static_cast<int>(st.ColumnInt(5));
    r.outcome = Text(st, 6);
    r.signal = static_cast<int>(st.ColumnInt(7));
    if (st.ColumnType(8) != SQLITE_NULL) r.message = Text(st, 8);
    if (st.ColumnType(9) != SQLITE_NULL) r.poradi = st.ColumnDouble(9);
    r.input = Text(st, 10);
    r.records_read = static_cast<std::size_t>(st.ColumnInt(11));
    if (st.ColumnType(12) != SQLITE_NULL) r.reverted = Text(st, 12);
  }
  Statement fs = db.Prepare(
      "SELECT file, input, records_read, appended, first_rec, first_rowid, last_rowid, digest "
      "FROM \"_run_files\" WHERE run = ? ORDER BY input DESC, file");
  for (RunEntry& r : runs) {
    fs.Reset();
    fs.BindInt(1, r.run);
    while (fs.Step()) {
      RunFile& f = r.files.emplace_back();
      f.file = Text(fs, 0);
      f.input = fs.ColumnInt(1) != 0;
      f.records_read = static_cast<std::size_t>(fs.ColumnInt(2));
      f.appended = static_cast<std::size_t>(fs.ColumnInt(3));
      f.first_rec = static_cast<std::size_t>(fs.ColumnInt(4));
      f.first_rowid = fs.ColumnInt(5);
      f.last_rowid = fs.ColumnInt(6);
      f.digest = Text(fs, 7);
    }
  }
  return runs;
}

}  // namespace

std::vector<RunEntry> ReadRuns(Connection& db) { return Read(db, std::nullopt); }

std::optional<RunEntry> ReadRun(Connection& db, long long run) {
  std::vector<RunEntry> runs = Read(db, run);
  if (runs.empty()) return std::nullopt;
  return runs.front();
}

// Hashes a line of the field names, then one line per row in rowid order. With `rows` only the
// first so many rows count, so a file that has since grown can still be compared with an earlier
// digest.
std::string FileDigest(Connection& db, const FileSchema& file, std::optional<std::size_t> rows) {
  Sha256 hash;
  std::string line;
  std::vector<std::string> values;
  for (const FieldSchema& f : file.fields) values.push_back(f.name);
  AppendCsvRecord(line, values);
  hash.Add(line);
  // Without fields the SELECT would have no columns and be invalid SQL, so the digest is that of
  // the header line alone.
  if (file.fields.empty()) return hash.Hex();
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < file.fields.size(); ++i) {
    sql += (i ? ", " : "") + QuoteIdentifier(file.fields[i].name);
  }
  sql += " FROM " + QuoteIdentifier(file.name) + " ORDER BY rowid";
  if (rows) sql += " LIMIT " + std::to_string(*rows);
  Statement st = db.Prepare(sql);
  while (st.Step()) {
    values.clear();
    for (std::size_t i = 0; i < file.fields.size(); ++i) {
      const FieldSchema& f = file.fields[i];
      int col = static_cast<int>(i);
      bool null = st.ColumnType(col) == SQLITE_NULL;
      std::string v;
      switch (f.kind) {
        case Kind::kText: {
          if (null) break;
          // As the program sees it: cut to the field's length, without trailing blanks.
          std::optional<std::string> kam = Utf8ToKamenicky(st.ColumnText(col));
          if (!kam) {
            v = st.ColumnText(col);
            break;
          }
          // Kamenicky has one byte per character, so the cut counts characters, which it would not
          // do in UTF-8. The cut comes before the trimming, as it can expose blanks: "ab  c" at
          // length 4 becomes "ab  " and then "ab". Text that cannot be converted was taken whole
          // above.
          kam->resize(std::min(kam->size(), static_cast<std::size_t>(f.length)));
          while (!kam->empty() && kam->back() == ' ') kam->pop_back();
          v = KamenickyToUtf8(*kam);
          break;
        }
        case Kind::kReal:
          // NULL counts as zero, a value stored as text is taken as it stands, and a number
          // outside the range of Real falls back to the database's own text for it instead of
          // ending the digest.
          if (null) {
            v = "0";
          } else if (st.ColumnType(col) == SQLITE_TEXT) {
            v = st.ColumnText(col);
          } else {
            try {
              v = FormatReal(Real(st.ColumnDouble(col)));
            } catch (const RangeError&) {
              v = st.ColumnText(col);
            }
          }
          break;
        case Kind::kFlag:
          // NULL and a stored 0 give the same line, and so the same digest.
          v = null ? "0" : std::string(st.ColumnText(col));
          break;
      }
      values.push_back(std::move(v));
    }
    line.clear();
    AppendCsvRecord(line, values);
    hash.Add(line);
  }
  return hash.Hex();
}

// The fields run from year to second at fixed width, so these texts sort in order of time.
// gmtime_r fills the local `tm`, not a buffer shared between threads.
std::string NowUtc() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace fand::host

#include "host/storage/run_log_store.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "common/kamenicky.h"
#include "common/real.h"
#include "host/runs/sha256.h"
#include "host/storage/chain.h"
#include "host/storage/postgres/pg_dialect.h"
#include "host/storage/postgres/pg_records.h"
#include "host/storage/records.h"
#include "host/storage/sql.h"
#include "host/storage/threads.h"
#include "host/transfer/csv.h"

namespace fand::host {

const RunFile* RunEntry::File(const std::string& name) const {
  for (const RunFile& f : files) {
    if (f.file == name) return &f;
  }
  return nullptr;
}

namespace {

// Columns of `_runs` that a log made before them lacks, with their declarations.
constexpr std::pair<const char*, const char*> kLaterRunColumns[] = {{"new_only", "INTEGER"},
                                                                    {"host_message", "TEXT"}};

// Bytes of one record in `_run_records.records`.
constexpr std::size_t kPostedBytes = 4 + std::tuple_size_v<RecordDigest>;

// The columns that `table` has.
std::vector<std::string> ColumnsOf(Connection& db, const char* table) {
  std::vector<std::string> names;
  for (auto& [name, type] : TableColumns(db, table)) names.push_back(std::move(name));
  return names;
}

// A declaration in SQLite's words, on a server in the server's (pg_dialect.h).
void Declare(Connection& db, const std::string& ddl) {
  db.Exec(db.on_server() ? pg::TranslateDdl(ddl) : ddl);
}

bool Has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

void CreateRunLog(Connection& db) {
  Declare(db,
          "CREATE TABLE IF NOT EXISTS \"_runs\" ("
          "run INTEGER PRIMARY KEY, program TEXT NOT NULL, command TEXT NOT NULL, "
          "started TEXT NOT NULL, ended TEXT NOT NULL, exit_code INTEGER NOT NULL, "
          "outcome TEXT NOT NULL, signal INTEGER, message TEXT, poradi REAL, input TEXT, "
          "records_read INTEGER NOT NULL, reverted TEXT, new_only INTEGER, host_message TEXT)");
  std::vector<std::string> columns = ColumnsOf(db, kRunsTable);
  for (const auto& [name, type] : kLaterRunColumns) {
    if (!Has(columns, name)) {
      Declare(db, std::string("ALTER TABLE \"_runs\" ADD COLUMN ") + name + " " + type);
    }
  }
  Declare(db,
          "CREATE TABLE IF NOT EXISTS \"_run_files\" ("
          "run INTEGER NOT NULL REFERENCES \"_runs\" (run), file TEXT NOT NULL, "
          "input INTEGER NOT NULL, records_read INTEGER NOT NULL, appended INTEGER NOT NULL, "
          "first_rec INTEGER, last_rec INTEGER, first_rowid INTEGER, last_rowid INTEGER, "
          "digest TEXT, appended_digest TEXT, PRIMARY KEY (run, file))");
  if (!Has(ColumnsOf(db, kRunFilesTable), "appended_digest")) {
    Declare(db, "ALTER TABLE \"_run_files\" ADD COLUMN appended_digest TEXT");
  }
  // One row per run with an input: its records read, 20 bytes each (the record number
  // as 4 bytes, most significant first, then its 16-byte digest), in the order read.
  const bool had_records = HasLogTable(db, kRunRecordsTable);
  Declare(db,
          "CREATE TABLE IF NOT EXISTS \"_run_records\" ("
          "run INTEGER PRIMARY KEY REFERENCES \"_runs\" (run), file TEXT NOT NULL, "
          "records BLOB NOT NULL)");
  if (db.on_server() && !had_records) {
    // Uncompressed, so that a piece of the records (ForEachPosted) is read alone.
    db.Exec("ALTER TABLE \"_run_records\" ALTER COLUMN records SET STORAGE EXTERNAL");
  }
  AddStopColumns(db);
  CreateChain(db);
}

bool HasLogTable(Connection& db, const char* table) {
  Statement st =
      db.Prepare(db.on_server() ? "SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = "
                                  "current_schema() AND tablename = ?"
                                : "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND "
                                  "name = ?");
  st.BindText(1, table);
  st.Step();
  return st.ColumnInt(0) != 0;
}

std::vector<std::string> LogTableColumns(Connection& db, const char* table) {
  return ColumnsOf(db, table);
}

std::vector<std::pair<std::string, std::string>> TableColumns(Connection& db,
                                                              const std::string& table) {
  Statement st =
      db.Prepare(db.on_server() ? "SELECT column_name, data_type FROM information_schema.columns "
                                  "WHERE table_schema = current_schema() AND table_name = ? "
                                  "ORDER BY ordinal_position"
                                : "SELECT name, type FROM pragma_table_info(?)");
  st.BindText(1, table);
  std::vector<std::pair<std::string, std::string>> columns;
  while (st.Step()) columns.emplace_back(st.ColumnText(0), st.ColumnText(1));
  return columns;
}

std::string ByName(Connection& db, const char* column) {
  return db.on_server() ? std::string(column) + " COLLATE \"C\"" : std::string(column);
}

bool HasRunLog(Connection& db) {
  return HasLogTable(db, kRunsTable) && HasLogTable(db, kRunFilesTable);
}

long long NextRunNumber(Connection& db) {
  if (!HasRunLog(db)) return 1;
  Statement st = db.Prepare("SELECT coalesce(max(run), 0) + 1 FROM \"_runs\"");
  st.Step();
  return st.ColumnInt(0);
}

namespace {

// The records a run read (RunEntry::posted), as held or as given one after the other.
std::size_t PostedCount(const RunEntry& r) {
  return r.each_posted ? r.posted_count : r.posted.size();
}
// Calls `each` with at most PostedCount(r) records; returns how many it was given.
std::size_t EachPosted(const RunEntry& r, const std::function<void(const PostedRecord&)>& each) {
  std::size_t given = 0;
  if (r.each_posted) {
    r.each_posted([&](const PostedRecord& p) {
      if (++given <= r.posted_count) each(p);
    });
    return given;
  }
  for (std::uint32_t rec : r.posted) each({rec, r.input_digests.at(rec)});
  return r.posted.size();
}

// WritePosted on a server: the row goes by binary COPY, its bytea sent in pieces.
void WritePostedOnServer(Connection& db, const RunEntry& r) {
  const std::string columns[] = {"run", "file", "records"};
  pg::CopyWriter copy(db.server(), kRunRecordsTable, columns);
  copy.Row(3);
  copy.Int(r.run);
  copy.Text(r.input);
  const std::size_t count = PostedCount(r);
  copy.BeginBytes(count * kPostedBytes);
  std::string piece;
  std::size_t written = EachPosted(r, [&](const PostedRecord& p) {
    for (int shift = 24; shift >= 0; shift -= 8) piece.push_back(static_cast<char>(p.rec >> shift));
    piece.append(reinterpret_cast<const char*>(p.digest.data()), p.digest.size());
    if (piece.size() >= 64 * 1024) {
      copy.Bytes(piece);
      piece.clear();
    }
  });
  if (written != count) {
    db.Fail("the records of the run were " + std::to_string(written) + " where " +
            std::to_string(count) + " were counted");
  }
  copy.Bytes(piece);
  copy.Finish();
}

// The row of `r` in `_run_records`, its records written in pieces into a blob of their
// size, so that a run of a million records needs no second copy of them in memory.
void WritePosted(Connection& db, const RunEntry& r) {
  if (db.on_server()) return WritePostedOnServer(db, r);
  Statement rs =
      db.Prepare("INSERT INTO \"_run_records\" (run, file, records) VALUES (?, ?, zeroblob(?))");
  rs.BindInt(1, r.run);
  rs.BindText(2, r.input);
  const std::size_t count = PostedCount(r);
  rs.BindInt(3, static_cast<long long>(count * kPostedBytes));
  rs.Step();
  if (count == 0) return;
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db.raw(), "main", kRunRecordsTable, "records", r.run, 1, &blob) !=
      SQLITE_OK) {
    sqlite3_blob_close(blob);
    db.Fail("cannot write the records of the run into the run log");
  }
  std::string piece;
  int offset = 0;
  auto write = [&] {
    if (sqlite3_blob_write(blob, piece.data(), static_cast<int>(piece.size()), offset) !=
        SQLITE_OK) {
      sqlite3_blob_close(blob);
      db.Fail("cannot write the records of the run into the run log");
    }
    offset += static_cast<int>(piece.size());
    piece.clear();
  };
  std::size_t written = EachPosted(r, [&](const PostedRecord& p) {
    for (int shift = 24; shift >= 0; shift -= 8) piece.push_back(static_cast<char>(p.rec >> shift));
    piece.append(reinterpret_cast<const char*>(p.digest.data()), p.digest.size());
    if (piece.size() >= 64 * 1024) write();
  });
  write();
  if (written != count) {
    sqlite3_blob_close(blob);
    db.Fail("the records of the run were " + std::to_string(written) + " where " +
            std::to_string(count) + " were counted");
  }
  if (sqlite3_blob_close(blob) != SQLITE_OK) {
    db.Fail("cannot write the records of the run into the run log");
  }
}

}  // namespace

void WriteRun(Connection& db, const RunEntry& r) {
  Statement st = db.Prepare(
      "INSERT INTO \"_runs\" (run, program, command, started, ended, exit_code, outcome, signal, "
      "message, poradi, input, records_read, reverted, new_only, host_message) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  st.BindInt(1, r.run);
  st.BindText(2, r.program);
  st.BindText(3, r.command);
  st.BindText(4, r.started);
  st.BindText(5, r.ended);
  st.BindInt(6, r.exit_code);
  st.BindText(7, r.outcome);
  if (r.signal) st.BindInt(8, r.signal);
  if (r.message) st.BindText(9, *r.message);
  if (r.poradi) st.BindDouble(10, *r.poradi);
  if (!r.input.empty()) st.BindText(11, r.input);
  st.BindInt(12, static_cast<long long>(r.records_read));
  if (r.reverted) st.BindText(13, *r.reverted);
  st.BindInt(14, r.new_only ? 1 : 0);
  if (r.host_message) st.BindText(15, *r.host_message);
  st.Step();
  if (!r.input.empty()) WritePosted(db, r);
  Statement fs = db.Prepare(
      "INSERT INTO \"_run_files\" (run, file, input, records_read, appended, first_rec, last_rec, "
      "first_rowid, last_rowid, digest, appended_digest) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?)");
  for (const RunFile& f : r.files) {
    fs.Reset();
    fs.BindInt(1, r.run);
    fs.BindText(2, f.file);
    fs.BindInt(3, f.input ? 1 : 0);
    fs.BindInt(4, static_cast<long long>(f.records_read));
    fs.BindInt(5, static_cast<long long>(f.appended));
    if (f.appended > 0) {
      fs.BindInt(6, static_cast<long long>(f.first_rec));
      fs.BindInt(7, static_cast<long long>(f.first_rec + f.appended - 1));
      fs.BindInt(8, f.first_rowid);
      fs.BindInt(9, f.last_rowid);
    }
    if (!f.digest.empty()) fs.BindText(10, f.digest);
    if (!f.appended_digest.empty()) fs.BindText(11, f.appended_digest);
    fs.Step();
  }
  WriteStopContext(db, r.run, r.stop);
  ChainRun(db, r.run, r.ended);
}

namespace {

std::string Text(Statement& st, int col) {
  return st.ColumnType(col) == SQLITE_NULL ? std::string() : std::string(st.ColumnText(col));
}

std::vector<RunEntry> Read(Connection& db, std::optional<long long> only) {
  std::vector<RunEntry> runs;
  if (!HasRunLog(db)) return runs;
  std::string where = only ? " WHERE run = ?" : "";
  // A log made before the later columns reads them as NULL.
  std::string later;
  std::vector<std::string> columns = ColumnsOf(db, kRunsTable);
  for (const auto& [name, type] : kLaterRunColumns) {
    later += std::string(", ") + (Has(columns, name) ? name : "NULL");
  }
  Statement st = db.Prepare(
      "SELECT run, program, command, started, ended, exit_code, outcome, signal, message, poradi, "
      "input, records_read, reverted" +
      later + " FROM \"_runs\"" + where + " ORDER BY run");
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
    r.new_only = st.ColumnInt(13) != 0;
    if (st.ColumnType(14) != SQLITE_NULL) r.host_message = Text(st, 14);
  }
  const bool appended_digest = Has(ColumnsOf(db, kRunFilesTable), "appended_digest");
  Statement fs =
      db.Prepare(std::string("SELECT file, input, records_read, appended, first_rec, first_rowid, "
                             "last_rowid, digest, ") +
                 (appended_digest ? "appended_digest" : "NULL") +
                 " FROM \"_run_files\" WHERE run = ? ORDER BY input DESC, " + ByName(db, "file"));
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
      f.appended_digest = Text(fs, 8);
    }
  }
  std::map<long long, StopContext> stops = ReadStopContexts(db, only);
  for (RunEntry& r : runs) {
    if (auto it = stops.find(r.run); it != stops.end()) r.stop = it->second;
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

namespace {

// Calls `each` for every record in `bytes`, whole records of `_run_records.records`.
void EachPosted(std::string_view bytes, const std::function<void(const PostedRecord&)>& each) {
  PostedRecord posted;
  for (std::size_t at = 0; at + kPostedBytes <= bytes.size(); at += kPostedBytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
    posted.rec = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
                 std::uint32_t{p[3]};
    std::memcpy(posted.digest.data(), p + 4, posted.digest.size());
    each(posted);
  }
}

}  // namespace

std::optional<std::size_t> RecordsBytes(Connection& db, long long run) {
  if (!HasLogTable(db, kRunRecordsTable)) return std::nullopt;
  Statement st =
      db.Prepare(db.on_server() ? "SELECT records IS NOT NULL, octet_length(records) FROM "
                                  "\"_run_records\" WHERE run = ?"
                                : "SELECT typeof(records) = 'blob', length(records) FROM "
                                  "\"_run_records\" WHERE run = ?");
  st.BindInt(1, run);
  if (!st.Step() || st.ColumnInt(0) == 0) return std::nullopt;
  return static_cast<std::size_t>(st.ColumnInt(1));
}

void ForEachRecordsPiece(Connection& db, long long run, std::size_t size, bool whole_records,
                         const std::function<void(std::string_view)>& piece) {
  // Pieces of whole records; the last one shorter, and with `whole_records` without the
  // bytes of a record cut short.
  constexpr std::size_t kPiece = kPostedBytes * 4096;
  const std::size_t end = whole_records ? size / kPostedBytes * kPostedBytes : size;
  auto fail = [&] {
    db.Fail("cannot read the records of run " + std::to_string(run) + " in the run log");
  };
  if (db.on_server()) {
    // Each piece a substring of the stored value (kept uncompressed, so that the server
    // reads only the piece's part of it).
    Statement part =
        db.Prepare("SELECT substring(records FROM ? FOR ?) FROM \"_run_records\" WHERE run = ?");
    for (std::size_t offset = 0; offset < end;) {
      std::size_t n = std::min(kPiece, end - offset);
      part.Reset();
      part.BindInt(1, static_cast<long long>(offset + 1));
      part.BindInt(2, static_cast<long long>(n));
      part.BindInt(3, run);
      std::string_view bytes = part.Step() ? part.ColumnBlob(0) : std::string_view();
      if (bytes.size() != n) fail();
      piece(bytes);
      offset += n;
    }
    return;
  }
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db.raw(), "main", kRunRecordsTable, "records", run, 0, &blob) !=
      SQLITE_OK) {
    sqlite3_blob_close(blob);
    fail();
  }
  struct Close {
    sqlite3_blob* b;
    ~Close() { sqlite3_blob_close(b); }
  } close{blob};
  if (static_cast<std::size_t>(sqlite3_blob_bytes(blob)) != size) fail();
  std::string buffer(std::min(kPiece, end), '\0');
  for (std::size_t offset = 0; offset < end;) {
    std::size_t n = std::min(kPiece, end - offset);
    if (sqlite3_blob_read(blob, buffer.data(), static_cast<int>(n), static_cast<int>(offset)) !=
        SQLITE_OK) {
      fail();
    }
    piece(std::string_view(buffer.data(), n));
    offset += n;
  }
}

bool ForEachPosted(Connection& db, long long run,
                   const std::function<void(const PostedRecord&)>& each) {
  if (!HasLogTable(db, kRunRecordsTable)) return false;
  {
    Statement st = db.Prepare("SELECT count(*) FROM \"_run_records\" WHERE run = ?");
    st.BindInt(1, run);
    st.Step();
    if (st.ColumnInt(0) == 0) return false;
  }
  // Read in pieces: the records of a large run are not held twice.
  std::optional<std::size_t> size = RecordsBytes(db, run);
  if (!size) db.Fail("cannot read the records of run " + std::to_string(run) + " in the run log");
  ForEachRecordsPiece(db, run, *size, true,
                      [&](std::string_view bytes) { EachPosted(bytes, each); });
  return true;
}

std::optional<std::vector<PostedRecord>> ReadPosted(Connection& db, long long run) {
  std::vector<PostedRecord> posted;
  if (!ForEachPosted(db, run, [&](const PostedRecord& p) { posted.push_back(p); })) {
    return std::nullopt;
  }
  return posted;
}

namespace {

// Which code points have a Kamenický byte: one bit per code point of the Basic
// Multilingual Plane (the code page has none above it).
class KamenickyChars {
  static_assert(std::ranges::all_of(kUpperHalf, [](char32_t cp) { return cp < 0x10000; }));

 public:
  KamenickyChars() {
    for (char32_t cp : kUpperHalf) bits_[cp >> 6] |= std::uint64_t{1} << (cp & 63);
  }
  bool Has(char32_t cp) const {
    if (cp < 0x80) return true;
    return cp < 0x10000 && (bits_[cp >> 6] >> (cp & 63)) & 1;
  }

 private:
  std::uint64_t bits_[0x10000 / 64] = {};
};

// Whether a text has a byte of 0x80 or more: is no plain ASCII. Eight bytes at a time.
bool HasUpperByte(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080u) return true;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return true;
  }
  return false;
}

// A stored text as the program sees it: cut to `length` characters, trailing blanks
// removed; a text that has no Kamenický form (malformed UTF-8, a character outside the
// code page) as it is stored. The result is a view into `utf8`.
//
// Converting to Kamenický, cutting and converting back gives exactly the prefix of the
// first `length` characters: DecodeUtf8 takes only the shortest form of a code point,
// the form that KamenickyToUtf8 writes. Blanks are ASCII, never a byte inside a
// sequence, so they are removed from the UTF-8 bytes just as from the Kamenický ones.
std::string_view ProgramText(std::string_view utf8, std::size_t length) {
  std::size_t cut;
  if (!HasUpperByte(utf8)) {
    cut = std::min(utf8.size(), length);
  } else {
    static const KamenickyChars kamenicky;
    cut = utf8.size();
    std::size_t chars = 0;
    for (std::size_t i = 0; i < utf8.size();) {
      if (chars == length) cut = i;
      std::optional<char32_t> cp = DecodeUtf8(utf8, i);
      if (!cp || !kamenicky.Has(*cp)) return utf8;
      ++chars;
    }
  }
  while (cut > 0 && utf8[cut - 1] == ' ') --cut;
  return utf8.substr(0, cut);
}

// Decimal text of the Real that a stored number is, as FormatReal writes it, with the
// texts of recent values kept: a file repeats its prices, quantities and dates.
class RealTexts {
 public:
  // Throws RangeError beyond the Real range.
  std::string_view Of(double d) {
    if (d == 0) return "0";
    // An integer of up to 40 bits is a Real as it is, and FormatReal writes its digits.
    if (std::fabs(d) < kExactInteger && d == std::trunc(d)) {
      return Digits(static_cast<long long>(d));
    }
    Real r(d);
    auto bits = std::bit_cast<std::uint64_t>(r.value());
    Entry& e = entries_[(bits ^ (bits >> 29)) % kEntries];
    if (!e.used || e.bits != bits) {
      Format(r, e.text);
      e.bits = bits;
      e.used = true;
    }
    return e.text;
  }
  std::string_view Of(long long v) {
    if (v == 0) return "0";
    if (v > -kExactInteger && v < kExactInteger) return Digits(v);
    return Of(static_cast<double>(v));
  }

 private:
  static constexpr long long kExactInteger = 1LL << 40;
  static constexpr std::size_t kEntries = 1024;
  struct Entry {
    std::uint64_t bits = 0;
    bool used = false;
    std::string text;
  };

  // out = FormatReal(r), without trying the plain decimals that cannot read back.
  //
  // FormatReal takes the first number of decimals k whose rounding of |r| = a reads
  // back to r. A k-decimal text c that reads back is within half a step of the Real
  // (2^-39 a at most) after its rounding to a double (2^-52 a at most), so
  // |c - a| < 2^-39 a, that is dist(a 10^k, integers) < 2^-39 a 10^k. The double
  // product y = a 10^k (10^k exact up to 10^22) is off by at most 2^-53 y, and its
  // distance to the nearest integer is computed exactly; so a k with a distance of
  // 2^-37 y or more cannot read back, and skipping it changes nothing.
  static void Format(Real r, std::string& out) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    double x = r.value(), a = std::fabs(x);
    if (a >= 1e-6 && a < 1e15) {
      char buf[64];
      for (int decimals = 0; decimals < static_cast<int>(std::size(kPow10)); ++decimals) {
        double y = a * kPow10[decimals];
        if (std::fabs(y - std::round(y)) >= y * 0x1p-37) continue;
        char* end = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals).ptr;
        double back = 0;
        std::from_chars(buf, end, back);
        if (Real(back) == r) {  // |back| < 2e15: in the range
          out.assign(buf, end);
          return;
        }
      }
    }
    out = FormatReal(r);
  }

  std::string_view Digits(long long v) {
    char* end = std::to_chars(digits_, digits_ + sizeof digits_, v).ptr;
    return std::string_view(digits_, static_cast<std::size_t>(end - digits_));
  }

  char digits_[24];
  std::vector<Entry> entries_ = std::vector<Entry>(kEntries);
};

// The CSV lines of a file's records, as the digest takes them.
class CsvRows {
 public:
  explicit CsvRows(const FileSchema& file) : file_(file) {}

  // "SELECT <the fields> FROM <file>", to which the caller adds its order and bounds.
  static std::string Select(const FileSchema& file) {
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < file.fields.size(); ++i) {
      sql += (i ? ", " : "") + QuoteIdentifier(file.fields[i].name);
    }
    return sql + " FROM " + QuoteIdentifier(file.name);
  }

  // Appends the line of the statement's current row (a SELECT of Select's columns) to
  // `out`, with its line end.
  void Append(Statement& st, std::string& out) {
    const std::size_t start = out.size();
    const int columns = static_cast<int>(file_.fields.size());
    for (int col = 0; col < columns; ++col) {
      const FieldSchema& f = file_.fields[static_cast<std::size_t>(col)];
      // A view into the statement's current row or into `reals_`: valid only until the
      // next value is taken.
      std::string_view v;
      // A text's NULL reads as the empty text, just what the program sees of it.
      int type = f.kind == Kind::kText ? SQLITE_TEXT : st.ColumnType(col);
      switch (f.kind) {
        case Kind::kText:
          v = ProgramText(st.ColumnText(col), static_cast<std::size_t>(f.length));
          break;
        case Kind::kReal:
          if (type == SQLITE_NULL) {
            v = "0";
          } else if (type == SQLITE_TEXT) {
            v = st.ColumnText(col);
          } else {
            try {
              v = type == SQLITE_INTEGER ? reals_.Of(st.ColumnInt(col))
                                         : reals_.Of(st.ColumnDouble(col));
            } catch (const RangeError&) {
              v = st.ColumnText(col);
            }
          }
          break;
        case Kind::kFlag:
          v = type == SQLITE_NULL ? std::string_view("0") : st.ColumnText(col);
          break;
      }
      if (col > 0) out.push_back(',');
      AppendCsvValue(out, v);
    }
    // A record of one empty value is written "", so that it is no blank line.
    if (out.size() == start) out += "\"\"";
    out.push_back('\n');
  }

 private:
  const FileSchema& file_;
  RealTexts reals_;
};

// The CSV line of a record image, as CsvRows writes the line of the same record as
// stored: the stored text (StoredText: what the program sees, without trailing blanks),
// the Real's shortest decimal, the flag's 0 or 1. `scratch` holds a converted text.
void AppendImageLine(const FileSchema& file, const char* image, RealTexts& reals,
                     std::string& scratch, std::string& out) {
  const std::size_t start = out.size();
  bool first = true;
  for (const FieldSchema& f : file.fields) {
    std::string_view v;
    switch (f.kind) {
      case Kind::kText:
        v = StoredText(f, image, scratch);
        break;
      case Kind::kReal:
        v = reals.Of(StoredReal(f, image));  // a 6-byte value: in the range
        break;
      case Kind::kFlag:
        v = StoredFlag(f, image) ? "1" : "0";
        break;
    }
    if (!first) out.push_back(',');
    first = false;
    AppendCsvValue(out, v);
  }
  if (out.size() == start) out += "\"\"";
  out.push_back('\n');
}

// Readers of a parallel digest at most: more gain nothing, the hashing of one thread
// keeps up with four.
constexpr std::size_t kMostReaders = 4;

// The digest of one record: of its line, line end included.
RecordDigest LineDigest(std::string_view line) {
  Sha256 h;
  h.Add(line);
  std::array<std::uint8_t, 32> full = h.Bytes();
  RecordDigest d;
  std::copy_n(full.begin(), d.size(), d.begin());
  return d;
}

// Lines are hashed in pieces of about this many bytes.
constexpr std::size_t kPiece = 64 * 1024;

// The rowids first..last of a file cut into ranges of `width` rowids (the last one
// ending at `last`). Arithmetic in unsigned: the rowids may span the whole 64 bits.
struct RowidRanges {
  // At most this many ranges: in a file of sparse rowids, ranges are wider.
  static constexpr unsigned long long kMost = 4096;

  RowidRanges(long long first_rowid, long long last_rowid, std::size_t range_rows)
      : first(first_rowid),
        last(last_rowid),
        extent(static_cast<unsigned long long>(last_rowid) -
               static_cast<unsigned long long>(first_rowid)),
        width(std::max<unsigned long long>({range_rows, 1, extent / kMost + 1})),
        count(static_cast<std::size_t>(extent / width + 1)) {}

  long long From(std::size_t k) const {
    return static_cast<long long>(static_cast<unsigned long long>(first) + k * width);
  }
  long long To(std::size_t k) const {
    unsigned long long from = static_cast<unsigned long long>(From(k));
    return static_cast<unsigned long long>(last) - from < width
               ? last
               : static_cast<long long>(from + (width - 1));
  }

  long long first, last;
  unsigned long long extent;  // last - first: one less than the rowids
  unsigned long long width;
  std::size_t count;
};

// The records of `file` in rowid ranges, read by one thread per reader and hashed in
// the order of the ranges.
//
// Memory: a reader takes a range only while it is fewer than `kAhead` ranges past the one
// being hashed, and the text read and not yet hashed is at most `kBufferBytes` (a reader
// of a later range waits beyond it) and a piece per reader; the range being hashed
// streams through in pieces.
class ParallelDigest {
 public:
  // With `records`, the digest of each record is given to it, in record order.
  ParallelDigest(const FileSchema& file, std::vector<std::unique_ptr<Connection>>& readers,
                 const RowidRanges& split, const RecordDigests* records)
      : file_(file), readers_(readers), split_(split), records_(records), ranges_(split.count) {}

  // Adds the lines of every range to `hash`. Throws what a reader threw, or ThreadError
  // when a reader's thread cannot start.
  void HashInto(Sha256& hash) {
    // Every way out stops the readers and waits for them: they use `this`.
    ThreadGroup threads([this] { Stop(); });
    for (auto& reader : readers_) threads.Start([this, &reader] { Read(*reader); });
    std::size_t rec = 0;  // the record whose digest comes next
    std::vector<RecordDigest> digests;
    for (std::size_t k = 0; k < ranges_.size(); ++k) {
      for (;;) {
        std::string piece;
        {
          std::unique_lock lock(mu_);
          hashing_changed_.wait(
              lock, [&] { return stopped_ || !ranges_[k].pieces.empty() || ranges_[k].done; });
          if (stopped_) {
            // Only a reader's failure stops the readers while the hashing goes on.
            lock.unlock();
            threads.Join();
            throw ThreadError("the digest's readers stopped");
          }
          if (ranges_[k].pieces.empty()) {
            // Taken whole: a range keeps no buffer of digests once hashed.
            digests = std::move(ranges_[k].digests);
            hashing_ = k + 1;
            readers_wait_.notify_all();
            lock.unlock();
            if (records_) {
              for (const RecordDigest& d : digests) (*records_)(rec++, d);
            }
            break;
          }
          piece = std::move(ranges_[k].pieces.front());
          ranges_[k].pieces.pop_front();
          buffered_ -= piece.capacity();
          readers_wait_.notify_all();
        }
        hash.Add(piece);
      }
    }
  }

 private:
  static constexpr std::size_t kAhead = 16;
  static constexpr std::size_t kBufferBytes = 8 * 1024 * 1024;

  struct Range {
    std::deque<std::string> pieces;     // text read and not yet hashed, in order
    bool done = false;                  // read to its end
    std::vector<RecordDigest> digests;  // of its records, when asked; set when done
  };

  // A reader's thread: takes the next range until there is none, or until stopped.
  void Read(Connection& db) {
    Statement st =
        db.Prepare(CsvRows::Select(file_) + " WHERE rowid BETWEEN ? AND ? ORDER BY rowid");
    CsvRows rows(file_);
    for (;;) {
      std::size_t k;
      {
        std::unique_lock lock(mu_);
        readers_wait_.wait(lock, [&] {
          return stopped_ || taken_ == ranges_.size() || taken_ < hashing_ + kAhead;
        });
        if (stopped_ || taken_ == ranges_.size()) return;
        k = taken_++;
      }
      st.Reset();
      st.BindInt(1, split_.From(k));
      st.BindInt(2, split_.To(k));
      std::string piece;
      std::vector<RecordDigest> digests;
      while (st.Step()) {
        std::size_t start = piece.size();
        rows.Append(st, piece);
        if (records_) digests.push_back(LineDigest(std::string_view(piece).substr(start)));
        if (piece.size() >= kPiece) {
          if (!Put(k, piece, false)) return;
          piece.clear();
        }
      }
      if (!Put(k, piece, true, &digests)) return;
    }
  }

  // Hands a piece of range k over to the hashing; waits while the buffer is full and
  // the range is not the one being hashed. Moves from `piece` (and from `digests`, the
  // range's record digests, with its last piece). False when stopped.
  bool Put(std::size_t k, std::string& piece, bool last,
           std::vector<RecordDigest>* digests = nullptr) {
    std::unique_lock lock(mu_);
    Range& r = ranges_[k];
    readers_wait_.wait(lock, [&] { return stopped_ || k <= hashing_ || buffered_ < kBufferBytes; });
    if (stopped_) return false;
    if (!piece.empty()) {
      buffered_ += piece.capacity();
      r.pieces.push_back(std::move(piece));
    }
    r.done = last;
    if (digests) r.digests = std::move(*digests);
    if (k == hashing_) hashing_changed_.notify_one();
    return true;
  }

  // Stops the readers, and the hashing when a reader has failed.
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    readers_wait_.notify_all();
    hashing_changed_.notify_all();
  }

  const FileSchema& file_;
  std::vector<std::unique_ptr<Connection>>& readers_;
  const RowidRanges split_;
  const RecordDigests* records_;  // called by HashInto, in order; may be null

  std::mutex mu_;
  std::condition_variable readers_wait_;     // a reader may go on: hashing_ moved, stopped
  std::condition_variable hashing_changed_;  // the range being hashed got text, or stopped
  std::vector<Range> ranges_;                // guarded by mu_
  std::size_t taken_ = 0;                    // ranges taken by readers
  std::size_t hashing_ = 0;                  // the range being hashed
  std::size_t buffered_ = 0;  // bytes the pieces of every range hold (their capacity)
  bool stopped_ = false;
};

// The readers for a parallel digest of `file` in `split`, or none where the file is to
// be read on the caller's connection.
std::vector<std::unique_ptr<Connection>> OpenReaders(const DigestReaders& o, const FileSchema& file,
                                                     const RowidRanges& split) {
  std::vector<std::unique_ptr<Connection>> readers;
  std::size_t threads =
      std::min({o.threads, kMostReaders, split.count, std::size_t{ThreadSetting()}});
  bool small = o.min_rows > 0 && split.extent < o.min_rows - 1;
  if (small || threads < 2 || !sqlite3_threadsafe()) return readers;
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      auto c = std::make_unique<Connection>(o.path, Connection::Mode::kExisting);
      // A field that the reader does not see must fail its SELECT, not read as the
      // text of its quoted name.
      sqlite3_db_config(c->raw(), SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
      // The file as the reader sees it has the caller's fields (this also reads the
      // database's header, and with it its journal mode).
      c->Prepare(CsvRows::Select(file) + " LIMIT 0");
      // Only in write-ahead-log mode does a reader see just what was committed,
      // without waiting for the writer.
      {
        Statement mode = c->Prepare("PRAGMA journal_mode");
        if (!mode.Step() || mode.ColumnText(0) != "wal") return {};
      }
      // A reader goes through its range once: a small page cache does.
      c->Exec("PRAGMA cache_size = -256");
      readers.push_back(std::move(c));
    }
  } catch (const DatabaseError&) {
    return {};
  }
  return readers;
}

}  // namespace

std::string FileDigest(Connection& db, const FileSchema& file, std::optional<std::size_t> rows,
                       const DigestReaders* parallel, const RecordDigests* records) {
  Sha256 hash;
  std::string text;
  {
    std::vector<std::string> names;
    for (const FieldSchema& f : file.fields) names.push_back(f.name);
    AppendCsvRecord(text, names);
  }
  hash.Add(text);
  text.clear();
  if (parallel) parallel->used = 0;
  if (file.fields.empty()) return hash.Hex();
  // Readers of their own see what the server last committed, not the caller's
  // snapshot: on a server the caller's connection reads the file.
  if (parallel && !db.on_server()) {
    Statement st = db.Prepare("SELECT min(rowid), max(rowid) FROM " + QuoteIdentifier(file.name));
    st.Step();
    if (st.ColumnType(0) != SQLITE_NULL) {
      RowidRanges split(st.ColumnInt(0), st.ColumnInt(1), parallel->range_rows);
      // More rowids than `rows`: the records may be more, and the digest of fewer.
      bool whole = !rows || split.extent < *rows;
      auto readers =
          whole ? OpenReaders(*parallel, file, split) : std::vector<std::unique_ptr<Connection>>();
      if (!readers.empty()) {
        parallel->used = readers.size();
        Sha256 lines = hash;
        try {
          ParallelDigest(file, readers, split, records).HashInto(lines);
          return lines.Hex();
        } catch (const ThreadError&) {
          throw;  // the run's end
        } catch (const DatabaseError&) {
          parallel->used = 0;
          // A reader failed: the caller's connection reads it, and tells its own failure.
        }
      }
    }
  }
  if (db.on_server()) {
    // The rows in their binary form, one at a time, each line made from the record's
    // image (the same line as of the stored values; a third of the time of their text).
    // A value that does not decode into an image (stored by another tool) leaves the
    // file to the stored values' lines below.
    Sha256 lines = hash;
    RealTexts reals;
    std::string scratch;
    std::vector<char> image(file.record_size);
    try {
      pg::RecordReader reader(db.server(), file, {});
      for (std::size_t n = 0; (!rows || n < *rows) && reader.Next(image.data()); ++n) {
        const std::size_t start = text.size();
        AppendImageLine(file, image.data(), reals, scratch, text);
        if (records) (*records)(n, LineDigest(std::string_view(text).substr(start)));
        if (text.size() >= kPiece) {
          lines.Add(text);
          text.clear();
        }
      }
      lines.Add(text);
      return lines.Hex();
    } catch (const StorageError&) {
      throw;
    } catch (const DatabaseError&) {
      text.clear();  // the stored values' lines give the records again from 0
    }
  }
  std::string sql = CsvRows::Select(file) + " ORDER BY rowid";
  if (rows) sql += " LIMIT " + std::to_string(*rows);
  Statement st = db.Prepare(sql);
  CsvRows lines(file);
  for (std::size_t rec = 0; st.Step(); ++rec) {
    std::size_t start = text.size();
    lines.Append(st, text);
    if (records) (*records)(rec, LineDigest(std::string_view(text).substr(start)));
    if (text.size() >= kPiece) {
      hash.Add(text);
      text.clear();
    }
  }
  hash.Add(text);
  return hash.Hex();
}

// The lines of record images (AppendImageLine).
class AppendedDigest::Lines {
 public:
  explicit Lines(const FileSchema& file) : file_(file) {}

  void Append(const char* image, std::string& out) {
    AppendImageLine(file_, image, reals_, scratch_, out);
  }

 private:
  const FileSchema& file_;
  RealTexts reals_;
  std::string scratch_;
};

AppendedDigest::AppendedDigest(const FileSchema& file) : lines_(std::make_unique<Lines>(file)) {
  std::vector<std::string> names;
  for (const FieldSchema& f : file.fields) names.push_back(f.name);
  AppendCsvRecord(text_, names);
}

AppendedDigest::~AppendedDigest() = default;

void AppendedDigest::Add(const char* image, RecordDigest* record) {
  const std::size_t start = text_.size();
  lines_->Append(image, text_);
  if (record) *record = LineDigest(std::string_view(text_).substr(start));
  if (text_.size() >= kPiece) {
    hash_.Add(text_);
    text_.clear();
  }
}

std::string AppendedDigest::Hex() const {
  Sha256 h = hash_;
  h.Add(text_);
  return h.Hex();
}

std::string RangeDigest(Connection& db, const FileSchema& file, long long first_rowid,
                        long long last_rowid, std::size_t& rows) {
  Sha256 hash;
  std::string text;
  {
    std::vector<std::string> names;
    for (const FieldSchema& f : file.fields) names.push_back(f.name);
    AppendCsvRecord(text, names);
  }
  rows = 0;
  if (file.fields.empty()) {
    Statement count = db.Prepare("SELECT count(*) FROM " + QuoteIdentifier(file.name) +
                                 " WHERE rowid BETWEEN ? AND ?");
    count.BindInt(1, first_rowid);
    count.BindInt(2, last_rowid);
    count.Step();
    rows = static_cast<std::size_t>(count.ColumnInt(0));
    for (std::size_t i = 0; i < rows; ++i) text += "\"\"\n";
    hash.Add(text);
    return hash.Hex();
  }
  Statement st = db.Prepare(CsvRows::Select(file) + " WHERE rowid BETWEEN ? AND ? ORDER BY rowid");
  st.BindInt(1, first_rowid);
  st.BindInt(2, last_rowid);
  CsvRows lines(file);
  while (st.Step()) {
    lines.Append(st, text);
    ++rows;
    if (text.size() >= kPiece) {
      hash.Add(text);
      text.clear();
    }
  }
  hash.Add(text);
  return hash.Hex();
}

std::string NowUtc() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

namespace {

constexpr const char* kColumns[][2] = {
    {"stop_rec", "INTEGER"}, {"stop_doklad", "TEXT"}, {"stop_datum", "REAL"},
    {"miss_file", "TEXT"},   {"miss_key", "TEXT"},    {"miss_value", "TEXT"},
};

std::set<std::string> RunColumns(Connection& db) {
  std::set<std::string> names;
  for (std::string& name : ColumnsOf(db, kRunsTable)) names.insert(std::move(name));
  return names;
}

}  // namespace

void AddStopColumns(Connection& db) {
  std::set<std::string> have = RunColumns(db);
  for (const auto& [name, type] : kColumns) {
    if (!have.count(name)) {
      Declare(db, std::string("ALTER TABLE \"_runs\" ADD COLUMN ") + name + " " + type);
    }
  }
}

void WriteStopContext(Connection& db, long long run, const StopContext& c) {
  if (c.empty()) return;
  Statement st = db.Prepare(
      "UPDATE \"_runs\" SET stop_rec = ?, stop_doklad = ?, stop_datum = ?, miss_file = ?, "
      "miss_key = ?, miss_value = ? WHERE run = ?");
  if (c.record) st.BindInt(1, static_cast<long long>(*c.record));
  if (c.doklad) st.BindText(2, *c.doklad);
  if (c.datum) st.BindDouble(3, *c.datum);
  if (c.miss) {
    st.BindText(4, c.miss->file);
    st.BindText(5, c.miss->key);
    st.BindText(6, c.miss->value);
  }
  st.BindInt(7, run);
  st.Step();
}

std::map<long long, StopContext> ReadStopContexts(Connection& db, std::optional<long long> only) {
  std::map<long long, StopContext> out;
  std::set<std::string> have = RunColumns(db);
  for (const auto& column : kColumns) {
    if (!have.count(column[0])) return out;
  }
  Statement st = db.Prepare(
      "SELECT run, stop_rec, stop_doklad, stop_datum, miss_file, miss_key, miss_value FROM "
      "\"_runs\" WHERE (stop_rec IS NOT NULL OR miss_file IS NOT NULL)" +
      std::string(only ? " AND run = ?" : ""));
  if (only) st.BindInt(1, *only);
  while (st.Step()) {
    StopContext& c = out[st.ColumnInt(0)];
    if (st.ColumnType(1) != SQLITE_NULL) c.record = static_cast<std::size_t>(st.ColumnInt(1));
    if (st.ColumnType(2) != SQLITE_NULL) c.doklad = std::string(st.ColumnText(2));
    if (st.ColumnType(3) != SQLITE_NULL) c.datum = st.ColumnDouble(3);
    if (st.ColumnType(4) != SQLITE_NULL) {
      c.miss = SearchMiss{std::string(st.ColumnText(4)), std::string(st.ColumnText(5)),
                          std::string(st.ColumnText(6))};
    }
  }
  return out;
}

void CreateRunLog(Database& db) { CreateRunLog(SqlOf(db)); }
bool HasRunLog(Database& db) { return HasRunLog(SqlOf(db)); }
long long NextRunNumber(Database& db) { return NextRunNumber(SqlOf(db)); }
void WriteRun(Database& db, const RunEntry& run) { WriteRun(SqlOf(db), run); }
std::vector<RunEntry> ReadRuns(Database& db) { return ReadRuns(SqlOf(db)); }
std::optional<RunEntry> ReadRun(Database& db, long long run) { return ReadRun(SqlOf(db), run); }
bool ForEachPosted(Database& db, long long run,
                   const std::function<void(const PostedRecord&)>& each) {
  return ForEachPosted(SqlOf(db), run, each);
}
std::optional<std::vector<PostedRecord>> ReadPosted(Database& db, long long run) {
  return ReadPosted(SqlOf(db), run);
}
std::string FileDigest(Database& db, const FileSchema& file, std::optional<std::size_t> rows,
                       const DigestReaders* readers, const RecordDigests* records) {
  return FileDigest(SqlOf(db), file, rows, readers, records);
}
void AddStopColumns(Database& db) { AddStopColumns(SqlOf(db)); }
void WriteStopContext(Database& db, long long run, const StopContext& context) {
  WriteStopContext(SqlOf(db), run, context);
}
std::map<long long, StopContext> ReadStopContexts(Database& db, std::optional<long long> only) {
  return ReadStopContexts(SqlOf(db), only);
}

bool RunRowsIntact(Database& database, const FileSchema& file, long long run, long long first_rowid,
                   long long last_rowid, std::size_t appended) {
  Connection& db = SqlOf(database);
  std::string table = QuoteIdentifier(file.name);
  std::string range =
      " WHERE rowid BETWEEN " + std::to_string(first_rowid) + " AND " + std::to_string(last_rowid);
  // The records in the range must be the run's own, all of them and no others.
  Statement check =
      db.Prepare("SELECT count(*), " +
                 (file.traced ? "count(*) FILTER (WHERE " + QuoteIdentifier(kRunColumn) + " = " +
                                    std::to_string(run) + ")"
                              : std::string("count(*)")) +
                 " FROM " + table + range);
  check.Step();
  long long present = check.ColumnInt(0);
  long long own = check.ColumnInt(1);
  return present == static_cast<long long>(appended) && own == present;
}

void DeleteRows(Database& db, const FileSchema& file, long long first_rowid, long long last_rowid) {
  SqlOf(db).Exec("DELETE FROM " + QuoteIdentifier(file.name) + " WHERE rowid BETWEEN " +
                 std::to_string(first_rowid) + " AND " + std::to_string(last_rowid));
}

std::string RangeDigest(Database& db, const FileSchema& file, long long first_rowid,
                        long long last_rowid, std::size_t& rows) {
  return RangeDigest(SqlOf(db), file, first_rowid, last_rowid, rows);
}

void MarkReverted(Database& db, long long run, const std::string& when) {
  Statement mark = SqlOf(db).Prepare("UPDATE \"_runs\" SET reverted = ? WHERE run = ?");
  mark.BindText(1, when);
  mark.BindInt(2, run);
  mark.Step();
}

}  // namespace fand::host

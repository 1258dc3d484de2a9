/*
 * Moves records between the rows of a server table and the host's fixed-size record images. Reads
 * build their SQL from the FileSchema, with `_rec` as column 0 and the fields after it, and hand
 * the rows to DecodeRow, which fills an image field by field or throws with the place of the bad
 * value. RecordReader streams rows and occupies the connection meanwhile, while ReadWindow fetches
 * a bounded batch and leaves it free. Appender goes the other way: its constructor finds the next
 * `_rec`, under a table lock inside a transaction, and Append numbers its batches on from there.
 */
#include "host/storage/postgres/pg_records.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

#include "host/transfer/csv.h"

namespace fand::host::pg {
namespace {

// The shortest decimal that reads back to `d`.
std::string Number(double d) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, ec == std::errc() ? end : buf);
}

// The query of a file's records in order: `_rec`, then the fields.
std::string ReadSql(const FileSchema& file, const RecordReader::Start& start) {
  std::string sql = "SELECT " + QuoteIdentifier(kRecColumn);
  for (const FieldSchema& f : file.fields) sql += ", " + QuoteIdentifier(f.name);
  sql += " FROM " + QuoteIdentifier(file.name);
  // Either form has exactly one parameter, $1, which StartParam fills: after = 41 gives `_rec >
  // 41`, while record = 10 without `after` gives OFFSET 10. The two must choose by the same test.
  if (start.after) sql += " WHERE " + QuoteIdentifier(kRecColumn) + " > $1";
  sql += " ORDER BY " + QuoteIdentifier(kRecColumn);
  if (!start.after) sql += " OFFSET $1";
  return sql;
}

std::string StartParam(const RecordReader::Start& start) {
  return start.after ? std::to_string(*start.after) : std::to_string(start.record);
}

}  // namespace

void DecodeRow(const Result& res, int row, int first_col, const FileSchema& file, long long rec,
               std::size_t record_no, char* image) {
  // Fields are written as they are decoded, so after a throw the image holds the fields before the
  // bad one and must not be used as a record.
  for (std::size_t i = 0; i < file.fields.size(); ++i) {
    const FieldSchema& f = file.fields[i];
    int col = static_cast<int>(i) + first_col;
    auto bad = [&](const std::string& what) {
      return DatabaseError("table " + file.name + ", row " + kRecColumn + " " +
                           std::to_string(rec) + " (record " + std::to_string(record_no) +
                           "), column " + f.name + ": " + what);
    };
    const bool null = res.IsNull(row, col);
    switch (f.kind) {
      case Kind::kText: {
        if (null) {
          SetImageText(f, image, "");
          break;
        }
        if (auto problem = SetImageStoredText(f, image, res.Text(row, col))) throw bad(*problem);
        break;
      }
      case Kind::kReal: {
        if (null) {
          SetImageReal(f, image, Real());
          break;
        }
        double d = res.Double(row, col);
        // NaN and the infinities are sorted out before the conversion, so that the message names
        // them instead of calling them out of range.
        if (std::isnan(d)) throw bad("holds NaN, which is no number");
        if (std::isinf(d)) throw bad(std::string("holds ") + (d < 0 ? "-" : "") + "Infinity");
        try {
          SetImageReal(f, image, Real(d));
        } catch (const RangeError&) {
          throw bad("value " + Number(d) + " is beyond the Real range");
        }
        break;
      }
      case Kind::kFlag:
        SetImageFlag(f, image, !null && res.Bool(row, col));
        break;
    }
  }
}

// With `after` set, `record` takes no part in the query and only starts the numbering, so the
// caller must pass a pair that belongs together.
RecordReader::RecordReader(Connection& db, const FileSchema& file, const Start& start)
    : file_(file),
      stream_(db, ReadSql(file, start), std::vector<Param>{StartParam(start)}, Format::kBinary),
      next_(start.record) {}

bool RecordReader::Next(char* image) {
  if (!stream_.Next()) return false;
  const Result& r = stream_.row();
  last_rec_ = r.Int(0, 0);
  DecodeRow(r, 0, 1, file_, last_rec_, next_, image);
  // Counted only once the row has decoded: until then next_ is the number of this very record,
  // which DecodeRow puts in its message.
  ++next_;
  return true;
}

std::size_t ReadWindow(Connection& db, const FileSchema& file, std::size_t from,
                       const std::optional<Place>& after, std::size_t limit, char* images,
                       Place& last) {
  const std::string rec = QuoteIdentifier(kRecColumn);
  std::string sql = "SELECT " + rec;
  for (const FieldSchema& f : file.fields) sql += ", " + QuoteIdentifier(f.name);
  sql += " FROM " + QuoteIdentifier(file.name);
  // A known place helps only when it lies before `from`. Example: from = 100 and a place {39, 57}
  // give `_rec > 57` with 100 - 39 - 1 = 60 rows skipped (records 40 to 99), instead of 100 rows
  // from the start.
  const bool counted_on = after && after->record < from;
  if (counted_on) sql += " WHERE " + rec + " > $3";
  sql += " ORDER BY " + rec + " OFFSET $1 LIMIT $2";
  std::string skip = std::to_string(counted_on ? from - after->record - 1 : from);
  std::string rows = std::to_string(limit);
  std::string since = counted_on ? std::to_string(after->rec) : std::string();
  std::vector<Param> params = {skip, rows};
  // $3 stands in the SQL only when counting on from a place, so its value is passed only then.
  if (counted_on) params.push_back(since);
  Result r = db.Query(sql, params, Format::kBinary);
  std::size_t n = 0;
  for (; n < static_cast<std::size_t>(r.rows()); ++n) {
    long long row_rec = r.Int(static_cast<int>(n), 0);
    try {
      DecodeRow(r, static_cast<int>(n), 1, file, row_rec, from + n, images + n * file.record_size);
    } catch (const StorageError&) {
      throw;
    } catch (const DatabaseError&) {
      if (n == 0) throw;
      break;  // left to its own read, which fails there
    }
    // Set after each decoded row, so `last` never points at a row that failed, and it keeps the
    // caller's value when nothing was read.
    last = {from + n, row_rec};
  }
  return n;
}

std::size_t CountRecords(Connection& db, const FileSchema& file) {
  return static_cast<std::size_t>(
      db.Query("SELECT count(*) FROM " + QuoteIdentifier(file.name)).Int(0, 0));
}

std::size_t CheckRecords(Connection& db, const FileSchema& file) {
  const std::string table = QuoteIdentifier(file.name), rec = QuoteIdentifier(kRecColumn);
  std::string suspect;
  for (const FieldSchema& f : file.fields) {
    std::string col = QuoteIdentifier(f.name);
    // The Real test is written as NOT (... <= ...) because the server sorts NaN above every
    // number, so NaN is picked too. NULL makes the test NULL and is not picked, which is right
    // since it decodes as blank. A picked row is only a suspect: 1.2e38 is picked, and DecodeRow
    // then decides.
    std::string test = f.kind == Kind::kText
                           ? "octet_length(" + col + ") <> char_length(" + col + ")"
                       : f.kind == Kind::kReal ? "NOT (abs(" + col + ") <= 1e38)"
                                               : "";  // a boolean holds a flag always
    if (!test.empty()) suspect += (suspect.empty() ? "" : " OR ") + test;
  }
  if (!suspect.empty()) {
    std::string sql = "SELECT " + rec;
    for (const FieldSchema& f : file.fields) sql += ", " + QuoteIdentifier(f.name);
    sql += " FROM " + table + " WHERE " + suspect + " ORDER BY " + rec;
    std::vector<char> image(file.record_size);
    std::optional<long long> bad;
    {
      // The stream lives in a block of its own: it must be gone before the count below can use the
      // connection.
      RowStream rows(db, sql, {}, Format::kBinary);
      while (rows.Next()) {
        try {
          // Record number 0 is a filler here, as this error is caught and its message dropped.
          DecodeRow(rows.row(), 0, 1, file, rows.row().Int(0, 0), 0, image.data());
        } catch (const StorageError&) {
          throw;
        } catch (const DatabaseError&) {
          bad = rows.row().Int(0, 0);
          break;
        }
      }
    }
    if (bad) {
      // Decoded once more with its record number: the rows before it, counted only now.
      std::string at = std::to_string(*bad);
      // Example: rows with `_rec` 1, 4 and 9, of which 9 is bad, give before = 2; the reader then
      // starts after 8, meets row 9 first and reports it as record 2.
      auto before = static_cast<std::size_t>(
          db.Query("SELECT count(*) FROM " + table + " WHERE " + rec + " < $1", {at}).Int(0, 0));
      RecordReader reader(db, file, {.record = before, .after = *bad - 1});
      reader.Next(image.data());  // throws
      throw DatabaseError("table " + file.name + ": row " + kRecColumn + " " + at +
                          " changed while it was checked");
    }
  }
  return CountRecords(db, file);
}

Appender::Appender(Connection& db, const FileSchema& file) : db_(db), file_(file) {
  // This order is the order in which Append writes its values: the fields, `_rec`, then `_run` and
  // `_input_rec`. Change both together.
  for (const FieldSchema& f : file.fields) columns_.push_back(f.name);
  columns_.push_back(kRecColumn);
  if (file.traced) {
    columns_.push_back(kRunColumn);
    columns_.push_back(kInputRecColumn);
  }
  const std::string table = QuoteIdentifier(file.name);
  // EXCLUSIVE: no other writer until the transaction ends, every reader still.
  if (db.InTransaction()) db.Exec("LOCK TABLE " + table + " IN EXCLUSIVE MODE");
  // Asked after the lock, so that inside a transaction no other writer can add rows between this
  // maximum and the COPY. An empty table gives NULL, and next_rec_ stays 1.
  Result r = db.Query("SELECT max(" + QuoteIdentifier(kRecColumn) + ") FROM " + table, {},
                      Format::kBinary);
  if (!r.IsNull(0, 0)) {
    long long max = r.Int(0, 0);
    if (max == INT64_MAX) {
      throw DatabaseError("table " + file.name + ": " + kRecColumn +
                          " has reached the highest bigint; nothing can be appended");
    }
    next_rec_ = max + 1;
  }
}

void Appender::Append(const char* images, std::size_t rows, std::span<const Trace> traces) {
  if (rows == 0) return;
  if (INT64_MAX - next_rec_ < static_cast<long long>(rows) - 1) {
    throw DatabaseError("table " + file_.name + ": " + kRecColumn +
                        " would pass the highest bigint; nothing was appended");
  }
  CopyWriter copy(db_, file_.name, columns_);
  const int values = static_cast<int>(columns_.size());
  for (std::size_t r = 0; r < rows; ++r) {
    const char* image = images + r * file_.record_size;
    // Binary COPY states the number of values ahead of each row, so exactly that many must follow,
    // NULLs included.
    copy.Row(values);
    for (const FieldSchema& f : file_.fields) {
      switch (f.kind) {
        case Kind::kText:
          copy.Text(StoredText(f, image, scratch_));
          break;
        case Kind::kReal:
          copy.Double(StoredReal(f, image));
          break;
        case Kind::kFlag:
          copy.Bool(ImageFlag(f, image));
          break;
      }
    }
    copy.Int(next_rec_ + static_cast<long long>(r));
    if (file_.traced) {
      // Fewer traces than rows is allowed: the rows beyond them get NULL in both trace columns.
      const Trace* t = r < traces.size() ? &traces[r] : nullptr;
      t && t->run ? copy.Int(*t->run) : copy.Null();
      t && t->input_rec ? copy.Int(*t->input_rec) : copy.Null();
    }
  }
  copy.Finish();
  // Moved on only after Finish, so a batch that throws uses up no numbers.
  next_rec_ += static_cast<long long>(rows);
}

}  // namespace fand::host::pg

#include "host/transfer/transfer.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <sstream>
#include <vector>

#include "common/kamenicky.h"
#include "common/real.h"
#include "host/runs/run_log.h"
#include "host/storage/catalogue.h"
#include "host/storage/records.h"
#include "host/storage/run_mark.h"
#include "host/storage/schema.h"
#include "host/storage/sql.h"
#include "host/transfer/csv.h"

namespace fand::host {
namespace {

const FileSchema& FindFile(const std::vector<FileSchema>& schema, std::string_view name,
                           const std::string& db_path) {
  for (const FileSchema& f : schema) {
    if (f.name != name) continue;
    if (!f.problem.empty()) throw DatabaseError("database " + db_path + ": " + f.problem);
    return f;
  }
  throw DatabaseError("database " + db_path + " has no file \"" + std::string(name) + "\"");
}

std::string_view TrimTrailingBlanks(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string CodePointName(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

}  // namespace

void CreateDatabase(const std::string& path) {
  bool created = false;
  try {
    Connection db(path, Connection::Mode::kCreateNew);
    created = true;
    // Readers never stand in the way of a run's commit; the mode stays with the file.
    db.UseWriteAheadLog();
    db.Exec("BEGIN");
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
    db.Exec("COMMIT");
  } catch (...) {
    if (created) unlink(path.c_str());
    throw;
  }
}

std::size_t ImportCsv(const std::string& db_path, std::string_view file_name, std::string_view csv,
                      const ImportOptions& options) {
  struct ViewStream : std::istream {
    explicit ViewStream(std::streambuf* b) : std::istream(b) {}
  };
  // A stream over the text in memory, without a copy.
  struct Buffer : std::streambuf {
    explicit Buffer(std::string_view t) {
      char* p = const_cast<char*>(t.data());
      setg(p, p, p + t.size());
    }
  } buffer(csv);
  ViewStream in(&buffer);
  ImportOptions o = options;
  if (o.size == 0) o.size = csv.size();
  return ImportCsv(db_path, file_name, in, o);
}

std::size_t ImportCsv(const std::string& db_path, std::string_view file_name, std::istream& csv,
                      const ImportOptions& options) {
  Connection db(db_path, Connection::Mode::kExisting);
  db.Exec("BEGIN IMMEDIATE");  // rolled back by closing unless committed below
  std::vector<FileSchema> schema = ReadSchema(db);
  const FileSchema& file = FindFile(schema, file_name, db_path);
  // A large import holds the database a while: a run or import meanwhile names it.
  RunMark mark(db_path, "an import into " + file.name);
  if (options.replace) db.Exec("DELETE FROM " + QuoteIdentifier(file.name));

  CsvReader reader(csv);
  std::vector<std::string> row;
  if (!reader.Next(row)) throw CsvError("the CSV text has no header row");
  std::vector<const FieldSchema*> columns;
  for (const std::string& name : row) {
    std::optional<std::string> kam = Utf8ToKamenicky(name);
    const FieldSchema* match = nullptr;
    if (kam) {
      std::string folded = KamenickyFold(*kam);
      for (const FieldSchema& f : file.fields) {
        if (f.folded == folded) match = &f;
      }
    }
    if (!kam) throw CsvError("line 1: a field name is not valid UTF-8");
    if (!match) {
      throw CsvError("line 1: file " + file.name + " has no field \"" + ForMessage(name) + "\"");
    }
    for (const FieldSchema* c : columns) {
      if (c == match) throw CsvError("line 1: field " + match->name + " is named twice");
    }
    columns.push_back(match);
  }
  if (columns.empty()) throw CsvError("line 1: the header names no field");

  std::string sql = "INSERT INTO " + QuoteIdentifier(file.name) + " (";
  std::string marks;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    sql += (i ? ", " : "") + QuoteIdentifier(columns[i]->name);
    marks += i ? ", ?" : "?";
  }
  sql += ") VALUES (" + marks + ")";
  Statement insert = db.Prepare(sql);
  // Each value goes through a record image, by the codec of the files' opening and
  // appends (records.h), so that what is imported is what a program would store.
  std::vector<char> image(file.record_size);
  std::string scratch;

  std::size_t count = 0;
  while (reader.Next(row)) {
    std::string at = "line " + std::to_string(reader.line()) + ": ";
    if (row.size() != columns.size()) {
      throw CsvError(at + std::to_string(row.size()) + " fields where the header has " +
                     std::to_string(columns.size()));
    }
    insert.Reset();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const FieldSchema& f = *columns[i];
      const std::string& v = row[i];
      int param = static_cast<int>(i) + 1;
      std::string bad = at + "field " + f.name + ": ";
      switch (f.kind) {
        case Kind::kText: {
          char32_t c = 0;
          std::optional<std::string> kam = Utf8ToKamenicky(v, &c);
          if (!kam) {
            throw CsvError(bad + (c == U'\uFFFD' ? std::string("not valid UTF-8")
                                                 : "character " + CodePointName(c) +
                                                       " has no Kamenický byte"));
          }
          if (TrimTrailingBlanks(*kam).size() > static_cast<std::size_t>(f.length)) {
            throw CsvError(bad + "\"" + ForMessage(v) + "\" is longer than " +
                           std::to_string(f.length) + " characters");
          }
          SetImageText(f, image.data(), *kam);
          insert.BindText(param, StoredText(f, image.data(), scratch));
          break;
        }
        case Kind::kReal: {
          if (v.empty()) {
            insert.BindNull(param);
            break;
          }
          double d = 0;
          auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
          bool whole = end == v.data() + v.size();
          if (ec == std::errc::result_out_of_range && whole) {
            throw CsvError(bad + ForMessage(v) + " is beyond the Real range");
          }
          if (ec != std::errc() || !whole) {
            throw CsvError(bad + "\"" + ForMessage(v) + "\" is not a decimal number");
          }
          try {
            SetImageReal(f, image.data(), Real(d));
            insert.BindDouble(param, StoredReal(f, image.data()));
          } catch (const RangeError&) {
            throw CsvError(bad + ForMessage(v) + " is beyond the Real range");
          }
          break;
        }
        case Kind::kFlag:
          if (v.empty()) {
            insert.BindNull(param);
          } else if (v == "0" || v == "1") {
            SetImageFlag(f, image.data(), v == "1");
            insert.BindInt(param, StoredFlag(f, image.data()));
          } else {
            throw CsvError(bad + "\"" + ForMessage(v) + "\" is no flag; a flag is 0 or 1");
          }
          break;
      }
    }
    try {
      insert.Step();
    } catch (const DatabaseError& e) {
      throw CsvError(at + e.what());
    }
    ++count;
    if (options.progress && count % 4096 == 0) options.progress(reader.consumed(), options.size);
  }
  if (options.progress) options.progress(reader.consumed(), options.size);
  insert.Reset();
  db.Exec("COMMIT");
  return count;
}

std::string ExportCsv(const std::string& db_path, std::string_view file_name) {
  std::ostringstream out;
  ExportCsv(db_path, file_name, out);
  return std::move(out).str();
}

void ExportCsv(const std::string& db_path, std::string_view file_name, std::ostream& os,
               const ExportOptions& options) {
  Connection db(db_path, Connection::Mode::kExisting);
  // One read transaction: the records written are those of one moment.
  db.Exec("BEGIN");
  std::vector<FileSchema> schema = ReadSchema(db);
  const FileSchema& file = FindFile(schema, file_name, db_path);
  bool trace = options.trace && file.traced;

  std::string out;
  std::vector<std::string> row;
  for (const FieldSchema& f : file.fields) row.push_back(f.name);
  if (trace) {
    row.emplace_back(kRunColumn);
    row.emplace_back(kInputRecColumn);
  }
  AppendCsvRecord(out, row);

  std::size_t total = 0;
  if (options.progress) {
    Statement count = db.Prepare("SELECT count(*) FROM " + QuoteIdentifier(file.name));
    count.Step();
    total = static_cast<std::size_t>(count.ColumnInt(0));
  }
  std::string sql = "SELECT rowid";
  for (const FieldSchema& f : file.fields) sql += ", " + QuoteIdentifier(f.name);
  if (trace) {
    sql +=
        std::string(", ") + QuoteIdentifier(kRunColumn) + ", " + QuoteIdentifier(kInputRecColumn);
  }
  sql += " FROM " + QuoteIdentifier(file.name) + " ORDER BY rowid";
  Statement st = db.Prepare(sql);
  std::size_t done = 0;
  std::vector<char> image(file.record_size);
  std::string scratch;
  while (st.Step()) {
    if (out.size() >= 1 << 16) {
      os.write(out.data(), static_cast<std::streamsize>(out.size()));
      out.clear();
      if (!os) return;  // the caller reports the failed write; reading on is no use
    }
    row.clear();
    // Through the record image, as a program would see the row: a value the format
    // cannot hold is refused here as at a file's opening, a longer text is cut to its
    // field, a Real is the 6-byte value; so that what is exported imports again.
    DecodeRow(st, 1, file, st.ColumnInt(0), done, image.data());
    for (std::size_t i = 0; i < file.fields.size(); ++i) {
      const FieldSchema& f = file.fields[i];
      if (st.ColumnType(static_cast<int>(i) + 1) == SQLITE_NULL) {
        row.emplace_back();
        continue;
      }
      switch (f.kind) {
        case Kind::kText:
          row.emplace_back(StoredText(f, image.data(), scratch));
          break;
        case Kind::kReal:
          row.push_back(FormatReal(ImageReal(f, image.data())));
          break;
        case Kind::kFlag:
          row.push_back(StoredFlag(f, image.data()) ? "1" : "0");
          break;
      }
    }
    if (trace) {
      for (int col = static_cast<int>(file.fields.size()) + 1;
           col <= static_cast<int>(file.fields.size()) + 2; ++col) {
        row.emplace_back(st.ColumnType(col) == SQLITE_NULL ? std::string()
                                                           : std::to_string(st.ColumnInt(col)));
      }
    }
    AppendCsvRecord(out, row);
    ++done;
    if (options.progress && done % 4096 == 0) options.progress(done, total);
  }
  os.write(out.data(), static_cast<std::streamsize>(out.size()));
  if (options.progress) options.progress(done, total);
}

}  // namespace fand::host

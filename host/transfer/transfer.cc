#include "host/transfer/transfer.h"

#include <cstdio>
#include <optional>
#include <sstream>
#include <vector>

#include "common/kamenicky.h"
#include "common/real.h"
#include "host/storage/catalogue.h"
#include "host/storage/records.h"
#include "host/storage/run_log_store.h"
#include "host/storage/run_mark.h"
#include "host/storage/schema.h"
#include "host/storage/transfer_store.h"
#include "host/transfer/csv.h"
#include "host/transfer/encoding.h"
#include "host/transfer/spreadsheet.h"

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

// The first control character of a text (U+0000 to U+001F, U+007F), or -1. A text of a
// host file holds none: a line end, a NUL or an escape code in a field would reach the
// programs' records and every terminal that shows them.
int ControlIn(std::string_view text) {
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) return b;
  }
  return -1;
}

}  // namespace

void CreateDatabase(const std::string& path) { CreateHostDatabase(path); }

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

namespace {

// What an import has read of its text so far, for its messages.
struct ImportReading {
  DecodingBuffer& text;
  std::optional<int> separator;  // once known
  std::size_t warnings = 0;
};

// The records of the text into `file` within the caller's transaction; returns how
// many. Throws CsvError, without how the text was read (the caller adds that).
std::size_t ImportRecords(Database& db, const FileSchema& file, ImportReading& reading,
                          const ImportOptions& options) {
  const ImportDialect& dialect = options.dialect;
  DecodingBuffer& text = reading.text;
  if (!reading.separator) reading.separator = RecognizeSeparator(text.FirstLine());
  const bool decimal_comma = dialect.decimal_comma.value_or(*reading.separator != ',');
  constexpr std::size_t kWarningsShown = 20;
  auto warn = [&](const std::string& at, const FieldSchema& f, const std::string& warning) {
    if (warning.empty()) return;
    if (++reading.warnings <= kWarningsShown && options.note) {
      options.note(at + "warning: field " + f.name + ": " + warning);
    }
  };

  CsvReader reader(text, *reading.separator);
  std::vector<std::string> row;
  if (!reader.Next(row)) throw CsvError("the CSV text has no header row");
  std::vector<std::string> left_out;
  std::vector<ImportColumn> columns = MatchHeader(file, row, dialect.ignore_unknown, left_out);
  if (!left_out.empty() && options.note) {
    std::string list;
    for (const std::string& name : left_out) list += (list.empty() ? "" : ", ") + name;
    options.note("line 1: left out, for file " + file.name + " has no such field" +
                 (left_out.size() > 1 ? "s: " : ": ") + list);
  }

  std::vector<const FieldSchema*> named;
  for (const ImportColumn& c : columns) {
    if (c.field) named.push_back(c.field);
  }
  RowInserter insert(db, file, named);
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
    int param = 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const ImportColumn& column = columns[i];
      const std::string& v = row[i];
      if (!column.field) {
        if (column.unnamed && !v.empty()) {
          throw CsvError(at + "column " + std::to_string(i + 1) +
                         " has no name in the header, but holds \"" + ForMessage(v) + "\"");
        }
        continue;
      }
      const FieldSchema& f = *column.field;
      ++param;
      std::string bad = at + "field " + f.name + ": ";
      switch (f.kind) {
        case Kind::kText: {
          char32_t c = 0;
          std::optional<std::string> kam = Utf8ToKamenicky(v, &c);
          if (!kam) {
            throw CsvError(
                bad + (c != U'\uFFFD' ? "character " + CodePointName(c) + " has no Kamenický byte"
                       : text.encoding() == Encoding::kWindows1250
                           ? std::string("holds a byte that Windows-1250 does not define")
                           : std::string("not valid UTF-8")));
          }
          if (TrimTrailingBlanks(*kam).size() > static_cast<std::size_t>(f.length)) {
            throw CsvError(bad + "\"" + ForMessage(v) + "\" is longer than " +
                           std::to_string(f.length) + " characters");
          }
          if (int control = ControlIn(v); control >= 0) {
            throw CsvError(bad + "\"" + ForMessage(v) + "\" holds the control character " +
                           CodePointName(static_cast<char32_t>(control)) + "; a text holds none");
          }
          SetImageText(f, image.data(), *kam);
          insert.SetText(param, StoredText(f, image.data(), scratch));
          if (column.key_part) warn(at, f, CodeWarning(v, f.length));
          break;
        }
        case Kind::kReal: {
          if (v.empty()) {
            insert.SetNull(param);
            break;
          }
          std::string why;
          bool beyond = false;
          std::optional<double> d = ReadRealValue(v, column.date, decimal_comma, why, beyond);
          if (beyond) throw CsvError(bad + ForMessage(v) + " is beyond the Real range");
          if (!d) throw CsvError(bad + "\"" + ForMessage(v) + "\" " + why);
          try {
            SetImageReal(f, image.data(), Real(*d));
            insert.SetReal(param, StoredReal(f, image.data()));
          } catch (const RangeError&) {
            throw CsvError(bad + ForMessage(v) + " is beyond the Real range");
          }
          if (column.date) warn(at, f, DateWarning(StoredReal(f, image.data())));
          break;
        }
        case Kind::kFlag:
          if (v.empty()) {
            insert.SetNull(param);
          } else if (v == "0" || v == "1") {
            SetImageFlag(f, image.data(), v == "1");
            insert.SetFlag(param, StoredFlag(f, image.data()));
          } else {
            throw CsvError(bad + "\"" + ForMessage(v) + "\" is no flag; a flag is 0 or 1");
          }
          break;
      }
    }
    try {
      insert.Insert();
    } catch (const DatabaseError& e) {
      throw CsvError(at + e.what());
    }
    ++count;
    if (options.progress && count % 4096 == 0) options.progress(text.raw_consumed(), options.size);
  }
  if (reading.warnings > kWarningsShown && options.note) {
    options.note(std::to_string(reading.warnings - kWarningsShown) + " more warnings not shown");
  }
  insert.Reset();
  try {
    insert.Finish();
  } catch (const DatabaseError& e) {
    // On a server the rows go in together at the end: a row it refused (a constraint of
    // a table made by hand) is named by its values in the server's message.
    throw CsvError(e.what());
  }
  return count;
}

}  // namespace

std::size_t ImportCsv(const std::string& db_path, std::string_view file_name, std::istream& csv,
                      const ImportOptions& options) {
  Database db(db_path, Database::Mode::kExisting);
  db.NameHolder("an import into " + std::string(file_name));
  db.BeginWrite();  // rolled back by closing unless committed below
  std::vector<FileSchema> schema = ReadSchema(db);
  const FileSchema& file = FindFile(schema, file_name, db.path());
  // A large import holds the database a while: a run or import meanwhile names it.
  RunMark mark(db_path, "an import into " + file.name);
  if (options.replace) DeleteAllRecords(db, file);

  DecodingBuffer text(*csv.rdbuf(), options.dialect.encoding);
  ImportReading reading{text, options.dialect.separator};
  std::size_t count = 0;
  try {
    count = ImportRecords(db, file, reading, options);
  } catch (const CsvError& e) {
    // Say how the text was read: a wrong guess shows as a strange error.
    std::string how =
        std::string(" (read as ") + EncodingName(text.encoding()) + ", " + text.how_known();
    if (reading.separator) {
      how += "; separator " + SeparatorName(*reading.separator) +
             (options.dialect.separator ? ", given" : ", recognised");
    }
    throw CsvError(e.what() + how + ")");
  }
  if (options.progress) options.progress(text.raw_consumed(), options.size);
  db.Commit();
  return count;
}

std::string ExportCsv(const std::string& db_path, std::string_view file_name) {
  std::ostringstream out;
  ExportCsv(db_path, file_name, out);
  return std::move(out).str();
}

void ExportCsv(const std::string& db_path, std::string_view file_name, std::ostream& os,
               const ExportOptions& options) {
  Database db(db_path, Database::Mode::kExisting);
  // One read transaction: the records written are those of one moment.
  db.Begin();
  std::vector<FileSchema> schema = ReadSchema(db);
  const FileSchema& file = FindFile(schema, file_name, db.path());
  bool trace = options.trace && file.traced;
  const ExportDialect& dialect = options.dialect;
  std::vector<bool> date;
  for (const FieldSchema& f : file.fields) {
    date.push_back(f.kind == Kind::kReal && catalogue::IsDate(file.name, f.name));
  }
  std::size_t bad_field = 0;
  char32_t bad_char = 0;
  auto not_encoded = [&](const std::string& where) {
    return DatabaseError(where + ": character " + CodePointName(bad_char) + " has no " +
                         EncodingName(dialect.encoding) + " byte");
  };

  std::string out;
  if (dialect.bom && dialect.encoding == Encoding::kUtf8) out += "\xEF\xBB\xBF";
  std::vector<std::string> row;
  for (const FieldSchema& f : file.fields) row.push_back(f.name);
  if (trace) {
    row.emplace_back(kRunColumn);
    row.emplace_back(kInputRecColumn);
  }
  if (!AppendDialectRecord(out, row, dialect, bad_field, bad_char)) {
    throw not_encoded("table " + file.name + ", the name of column " + row[bad_field]);
  }

  std::size_t total = 0;
  RowReader rows(db, file, options.rowids, trace);
  if (options.progress) total = rows.Count();
  std::size_t done = 0;
  std::vector<char> image(file.record_size);
  std::string scratch;
  while (rows.Next()) {
    if (out.size() >= 1 << 16) {
      os.write(out.data(), static_cast<std::streamsize>(out.size()));
      out.clear();
      if (!os) return;  // the caller reports the failed write; reading on is no use
    }
    row.clear();
    // Through the record image, as a program would see the row: a value the format
    // cannot hold is refused here as at a file's opening, a longer text is cut to its
    // field, a Real is the 6-byte value; so that what is exported imports again.
    rows.Decode(options.first_rec + done, image.data());
    for (std::size_t i = 0; i < file.fields.size(); ++i) {
      const FieldSchema& f = file.fields[i];
      if (rows.IsNull(i)) {
        row.emplace_back();
        continue;
      }
      switch (f.kind) {
        case Kind::kText: {
          row.emplace_back(StoredText(f, image.data(), scratch));
          // What the import refuses is not written either: it would not come back.
          if (int control = ControlIn(row.back()); control >= 0) {
            throw DatabaseError(
                "table " + file.name + ", row " + std::to_string(rows.rowid()) + " (record " +
                std::to_string(done) + "), column " + f.name + ": \"" + ForMessage(row.back()) +
                "\" holds the control character " + CodePointName(static_cast<char32_t>(control)) +
                ", which an import does not take back");
          }
          break;
        }
        case Kind::kReal:
          row.push_back(FormatRealValue(ImageReal(f, image.data()), date[i], dialect));
          break;
        case Kind::kFlag:
          row.push_back(StoredFlag(f, image.data()) ? "1" : "0");
          break;
      }
    }
    if (trace) {
      for (int which = 0; which < 2; ++which) {
        std::optional<long long> v = rows.Trace(which);
        row.emplace_back(v ? std::to_string(*v) : std::string());
      }
    }
    if (!AppendDialectRecord(out, row, dialect, bad_field, bad_char)) {
      throw not_encoded("table " + file.name + ", row " + std::to_string(rows.rowid()) +
                        " (record " + std::to_string(done) + "), column " +
                        file.fields[bad_field].name);
    }
    ++done;
    if (options.progress && done % 4096 == 0) options.progress(done, total);
  }
  os.write(out.data(), static_cast<std::streamsize>(out.size()));
  if (options.progress) options.progress(done, total);
}

}  // namespace fand::host

/*
 * Gives a test an empty host database of its own: an SQLite file in a fresh directory, or a schema
 * on the test cluster. The constructor settles the storage once and leaves the result in path_;
 * the other methods open the database from that string for the length of one call. Records added
 * with Add pass through the CSV import and Rows reads them back through the export, while Exec,
 * Insert and Query speak SQL directly. Dump makes a text of the contents for comparison.
 */
#include "tests/support/fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "host/storage/sql.h"
#include "host/transfer/csv.h"
#include "host/transfer/transfer.h"
#include "tests/support/pg_fixture.h"

namespace fand::testing {

// An unset variable or another value means SQLite. The null test must come first, since a
// string_view cannot be built from a null pointer.
bool OnServer() {
  const char* storage = std::getenv("FAND_TEST_STORAGE");
  return storage && std::string_view(storage) == "postgres";
}

HostDb::HostDb() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp overwrites the six X in this very string, so dir names the real directory only after
  // the call. An empty TMPDIR counts as unset.
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/fandhost-test-XXXXXX";
  if (!mkdtemp(dir.data())) throw std::runtime_error("cannot create a directory for " + dir);
  dir_ = dir;
  if (OnServer()) {
    // Throws instead of falling back to SQLite, so a server run cannot pass without having used a
    // server.
    if (!TestCluster()) {
      throw std::runtime_error("FAND_TEST_STORAGE=postgres needs a test cluster in FAND_TEST_PG");
    }
    schema_ = std::make_unique<PgSchema>();
    // A URI where the cluster is given as one: no blank or quote, so that a test may put
    // it into a command line in single quotes.
    std::string cluster = TestCluster();
    // The parameter is joined with "?" or, if the URI already has a query, with "&"; %3D is an
    // escaped "=". The search path makes unqualified table names resolve in this test's schema.
    path_ = cluster.starts_with("postgresql://") || cluster.starts_with("postgres://")
                ? cluster + (cluster.find('?') == std::string::npos ? "?" : "&") +
                      "options=-csearch_path%3D" + schema_->name()
                : schema_->conninfo();
  } else {
    path_ = dir_ + "/host.db";
  }
  // Needs the finished path_, whichever branch set it.
  host::CreateDatabase(path_);
}

HostDb::~HostDb() {
  // SQLite may leave a journal next to the database after a failed test.
  if (!schema_) {
    // On the server path_ is a connection string and not a file name, hence the condition. A
    // suffix without a file just makes unlink fail, which is ignored.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) unlink((path_ + suffix).c_str());
  }
  // The overload with an error code reports failure without throwing, which a destructor must not
  // do.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);  // with what a test left in it
}

namespace {

// One record through the import, so that the fixture refuses what `fandhost import`
// refuses.
template <typename Pairs>
void AddRecord(const std::string& path, std::string_view file, const Pairs& row) {
  // Filled in step, so that the value at a position belongs to the name at the same position in
  // the header.
  std::vector<std::string> names, values;
  for (const auto& [name, value] : row) {
    names.emplace_back(name);
    values.emplace_back(value);
  }
  if (names.empty()) {
    // A record of NULLs: an import needs a header that names a field, so insert directly.
    host::Connection db(path, host::Connection::Mode::kExisting);
    const std::string table = host::QuoteIdentifier(file);
    // SQLite numbers the row itself, while on the server _rec is set here. The aggregate returns
    // one row even for an empty table, so the first record gets 0 + 1 = 1.
    db.Exec(db.on_server()
                ? "INSERT INTO " + table + " (_rec) SELECT coalesce(max(_rec), 0) + 1 FROM " + table
                : "INSERT INTO " + table + " DEFAULT VALUES");
    return;
  }
  std::string csv;
  host::AppendCsvRecord(csv, names);
  host::AppendCsvRecord(csv, values);
  host::ImportCsv(path, file, csv);
}

}  // namespace

HostDb& HostDb::Add(std::string_view file, Row row) {
  AddRecord(path_, file, row);
  return *this;
}

HostDb& HostDb::Add(std::string_view file, const std::map<std::string, std::string>& row) {
  AddRecord(path_, file, row);
  return *this;
}

std::vector<std::map<std::string, std::string>> HostDb::Rows(std::string_view file) const {
  std::string csv = host::ExportCsv(path_, file);
  host::CsvReader reader(csv);
  std::vector<std::string> header, fields;
  // The first record of the export holds the field names and must be taken off before the loop.
  reader.Next(header);
  std::vector<std::map<std::string, std::string>> rows;
  while (reader.Next(fields)) {
    std::map<std::string, std::string>& r = rows.emplace_back();
    // Stops at the shorter of the two, so a field absent from a short record is absent from the
    // map too.
    for (std::size_t i = 0; i < header.size() && i < fields.size(); ++i) r[header[i]] = fields[i];
  }
  return rows;
}

std::size_t HostDb::Count(std::string_view file) const {
  host::Connection db(path_, host::Connection::Mode::kExisting);
  host::Statement st = db.Prepare("SELECT count(*) FROM " + host::QuoteIdentifier(file));
  // An aggregate without grouping yields exactly one row, even for an empty table.
  st.Step();
  return static_cast<std::size_t>(st.ColumnInt(0));
}

void HostDb::Exec(std::string_view sql) {
  host::Connection db(path_, host::Connection::Mode::kExisting);
  db.Exec(sql);
}

// Goes round the import and its refusals. Both lists are pasted into the statement as SQL, so text
// values must bring their own quotes.
void HostDb::Insert(std::string_view file, std::string_view columns, std::string_view values) {
  host::Connection db(path_, host::Connection::Mode::kExisting);
  const std::string table = host::QuoteIdentifier(file);
  // On the server the values stand in a SELECT beside max(), so they must be constants or
  // expressions without bare column names. With records up to 4 the new one becomes 5.
  db.Exec(db.on_server()
              ? "INSERT INTO " + table + " (" + std::string(columns) + ", _rec) SELECT " +
                    std::string(values) + ", coalesce(max(_rec), 0) + 1 FROM " + table
              : "INSERT INTO " + table + " (" + std::string(columns) + ") VALUES (" +
                    std::string(values) + ")");
}

// The rows refer to one another and should be changed together: MatSkup "01" leads to account
// 112100 in BS1201 and, with DP "100", to 321000 in BS1202P. Both accounts are then listed in
// BS1006, and store S1 appears in BS1203 and BC03N05.
void HostDb::AddReceiptCodeLists() {
  Add("BSB0A01", {{"KVyk", "1"}});
  Add("BC00A02", {{"Ucto", "A"}, {"UzelFyz", "001"}, {"KODP", "1"}, {"Objekt99", "0"}});
  Add("BC06W01", {{"Kod", "1"}});
  Add("BS1206", {{"DP", "100"},
                 {"Příj_výdej", "P"},
                 {"AutPřev", " "},
                 {"PřevDP", "100"},
                 {"Nákup", "0"},
                 {"KD", " "}});
  Add("BS1201", {{"MatSkup", "01"}, {"SuAuRid", "112100"}, {"Druh_MS", "01"}});
  Add("BS1202P", {{"DP", "100"},
                  {"MatSkup", "01"},
                  {"VykonOd", "0000"},
                  {"SuAuSvz", "321000"},
                  {"SuAuRidIIUc", "000000"},
                  {"SuAuSvzIIUc", "000000"},
                  {"VykonB", "0000"},
                  {"SuAuNatur", "000000"},
                  {"Priz1211", "0"},
                  {"DanSP", "0"}});
  Add("BS1203",
      {{"ZavStrSkl", "S1"}, {"ZavStrHosp", "10001"}, {"VykonB", "0000"}, {"TypSklad", "M"}});
  Add("BS1006", {{"SuAu", "112100"}, {"CHARSUAU", "1"}});
  Add("BS1006", {{"SuAu", "321000"}, {"CHARSUAU", "1"}});
  Add("BC03N05", {{"ZavStr", "S1"}, {"SklPol", "000000000000123"}});
}

void HostDb::LoadExamples() {
  // The directory is read in no fixed order, so no example may depend on another being loaded
  // before it.
  for (const auto& entry : std::filesystem::directory_iterator(FAND_SOURCE_DIR "/examples")) {
    if (entry.path().extension() != ".csv") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The file name without its extension is the name of the host file that receives the records.
    host::ImportCsv(path_, entry.path().stem().string(), in);
  }
}

namespace {

// The rows of `st`, a value and "|" each, a line per row.
void AddRows(host::Statement& st, std::string& out) {
  while (st.Step()) {
    for (int i = 0; i < st.ColumnCount(); ++i) out += std::string(st.ColumnText(i)) + "|";
    out += "\n";
  }
}

std::string ServerDump(host::Connection& db, bool host_tables) {
  std::string out;
  std::vector<std::string> tables;
  {
    host::Statement st = db.Prepare(
        "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = current_schema() AND c.relkind = 'r' ORDER BY c.relname COLLATE \"C\"");
    while (st.Step()) tables.emplace_back(st.ColumnText(0));
  }
  for (const std::string& name : tables) {
    // A leading underscore marks the host's own tables, which are left out unless the caller asks
    // for them.
    if (!host_tables && name.starts_with('_')) continue;
    out += "table " + name + "\n";
    // PostgreSQL keeps no CREATE TABLE text, so the declaration is put together from the
    // catalogue, in column order and without dropped columns.
    host::Statement columns = db.Prepare(
        "SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull FROM pg_attribute a "
        "WHERE a.attrelid = (SELECT c.oid FROM pg_class c JOIN pg_namespace n ON n.oid = "
        "c.relnamespace WHERE n.nspname = current_schema() AND c.relname = ?) AND a.attnum > 0 "
        "AND NOT a.attisdropped ORDER BY a.attnum");
    columns.BindText(1, name);
    bool has_rec = false;
    int count = 0;
    while (columns.Step()) {
      has_rec = has_rec || columns.ColumnText(0) == "_rec";
      ++count;
      out += std::string(columns.ColumnText(0)) + " " + std::string(columns.ColumnText(1)) +
             (columns.ColumnInt(2) ? " NOT NULL" : "") + "\n";
    }
    host::Statement indexes = db.Prepare(
        "SELECT indexdef FROM pg_indexes WHERE schemaname = current_schema() AND tablename = ? "
        "ORDER BY indexname COLLATE \"C\"");
    indexes.BindText(1, name);
    AddRows(indexes, out);
    // Host files in record order; the host's own tables (keyed by their first columns)
    // by every column.
    std::string order = has_rec ? "_rec" : "";
    // Without ORDER BY the server may return rows in any order. Three columns and no _rec give "1,
    // 2, 3", which sorts by column position.
    for (int i = 1; !has_rec && i <= count; ++i) order += (i > 1 ? ", " : "") + std::to_string(i);
    host::Statement rows = db.Prepare("SELECT * FROM " + host::QuoteIdentifier(name) +
                                      (order.empty() ? "" : " ORDER BY " + order));
    AddRows(rows, out);
  }
  return out;
}

}  // namespace

std::string HostDb::Dump(bool host_tables) const {
  host::Connection db(path_, host::Connection::Mode::kExisting);
  if (db.on_server()) return ServerDump(db, host_tables);
  std::string out;
  std::vector<std::pair<std::string, std::string>> tables;
  {
    host::Statement st = db.Prepare("SELECT name, sql FROM sqlite_schema ORDER BY type, name");
    while (st.Step()) tables.emplace_back(st.ColumnText(0), st.ColumnText(1));
  }
  for (const auto& [name, sql] : tables) {
    if (!host_tables && name.starts_with('_')) continue;
    out += sql + "\n";
    host::Statement is_table =
        db.Prepare("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = ?");
    is_table.BindText(1, name);
    is_table.Step();
    // The schema also lists indexes; they contribute their declaration only.
    if (is_table.ColumnInt(0) == 0) continue;
    // The rowid is part of the text, so equal rows under different record numbers give different
    // dumps.
    host::Statement rows =
        db.Prepare("SELECT rowid, * FROM " + host::QuoteIdentifier(name) + " ORDER BY rowid");
    while (rows.Step()) {
      for (int i = 0; i < rows.ColumnCount(); ++i) out += std::string(rows.ColumnText(i)) + "|";
      out += "\n";
    }
  }
  return out;
}

std::string HostDb::Query(std::string_view sql) const {
  host::Connection db(path_, host::Connection::Mode::kExisting);
  host::Statement st = db.Prepare(sql);
  // No row and an empty first column both come back as "", so a caller that must tell them apart
  // has to ask for a count.
  if (!st.Step()) return "";
  return std::string(st.ColumnText(0));
}

}  // namespace fand::testing

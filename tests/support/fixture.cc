#include "tests/support/fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "host/csv.h"
#include "host/sql.h"
#include "host/transfer.h"

namespace fand::testing {

HostDb::HostDb() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/fandhost-test-XXXXXX";
  if (!mkdtemp(dir.data())) throw std::runtime_error("cannot create a directory for " + dir);
  dir_ = dir;
  path_ = dir_ + "/host.db";
  host::CreateDatabase(path_);
}

HostDb::~HostDb() {
  // SQLite may leave a journal next to the database after a failed test.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) unlink((path_ + suffix).c_str());
  rmdir(dir_.c_str());
}

namespace {

// One record through the import, so that the fixture refuses what `fandhost import`
// refuses.
template <typename Pairs>
void AddRecord(const std::string& path, std::string_view file, const Pairs& row) {
  std::vector<std::string> names, values;
  for (const auto& [name, value] : row) {
    names.emplace_back(name);
    values.emplace_back(value);
  }
  if (names.empty()) {
    // A record of NULLs: an import needs a header that names a field, so insert directly.
    host::Connection db(path, host::Connection::Mode::kExisting);
    db.Exec("INSERT INTO " + host::QuoteIdentifier(file) + " DEFAULT VALUES");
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
  reader.Next(header);
  std::vector<std::map<std::string, std::string>> rows;
  while (reader.Next(fields)) {
    std::map<std::string, std::string>& r = rows.emplace_back();
    for (std::size_t i = 0; i < header.size() && i < fields.size(); ++i) r[header[i]] = fields[i];
  }
  return rows;
}

std::size_t HostDb::Count(std::string_view file) const {
  host::Connection db(path_, host::Connection::Mode::kExisting);
  host::Statement st = db.Prepare("SELECT count(*) FROM " + host::QuoteIdentifier(file));
  st.Step();
  return static_cast<std::size_t>(st.ColumnInt(0));
}

void HostDb::Exec(std::string_view sql) {
  host::Connection db(path_, host::Connection::Mode::kExisting);
  db.Exec(sql);
}

}  // namespace fand::testing

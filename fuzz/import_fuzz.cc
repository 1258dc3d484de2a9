// Fuzz target: the import of a CSV text into a host file (fandhost import), values
// included. The input is imported into a copy of the fixture's Stock file. Whatever
// the text, the import either refuses it and leaves the file as it was, or stores
// values that the host then opens: every record it appended passes the check of the
// first open of a run.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fixture.h"
#include "host/storage/records.h"
#include "host/storage/schema.h"
#include "host/storage/sql.h"
#include "host/transfer/csv.h"
#include "host/transfer/transfer.h"

namespace {

using namespace fand::host;

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_import: %s\n", what);
    std::abort();
  }
}

std::size_t Records(const std::string& path) {
  Connection db(path, Connection::Mode::kExisting);
  for (const FileSchema& f : ReadSchema(db)) {
    if (f.name != "Stock") continue;
    StoredFile records(db, f);
    try {
      records.Check();
    } catch (const DatabaseError& e) {
      std::fprintf(stderr, "fuzz_import: %s\n", e.what());
      Require(false, "the import stored a value that the host refuses at opening");
    }
    return records.count();
  }
  Require(false, "no Stock file");
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string work = fand::fuzz::ScratchDirectory() + "/import.db";
  std::filesystem::copy_file(fand::fuzz::FixtureDatabase(), work,
                             std::filesystem::copy_options::overwrite_existing);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t imported = 0;
  bool refused = false;
  try {
    imported = ImportCsv(work, "Stock", text);
  } catch (const CsvError&) {
    refused = true;
  } catch (const DatabaseError&) {
    refused = true;
  }
  std::size_t count = Records(work);
  Require(count == 3 + (refused ? 0 : imported),
          refused ? "a refused import changed the file" : "the import appended other than it says");
  return 0;
}

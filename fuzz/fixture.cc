/*
 * Builds a scratch directory and, inside it, the fixture database, each once per process: both
 * live in function-local statics, so the first call does the work and later calls return the same
 * path.
 */
#include "fuzz/fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "host/storage/sql.h"

namespace fand::fuzz {
namespace {

struct Scratch {
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string d = std::string(tmp && *tmp ? tmp : "/tmp") + "/fand-fuzz-XXXXXX";
    // mkdtemp replaces the six X's in place, so d holds the real directory name only after this
    // call.
    if (!mkdtemp(d.data())) throw std::runtime_error("cannot create " + d);
    dir = d;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

}  // namespace

const std::string& ScratchDirectory() {
  static Scratch scratch;
  return scratch.dir;
}

const std::string& FixtureDatabase() {
  static const std::string path = [] {
    std::string p = ScratchDirectory() + "/fixture.db";
    host::Connection db(p, host::Connection::Mode::kCreateNew);
    // import_fuzz.cc expects exactly three records in Stock before an import, so its count must
    // change together with these rows.
    db.Exec(R"sql(
      CREATE TABLE "Stock" ("Code" CHAR(6), "Name" CHAR(20), "Příjem" REAL, "Valid" BOOLEAN,
                            "_run" INTEGER, "_input_rec" INTEGER);
      CREATE INDEX "Stock:" ON "Stock" ("Code");
      CREATE INDEX "Stock:byname" ON "Stock" ("Name", "Code");
      INSERT INTO "Stock" ("Code", "Name", "Příjem", "Valid") VALUES
        ('A1', 'Šroub', 12.5, 1), ('B22', 'Matice', -3, 0), ('C333', NULL, NULL, NULL);
      CREATE TABLE "Log" ("Line" CHAR(40));
    )sql");
    return p;
  }();
  return path;
}

}  // namespace fand::fuzz

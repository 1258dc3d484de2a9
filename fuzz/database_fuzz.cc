// Fuzz target: the reader of the database format. The input is a database as another
// SQLite tool may have left it, in one of two forms: the bytes of a database file
// (when it begins with SQLite's file header), or SQL that builds one (declared types,
// names, keys and stored values of any kind). The host then reads it as it does at the
// start of a run: the schema, the first open of every file (which checks each stored
// value), its records, and a search by every key.
//
// A database that breaks the format must give a DatabaseError, nothing else.

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fixture.h"
#include "host/storage/records.h"
#include "host/storage/schema.h"
#include "host/storage/sql.h"

namespace {

using namespace fand::host;

// Where each input's database is opened: no file stays there, since the input replaces
// the database in memory at once.
const std::string& ScratchPath() {
  static const std::string path = fand::fuzz::ScratchDirectory() + "/input.db";
  return path;
}

// The SQL that builds the database runs only so long, and attaches no file (VACUUM
// INTO attaches too): the input must not reach outside the database in memory.
int Enough(void* steps) { return ++*static_cast<int*>(steps) > 2000; }

void Load(Connection& db, const std::uint8_t* data, std::size_t size) {
  static constexpr char kHeader[] = "SQLite format 3";
  bool file = size >= sizeof kHeader && std::memcmp(data, kHeader, sizeof kHeader) == 0;
  auto* buf = static_cast<unsigned char*>(sqlite3_malloc64(file ? size : 1));
  if (!buf) std::abort();
  if (file) std::memcpy(buf, data, size);
  sqlite3_deserialize(db.raw(), "main", buf, file ? static_cast<sqlite3_int64>(size) : 0,
                      file ? static_cast<sqlite3_int64>(size) : 1,
                      SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
  if (file) return;
  sqlite3_limit(db.raw(), SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(db.raw(), SQLITE_LIMIT_LENGTH, 1 << 20);
  int steps = 0;
  sqlite3_progress_handler(db.raw(), 1000, Enough, &steps);
  std::string sql(reinterpret_cast<const char*>(data), size);
  sqlite3_exec(db.raw(), sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_progress_handler(db.raw(), 0, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::remove(ScratchPath().c_str());
  Connection db(ScratchPath(), Connection::Mode::kCreateNew);
  Load(db, data, size);
  try {
    db.Exec("BEGIN");
    std::vector<FileSchema> schema = ReadSchema(db);
    for (const FileSchema& f : schema) {
      StoredFile records(db, f);
      try {
        records.Check();
        std::vector<char> image(f.record_size + 1);
        for (std::size_t n = 0; n < records.count() && n < 256; ++n) records.Read(n, image.data());
        for (std::size_t k = 0; k < f.keys.size(); ++k) {
          std::string value;
          for (int part : f.keys[k].parts)
            value.append(static_cast<std::size_t>(f.fields[part].length), 'A');
          bool found = false;
          std::size_t at =
              records.Search(static_cast<int>(k), value, f.keys[k].parts.size(), found);
          if (at > records.count()) std::abort();
        }
      } catch (const DatabaseError&) {
        // A file that breaks the format is bad where it is used; the others still open.
      }
    }
  } catch (const DatabaseError&) {
  }
  return 0;
}

// The database fixture of the tests: a fresh host database in a temporary directory
// with every catalogue file, empty, removed again at the end of the test.
//
// With FAND_TEST_STORAGE=postgres in the environment the database is a schema of its own
// on the test cluster instead (pg_fixture.h; FAND_TEST_PG must name it), dropped at the
// end, and path() is a connection string whose current schema it is; the commands take
// it as their DATABASE. A test that looks at SQLite itself (its file, its pragmas, the
// -wal file) skips there: FAND_SKIP_ON_SERVER().
//
// Values are written and read as `fandhost import` and `fandhost export` have them:
// UTF-8 texts, Reals in decimal, flags "0"/"1", NULL as "" when read.

#ifndef FAND_TESTS_SUPPORT_FIXTURE_H_
#define FAND_TESTS_SUPPORT_FIXTURE_H_

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fand::testing {

class PgSchema;  // pg_fixture.h

// Whether the suite runs on the server (FAND_TEST_STORAGE=postgres).
bool OnServer();

// Skips the current test when the suite runs on the server: for a test that looks at
// the SQLite file itself.
#define FAND_SKIP_ON_SERVER()                                                           \
  do {                                                                                  \
    if (::fand::testing::OnServer()) GTEST_SKIP() << "looks at the SQLite file itself"; \
  } while (0)

using Row = std::initializer_list<std::pair<std::string_view, std::string_view>>;

class HostDb {
 public:
  HostDb();  // a unique path under $TMPDIR (or /tmp), or a fresh schema on the server
  ~HostDb();
  HostDb(const HostDb&) = delete;
  HostDb& operator=(const HostDb&) = delete;

  const std::string& path() const { return path_; }
  // The temporary directory of the test (the database's on SQLite), for files beside it;
  // removed at the end with what is in it.
  const std::string& dir() const { return dir_; }

  // Appends one record; fields not named are NULL. Throws on an unknown file or
  // field, or a value the field cannot hold.
  HostDb& Add(std::string_view file, Row row);
  HostDb& Add(std::string_view file, const std::map<std::string, std::string>& row);

  // The records of `file` in order, each as field name -> value.
  std::vector<std::map<std::string, std::string>> Rows(std::string_view file) const;

  std::size_t Count(std::string_view file) const;

  // Raw SQL, for tests of bad databases. Throws on failure.
  void Exec(std::string_view sql);
  // One row appended as another tool would write it, with the SQL values `values` (such
  // as "'x', 1.5e38, NULL") in the columns `columns` (quoted names, "\"SuAu\", \"CenaU\"")
  // and NULL in the others; on the server with the next `_rec`.
  void Insert(std::string_view file, std::string_view columns, std::string_view values);

  // Imports every CSV file of examples/ into the host file of its name.
  void LoadExamples();

  // The parameters and code lists of the smallest installation that posts: movement
  // type 100 (a receipt) of item 000000000000123, material group 01, into store S1,
  // against account 321000. Movements are the caller's.
  void AddReceiptCodeLists();

  // Every table of the database (the host's own too, unless not `host_tables`), its
  // declaration and its rows in rowid order, as one text: equal dumps mean an unchanged
  // database. On the server: each table's columns with their types, its indexes and its
  // rows (host files in `_rec` order, the host's own tables in the order of their
  // columns), read from the server's catalogue; two dumps of the same storage compare.
  std::string Dump(bool host_tables = true) const;

  // The value of a query's first column of its first row, as text ("" for NULL).
  std::string Query(std::string_view sql) const;

 private:
  std::string dir_;
  std::string path_;
  std::unique_ptr<PgSchema> schema_;  // on the server
};

}  // namespace fand::testing

#endif  // FAND_TESTS_SUPPORT_FIXTURE_H_

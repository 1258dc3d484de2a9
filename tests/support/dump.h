// A SQLite file as one text, for tests that compare two databases whole: every table and
// index with its declaration, and every table's rows in rowid order with their rowids,
// each value with its type. Equal dumps, equal databases.

#ifndef FAND_TESTS_SUPPORT_DUMP_H_
#define FAND_TESTS_SUPPORT_DUMP_H_

#include <string>
#include <vector>

namespace fand::testing {

// The dump of the SQLite file at `path`, without the tables and indexes named in `skip`.
std::string DumpFile(const std::string& path, const std::vector<std::string>& skip = {});

}  // namespace fand::testing

#endif  // FAND_TESTS_SUPPORT_DUMP_H_

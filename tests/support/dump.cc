/*
 * Turns an SQLite file into text in two passes: the schema is read into a list first, then each
 * entry's declaration is written, followed by the rows if it is a table. Sorting by type and name
 * keeps the order of creation out of the result.
 */
#include "tests/support/dump.h"

#include <algorithm>

#include "host/storage/sql.h"

namespace fand::testing {

std::string DumpFile(const std::string& path, const std::vector<std::string>& skip) {
  host::Connection db(path, host::Connection::Mode::kReadOnly);
  std::vector<std::pair<std::string, std::string>> tables;
  {
    host::Statement st = db.Prepare(
        "SELECT name, type, sql FROM sqlite_schema WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
        "ORDER BY type, name");
    while (st.Step()) {
      std::string name(st.ColumnText(0));
      if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
      tables.emplace_back(name,
                          std::string(st.ColumnText(1)) + " " + std::string(st.ColumnText(2)));
    }
  }
  std::string out;
  for (const auto& [name, sql] : tables) {
    out += sql + "\n";
    // Indexes have a declaration but no rows to select.
    if (!sql.starts_with("table ")) continue;
    host::Statement rows =
        db.Prepare("SELECT rowid, * FROM " + host::QuoteIdentifier(name) + " ORDER BY rowid");
    while (rows.Step()) {
      for (int i = 0; i < rows.ColumnCount(); ++i) {
        // The type code keeps a NULL (5) apart from an empty text (3), which would otherwise look
        // alike.
        out += std::to_string(rows.ColumnType(i)) + ":" +
               (rows.ColumnType(i) == SQLITE_BLOB ? std::string(rows.ColumnBlob(i))
                                                  : std::string(rows.ColumnText(i))) +
               "|";
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace fand::testing

// Names in SQL text: the one quoting of an identifier, for the SQLite layer (sql.h) and
// the server's (postgres/pq.h), which read it alike.

#ifndef FAND_HOST_STORAGE_IDENTIFIER_H_
#define FAND_HOST_STORAGE_IDENTIFIER_H_

#include <string>
#include <string_view>

namespace fand::host {

// `name` as an SQL identifier: in double quotes, inner double quotes doubled.
inline std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace fand::host

#endif  // FAND_HOST_STORAGE_IDENTIFIER_H_

// The database format on a PostgreSQL server: the host's description of its files read
// from what the tables of one schema declare, into the same FileSchema as schema.h
// gives for a SQLite file, and the creation of an installation there.
//
// An installation is the connection's current schema (`public` unless the connection
// sets another search_path). Every table there is a host file, except those whose
// names begin with "_" (the host's own); its columns are fields, except those whose
// names begin with "_". A field is char(n) with 1 <= n <= 255 (text), double precision
// (Real; `real` holds only 4 bytes there and is refused) or boolean (flag). A host file
// has the host column `_rec` (bigint, NOT NULL, unique): its records are its rows in
// `_rec` order, numbered from 0 in that order (gaps in `_rec` are allowed); `_run` and
// `_input_rec` (bigint) are the trace, as in SQLite. An index named "<file>:<key name>"
// is a key whose parts are its columns, each a char(n) field. A table that breaks these
// rules is described with what is wrong (FileSchema::problem), as schema.h does.

#ifndef FAND_HOST_STORAGE_POSTGRES_PG_SCHEMA_H_
#define FAND_HOST_STORAGE_POSTGRES_PG_SCHEMA_H_

#include <string>
#include <string_view>
#include <vector>

#include "host/storage/schema.h"

namespace fand::host::pg {

class Connection;  // pq.h

// The host column of the record order.
inline constexpr const char* kRecColumn = "_rec";

// The longest name of a table or index that the server keeps (longer ones it cuts).
inline constexpr std::size_t kMaxNameBytes = 63;

// The declared type of a field of that kind on the server: char(length), double
// precision or boolean.
std::string DeclaredTypeName(Kind kind, int length);

// The name of the index of key `key` of file `file`: "<file>:<key>". Refused
// (DatabaseError) when it is longer than the server keeps: the server would cut it, and
// the key would be read back under another name.
std::string IndexName(std::string_view file, std::string_view key);

// The schema that holds the installation (the connection's current schema). Throws
// DatabaseError when no schema of the search_path exists.
std::string CurrentSchema(Connection& db);

// Reads the description of every file in the current schema, bad ones with their
// problem. Throws StorageError when the server fails; reads only.
std::vector<FileSchema> ReadSchema(Connection& db);

// A host file of the catalogue (or a table of the host's own) is in the current schema.
bool HoldsInstallation(Connection& db);

// Creates every file of the catalogue in the current schema, empty, with its host
// columns and its key, in one transaction of its own (nothing is left of a failure).
// Refused (DatabaseError) when the schema holds an installation already, or when a
// table or index name would be longer than the server keeps.
void CreateInstallation(Connection& db);

// A number for the advisory lock of the installation in `schema` (the same for every
// connection to the same database).
long long InstallationLockKey(const std::string& schema);

}  // namespace fand::host::pg

#endif  // FAND_HOST_STORAGE_POSTGRES_PG_SCHEMA_H_

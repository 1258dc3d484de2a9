// The host's description of its files, read from what the database declares.
//
// Every table is a host file, except those whose names begin with "_" (the host's own:
// its run log); its columns are fields, except those whose names begin with "_" (the
// host's own: the trace columns). A column's declared type gives the field's kind and
// length: CHAR(n) with 1 <= n <= 255 is text, REAL a Real, BOOLEAN a flag. An index
// named "<file>:<key name>" is a key whose parts are its columns, each a text field.
// A table that breaks these rules is a bad file: it is described with what is wrong
// (FileSchema::problem), and refused only where a command or a program uses it, so
// that a table of the user's own stands in nobody's way.

#ifndef FAND_HOST_STORAGE_SCHEMA_H_
#define FAND_HOST_STORAGE_SCHEMA_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/storage/catalogue.h"

namespace fand::host {

class Connection;  // sql.h
class Database;    // database.h

using catalogue::Kind;

struct FieldSchema {
  std::string name;    // UTF-8, as the column is named
  std::string folded;  // KamenickyFold of the Kamenický name: what FieldByName matches
  Kind kind;
  int length;  // characters of a text; 0 for Reals and flags
  // Place of the value in a record image (see records.h): bytes from the start.
  std::size_t offset;
};

struct KeySchema {
  std::string name;        // UTF-8, the index name after "<file>:"
  std::string kam_name;    // the same in Kamenický: what KeyByName matches
  std::vector<int> parts;  // field indexes, part 1 first
};

struct FileSchema {
  std::string name;  // UTF-8, the table's name
  std::vector<FieldSchema> fields;
  std::vector<KeySchema> keys;
  std::size_t record_size = 0;  // bytes of a record image
  // The table has both trace columns, so that each appended record carries the run
  // that appended it and the input record that was current then.
  bool traced = false;
  // Empty for a good file; else a complete message naming the table (its column or
  // index) and what is wrong, and the file has no fields or keys.
  std::string problem;
};

// The host's trace columns: the run number (from 1) and the record number (from 0) of
// the input record that was current when the record was appended. Both INTEGER.
inline constexpr const char* kRunColumn = "_run";
inline constexpr const char* kInputRecColumn = "_input_rec";

// Bytes that a value of a field takes in a record image.
std::size_t ValueSize(Kind kind, int length);

// The declared type of a field of that kind as the format reads it: CHAR(length), REAL
// or BOOLEAN.
std::string DeclaredTypeName(Kind kind, int length);

// A name as the programs pass it: its Kamenický bytes. Throws DatabaseError naming
// `what` for a name that Kamenický cannot hold (no host name).
std::string KamenickyName(std::string_view utf8, std::string_view what);

// The key that index `index` of table `table` stands for, when it is named
// "<table>:<key name>" (name and Kamenický name set, its parts still to be read);
// nullopt for an ordinary SQL index, no key of the host. Throws DatabaseError for an
// index named like a key of another table, or a key name that Kamenický cannot hold.
std::optional<KeySchema> KeyOfIndex(const std::string& table, const std::string& index);

// The field of `file` (of table `table`) that column `col` of a key's index (`where`,
// for the message) stands for. Throws DatabaseError when the column is no field or no
// text, as a key part must be (`text_type` names the declared type: "CHAR(n)").
int KeyPartField(const FileSchema& file, const std::string& table, const std::string& where,
                 const std::string& col, const char* text_type);

// Reads the description of every file, bad ones with their problem. Throws
// StorageError when SQLite fails; reads only.
std::vector<FileSchema> ReadSchema(Connection& db);
std::vector<FileSchema> ReadSchema(Database& db);

}  // namespace fand::host

#endif  // FAND_HOST_STORAGE_SCHEMA_H_

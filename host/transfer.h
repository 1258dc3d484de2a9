// Creating a database, and moving a file's records in and out as CSV.
//
// Import appends after the existing records, all rows or none: a bad row fails the
// whole import with its line number and leaves the database as it was. Export gives
// the records in rowid order: texts without trailing blanks, Reals as the shortest
// decimal that reads back, flags 0 or 1, NULL as an empty field.

#ifndef FAND_HOST_TRANSFER_H_
#define FAND_HOST_TRANSFER_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace fand::host {

// Creates a new database at `path` (refused when the path exists) holding every file
// of the catalogue, empty, with its key. Throws DatabaseError; leaves no file behind
// on failure.
void CreateDatabase(const std::string& path);

// Appends the records of `csv` (UTF-8, a header row of field names) to `file`.
// Returns how many were appended. Throws CsvError or DatabaseError.
std::size_t ImportCsv(const std::string& db_path, std::string_view file, std::string_view csv);

// The records of `file` as CSV. Throws DatabaseError.
std::string ExportCsv(const std::string& db_path, std::string_view file);

}  // namespace fand::host

#endif  // FAND_HOST_TRANSFER_H_

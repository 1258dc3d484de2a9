// Creating a database, and moving a file's records in and out as CSV.
//
// Import appends after the existing records, all rows or none: a bad row fails the
// whole import with its line number and leaves the database as it was. Export gives
// the records in rowid order: texts without trailing blanks, Reals as the shortest
// decimal that reads back (dates as dates when asked), flags 0 or 1, NULL as an empty
// field, in the CSV dialect asked for.

#ifndef FAND_HOST_TRANSFER_TRANSFER_H_
#define FAND_HOST_TRANSFER_TRANSFER_H_

#include <cstddef>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "host/transfer/spreadsheet.h"

namespace fand::host {

// Creates a new database at `path` (refused when the path exists) holding every file
// of the catalogue, empty, with its key. Throws DatabaseError; leaves no file behind
// on failure.
void CreateDatabase(const std::string& path);

// How far a transfer has come: `done` of `total` (bytes of an import, records of an
// export; total 0 when not known). Called now and then, not for every record.
using Progress = std::function<void(std::size_t done, std::size_t total)>;

struct ImportOptions {
  bool replace = false;  // empty the file first, in the same transaction
  std::size_t size = 0;  // bytes of the CSV text when known, for the progress
  Progress progress;
  ImportDialect dialect;  // what is not given is recognised
  // Hears each warning ("line 7: warning: ...": a value that looks damaged by a
  // spreadsheet; it is imported all the same) and the columns left out, each line
  // complete; after the first 20 warnings only how many more there were.
  std::function<void(const std::string&)> note;
};

// Appends the records of `csv` (a header row of field names, UTF-8 or Windows-1250,
// separated by ",", ";" or tabs: see spreadsheet.h) to `file`, read as it goes.
// Returns how many were appended. Throws CsvError, whose message then says how the
// text was read (its encoding and separator), or DatabaseError.
std::size_t ImportCsv(const std::string& db_path, std::string_view file, std::istream& csv,
                      const ImportOptions& options = {});
std::size_t ImportCsv(const std::string& db_path, std::string_view file, std::string_view csv,
                      const ImportOptions& options = {});

struct ExportOptions {
  bool trace = false;  // also the host's trace columns (_run, _input_rec), after the fields
  Progress progress;
  // Only the records of these rowids, both inclusive (what one run appended), the first
  // of which is record number `first_rec` (for the messages about a record).
  std::optional<std::pair<long long, long long>> rowids;
  std::size_t first_rec = 0;
  ExportDialect dialect;
};

// Writes the records of `file` as CSV to `out`, record by record. Throws DatabaseError;
// a failed write shows in the stream's state.
void ExportCsv(const std::string& db_path, std::string_view file, std::ostream& out,
               const ExportOptions& options = {});
// The records of `file` as CSV. Throws DatabaseError.
std::string ExportCsv(const std::string& db_path, std::string_view file);

}  // namespace fand::host

#endif  // FAND_HOST_TRANSFER_TRANSFER_H_

// The records of a host file on a PostgreSQL server, in the record images of records.h
// and through its codec: reading a file's rows in `_rec` order from a record on (one
// row at a time, in single-row mode), appending batches of images by binary COPY, and
// counting.
//
// A record's number is its place in `_rec` order, never `_rec` itself: `_rec` may have
// gaps (rows taken back, a dry run's rolled-back appends), so a read starts at a record
// number by counting rows, or after a `_rec` that an earlier read returned.

#ifndef FAND_HOST_STORAGE_POSTGRES_PG_RECORDS_H_
#define FAND_HOST_STORAGE_POSTGRES_PG_RECORDS_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "host/storage/postgres/pg_schema.h"
#include "host/storage/postgres/pq.h"
#include "host/storage/records.h"

namespace fand::host::pg {

using Trace = StoredFile::Trace;

// Decodes row `row` of `res` (its columns from `first_col` on are the file's fields in
// order, in either format) into `image`, as records.h's DecodeRow does a SQLite row: a
// text converted to Kamenický and padded (cut to its length), a double narrowed to the
// nearest 6-byte Real, NULL as the blank value. Throws DatabaseError naming the table,
// the row's `_rec`, the record number and the column of a value that the format cannot
// hold (a character without a Kamenický byte, NaN, Infinity, a value beyond the Real
// range).
void DecodeRow(const Result& res, int row, int first_col, const FileSchema& file, long long rec,
               std::size_t record_no, char* image);

// The records of a file in order, from a starting place on. `db` and `file` must outlive
// the reader; while it lives the connection does nothing else (RowStream).
class RecordReader {
 public:
  struct Start {
    std::size_t record = 0;          // the number of the first record read
    std::optional<long long> after;  // when set: the `_rec` of record `record` - 1
  };
  RecordReader(Connection& db, const FileSchema& file, const Start& start);

  // Decodes the next record into `image`; false at the end. Throws DatabaseError (see
  // DecodeRow), StorageError when the server fails.
  bool Next(char* image);
  // The number of the record that Next gives next.
  std::size_t next() const { return next_; }
  // The `_rec` of the record that Next gave last.
  long long last_rec() const { return last_rec_; }

 private:
  const FileSchema& file_;
  RowStream stream_;
  std::size_t next_;
  long long last_rec_ = 0;
};

// A record of a file and its `_rec`, as an earlier read found them: a place from which
// later records are counted.
struct Place {
  std::size_t record = 0;
  long long rec = 0;
};

// Reads up to `limit` records from record `from` on into `images` (record_size bytes
// each, one after the other) by one query that leaves the connection free again, so
// that several files may take turns on one connection: the rows are counted on from
// `after` (a place before `from`) where one is known, else from the file's start.
// Returns how many were read (fewer at the end of the file); `last` is then the place
// of the last one. A row that does not decode ends the records read before it, unless
// it is the first, which throws DatabaseError as DecodeRow does.
std::size_t ReadWindow(Connection& db, const FileSchema& file, std::size_t from,
                       const std::optional<Place>& after, std::size_t limit, char* images,
                       Place& last);

// The rows of the file in the current schema.
std::size_t CountRecords(Connection& db, const FileSchema& file);

// Finds a stored value that the format cannot hold before a run changes anything: the
// server picks the rows that might not decode (a text with a letter outside ASCII, a
// number of a magnitude near the end of the Real range or beyond, NaN), and only those
// are decoded, in record order. Throws DatabaseError as DecodeRow does for the first bad
// one, with its record number; returns the count of records.
std::size_t CheckRecords(Connection& db, const FileSchema& file);

// Appends record images to a file, each batch by one binary COPY. Meant for use inside
// a transaction, whose end keeps or drops what was appended: there it locks the file
// against other writers (readers go on) until the transaction ends. `_rec` follows the
// highest one at the start: max + 1, max + 2 ... (1 on in an empty file). `db` and
// `file` must outlive the appender.
class Appender {
 public:
  Appender(Connection& db, const FileSchema& file);

  // Appends `rows` images, one after the other (record_size bytes each); `traces` holds
  // one trace per image for a traced file (empty: NULL trace). Throws DatabaseError
  // when the server refuses them (then nothing of the batch is kept, and a transaction
  // around it has failed).
  void Append(const char* images, std::size_t rows, std::span<const Trace> traces = {});
  // The `_rec` the next appended record gets.
  long long next_rec() const { return next_rec_; }

 private:
  Connection& db_;
  const FileSchema& file_;
  std::vector<std::string> columns_;
  long long next_rec_ = 1;
  std::string scratch_;
};

}  // namespace fand::host::pg

#endif  // FAND_HOST_STORAGE_POSTGRES_PG_RECORDS_H_

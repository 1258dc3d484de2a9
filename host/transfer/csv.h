// CSV as RFC 4180 has it: fields separated by commas, records by CRLF or LF, a field
// in double quotes when it holds a comma, a quote or a line end, quotes inside doubled.
// The reader and AppendCsvValue also take another separator (";" or a tab, as
// spreadsheets write; see spreadsheet.h).
// Texts are UTF-8; a leading byte order mark is skipped.
//
// The reader takes its text from a stream as it goes, so that a file of any size is
// read in constant memory; it reads a text in memory just the same.

#ifndef FAND_HOST_TRANSFER_CSV_H_
#define FAND_HOST_TRANSFER_CSV_H_

#include <cstddef>
#include <istream>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace fand::host {

// A CSV text that does not parse, or a value that does not fit; what() names the line.
class CsvError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bounds of one record of a CSV text, far above what a record of a host file can
// take (at most 2,000 fields in SQLite, a text of at most 255 characters, which is at
// most 765 bytes of UTF-8), so that a text that is no such CSV (/dev/zero, a file
// without line ends) ends an import at once and in little memory.
inline constexpr std::size_t kMaxCsvField = 64 * 1024;         // bytes of a field's value
inline constexpr std::size_t kMaxCsvRecord = 4 * 1024 * 1024;  // bytes of a record as written
inline constexpr std::size_t kMaxCsvFields = 32767;            // fields of a record

class CsvReader {
 public:
  // Reads `text`, which must outlive the reader. `separator` is the byte between
  // fields, or -1 for none: every line is then one field.
  explicit CsvReader(std::string_view text, int separator = ',');
  // Reads from `in`, which must outlive the reader.
  explicit CsvReader(std::istream& in, int separator = ',');
  // Reads from `in`, which must outlive the reader.
  explicit CsvReader(std::streambuf& in, int separator = ',');
  ~CsvReader();

  // Reads the next record into `fields`; false at the end of the text. Empty lines
  // are skipped: they hold no record. Throws CsvError, also for a record beyond the
  // bounds above (with the line on which the field or record begins).
  bool Next(std::vector<std::string>& fields);

  // Line (from 1) on which the record last read begins.
  std::size_t line() const { return record_line_; }
  // Bytes taken from the text so far.
  std::size_t consumed() const { return consumed_; }

 private:
  int Peek();  // the next byte (0..255) or -1 at the end, not taken
  int Get();   // the next byte, taken
  void SkipBom();

  std::unique_ptr<std::streambuf> own_;  // over a text in memory
  std::streambuf* in_;
  int separator_;
  std::size_t consumed_ = 0;
  std::size_t line_ = 1;
  std::size_t record_line_ = 0;
};

// A value as a message shows it: its first `max_chars` characters (then "…"), with
// line ends, tabs and other control characters escaped (\n, \r, \t, \xNN) and bytes
// that are no UTF-8 as \xNN, so that one bad value of any size gives one short line.
std::string ForMessage(std::string_view text, std::size_t max_chars = 60);
// A whole text (a program's file name, a name from the database) escaped as ForMessage
// escapes it, not cut: what reaches the terminal is never a control. Escaping twice
// changes nothing.
inline std::string ForTerminal(std::string_view text) {
  return ForMessage(text, std::string::npos);
}

// Appends one value of a record as AppendCsvRecord writes it: in double quotes, inner
// quotes doubled, when it holds the separator (a comma unless given), a quote or a
// line end.
void AppendCsvValue(std::string& out, std::string_view v, char separator = ',');
// Appends one record, the fields joined by commas and ended by LF. A record of one
// empty field is written as "" so that it is no blank line.
void AppendCsvRecord(std::string& out, const std::vector<std::string>& fields);

}  // namespace fand::host

#endif  // FAND_HOST_TRANSFER_CSV_H_

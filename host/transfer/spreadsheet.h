// The CSV dialects of spreadsheets: what import takes and export writes beside plain
// RFC 4180. A Czech spreadsheet separates fields by ";" (Excel, LibreOffice Calc) or a
// tab, writes a decimal comma ("12,1"), dates as d.m.yyyy, and Windows-1250 or UTF-8
// with a byte-order mark; it adds columns of its own (an empty one at the end, notes)
// and drops the leading zeros of codes and the dates of date cells it did not know.
//
// Dates are Reals counting days: day 1 is 1 January of year 1, in the Gregorian
// calendar throughout (739252 is 1 January 2025). The catalogue marks the fields
// that hold dates; import takes a date or a day count there, export writes a whole
// day count from 1 on as a date when asked, anything else as its number.

#ifndef FAND_HOST_TRANSFER_SPREADSHEET_H_
#define FAND_HOST_TRANSFER_SPREADSHEET_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/real.h"
#include "host/storage/schema.h"
#include "host/transfer/encoding.h"

namespace fand::host {

// A separator is ',', ';' or '\t'; kNoSeparator reads each line as one field (a
// header that names one field has nothing to recognise, and its values may hold any
// of the three).
inline constexpr int kNoSeparator = -1;

// ",", ";", "tab", "none": as messages name it.
std::string SeparatorName(int separator);
// The separator that an option value names: ",", ";", "tab" (or a tab character),
// "comma", "semicolon"; nullopt for anything else.
std::optional<int> SeparatorNamed(std::string_view name);
// The separator of a header line: the one of ",", ";" and tab that occurs most often
// outside quotes; kNoSeparator when none does. Throws CsvError when two occur equally
// often, for then the header does not tell.
int RecognizeSeparator(std::string_view header_line);

enum class DateForm { kDayCount, kDayMonthYear, kIso };
// The form that an option value names: "days", "d.m.yyyy", "yyyy-mm-dd".
std::optional<DateForm> DateFormNamed(std::string_view name);

// What import takes besides RFC 4180. Everything not given is recognised.
struct ImportDialect {
  std::optional<int> separator;       // not given: RecognizeSeparator of the header line
  std::optional<Encoding> encoding;   // not given: recognised (DecodingBuffer)
  std::optional<bool> decimal_comma;  // not given: taken unless the separator is a comma
  bool ignore_unknown = false;        // leave out columns the file has no field for
  // ";" and a decimal comma: what Spreadsheet() export writes.
  static ImportDialect Spreadsheet();
};

// What export writes. The defaults are plain RFC 4180 in UTF-8.
struct ExportDialect {
  int separator = ',';
  bool decimal_comma = false;
  DateForm dates = DateForm::kDayCount;
  Encoding encoding = Encoding::kUtf8;
  bool bom = false;   // a UTF-8 byte-order mark first
  bool crlf = false;  // CRLF line ends in place of LF
  // What a Czech spreadsheet opens directly: ";", a decimal comma, dates as d.m.yyyy,
  // UTF-8 with a byte-order mark, CRLF.
  static ExportDialect Spreadsheet();
};

// The day number of a date (day 1 is 0001-01-01); the date must be valid.
long long DayNumber(int year, int month, int day);
struct Date {
  int year, month, day;
};
// The date of a day count that is a whole number from 1 to 3652059 (9999-12-31);
// nullopt for any other value.
std::optional<Date> DateOfDays(double days);

// A Real field's value as a CSV gives it: empty is NULL (nullopt, no error). A number
// has a decimal point, or with `decimal_comma` a decimal comma as well, and then its
// digits may be grouped in threes by blanks (a space or a no-break space); a `date`
// field also takes d.m.yyyy, dd.mm.yyyy (blanks after the dots allowed) and
// yyyy-mm-dd. On failure `error` gets what is wrong, without the field's name.
// A value that reads but is out of the Real range gives `beyond_range`.
std::optional<double> ReadRealValue(std::string_view v, bool date, bool decimal_comma,
                                    std::string& error, bool& beyond_range);

// A warning for a date field's value that looks damaged: nonzero and before 1900 or
// after 2100 (a spreadsheet's own date number, 45658 for 1 January 2025, reads as a
// day count in year 126). Empty when the value looks sound.
std::string DateWarning(double days);
// A warning for a text of a key part that looks like a code whose leading zeros a
// spreadsheet dropped: only digits, and fewer than the field holds. Empty otherwise.
std::string CodeWarning(std::string_view value, int length);

// A Real as export writes it: as a date in `dates` form for a date field whose value
// is a whole day count from 1 on, else the shortest decimal that reads back, with a
// decimal comma when asked.
std::string FormatRealValue(Real x, bool date, const ExportDialect& dialect);

// Appends one record as `dialect` has it: values separated and quoted (in double
// quotes when they hold the separator, a quote or a line end), the line end, and the
// text in the dialect's encoding. False when a value has a character the encoding
// cannot hold: `bad_field` and `bad_char` then name it.
bool AppendDialectRecord(std::string& out, const std::vector<std::string>& fields,
                         const ExportDialect& dialect, std::size_t& bad_field, char32_t& bad_char);

// One column of an imported header: the field it fills, or none for a column that is
// left out (one without a name, which must hold no values, or one the file has no
// field for when those are left out).
struct ImportColumn {
  const FieldSchema* field = nullptr;
  bool unnamed = false;   // the header gives it no name (blanks only)
  bool date = false;      // the catalogue marks the field as a date
  bool key_part = false;  // the field is a part of one of the file's keys
};
// The columns of a header, matched to the fields of `file` without regard to case,
// blanks around a name dropped. Throws CsvError ("line 1: ...") for a name that is no
// UTF-8, a field named twice, no field named, and for names the file has no field
// for, all of them named, unless `ignore_unknown`; those are then added to `left_out`.
std::vector<ImportColumn> MatchHeader(const FileSchema& file, const std::vector<std::string>& names,
                                      bool ignore_unknown, std::vector<std::string>& left_out);

}  // namespace fand::host

#endif  // FAND_HOST_TRANSFER_SPREADSHEET_H_

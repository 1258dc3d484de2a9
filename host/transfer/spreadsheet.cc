/*
 * Converts between the text of spreadsheet CSV files and typed field values, in both directions. A
 * date is held as a day number with 1.1.0001 as day 1: ReadRealValue gets there through DayNumber,
 * while FormatRealValue and DateWarning come back through DateOfDays. For import,
 * RecognizeSeparator works on the header line and MatchHeader ties the header's names to the
 * fields of the schema; both throw CsvError, whereas a bad single value is reported through return
 * values and reference arguments. For export, an ExportDialect steers FormatRealValue for one
 * value and AppendDialectRecord for a whole record. Nothing is remembered between calls.
 */
#include "host/transfer/spreadsheet.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/kamenicky.h"
#include "host/storage/catalogue.h"
#include "host/transfer/csv.h"

namespace fand::host {
namespace {

constexpr long long kLastDay = 3652059;  // 9999-12-31

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Changes ASCII letters only, whatever the locale, so the bytes of a multi-byte UTF-8 character
// pass unchanged.
std::string Lower(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return out;
}

// The length of a blank that groups digits at s[i]: a space, a no-break space (U+00A0)
// or a narrow no-break space (U+202F); 0 for anything else.
std::size_t GroupBlank(std::string_view s, std::size_t i) {
  if (s[i] == ' ') return 1;
  // substr stops at the end of the text, so a blank cut short there compares unequal instead of
  // being read past the end. The index itself must lie inside the text.
  if (s.substr(i, 2) == "\xC2\xA0") return 2;
  if (s.substr(i, 3) == "\xE2\x80\xAF") return 3;
  return 0;
}

// The number without the blanks that group its integer digits in threes
// ("12 100,5" to "12100,5"); nullopt when blanks stand anywhere else.
std::optional<std::string> Ungrouped(std::string_view v) {
  std::string out;
  std::size_t i = 0;
  if (i < v.size() && v[i] == '-') out.push_back(v[i++]);
  std::size_t run = 0;  // digits since the start or the last blank
  bool grouped = false;
  for (; i < v.size() && (IsDigit(v[i]) || GroupBlank(v, i) > 0);) {
    if (std::size_t n = GroupBlank(v, i)) {
      // The first group may have one to three digits and each later one must have three: "12 100"
      // passes, "1234 567" and "1 23 456" do not. A run of 0 means a blank before any digit, or
      // two blanks in a row.
      if (run == 0 || run > 3 || (grouped && run != 3)) return std::nullopt;
      grouped = true;
      run = 0;
      i += n;
      continue;
    }
    out.push_back(v[i++]);
    ++run;
  }
  // The last group ends without a blank, so the loop has not checked it: "12 10" stops here with a
  // run of 2, and "100 " with a run of 0.
  if (grouped && run != 3) return std::nullopt;
  for (; i < v.size(); ++i) {
    if (GroupBlank(v, i) > 0) return std::nullopt;
    out.push_back(v[i]);
  }
  return out;
}

// Gives nullopt both for text that is no number and for one too large for a double; only the
// second sets `beyond_range`, which the caller must have cleared before.
std::optional<double> ReadNumber(std::string_view v, bool decimal_comma, bool& beyond_range) {
  std::string s(v);
  if (decimal_comma) {
    std::optional<std::string> plain = Ungrouped(v);
    if (!plain) return std::nullopt;
    s = std::move(*plain);
    // from_chars knows only the point, whatever the locale, so the first comma becomes one. A
    // second comma stays and stops the parse short, which refuses "1,2,3". A point without a comma
    // is left alone: "1.5" reads as 1.5 here too.
    std::size_t comma = s.find(',');
    if (comma != std::string::npos) {
      if (s.find('.') != std::string::npos) return std::nullopt;  // "1.234,5"
      s[comma] = '.';
    }
  }
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // Comes before the range check, so that a number too large with other text behind it counts as
  // no number, not as one beyond the range.
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    beyond_range = true;
    return std::nullopt;
  }
  if (ec != std::errc()) return std::nullopt;
  return d;
}

// Up to `most` digits at s[i] as a number; advances i. -1 when there is none.
int Digits(std::string_view s, std::size_t& i, int most, int& count) {
  int n = 0;
  count = 0;
  while (i < s.size() && IsDigit(s[i]) && count < most) {
    n = n * 10 + (s[i++] - '0');
    ++count;
  }
  // -1 tells "no digits" from a written 0. The callers ask for five digits at most, so the sum
  // cannot overflow an int.
  return count ? n : -1;
}

// `month` must be 1 to 12, since it indexes the table; ReadDate checks that first in the same
// condition. By the century rule 1900 has 28 days in February and 2000 has 29.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Whether a value is written as a date: two dots (d.m.yyyy), or digits, a dash,
// digits, a dash (yyyy-mm-dd). A number has at most one of either, after a digit.
bool DateShaped(std::string_view v) {
  std::size_t dots = 0;
  for (char c : v) dots += c == '.';
  if (dots >= 2) return true;
  std::size_t dash = v.find('-');
  // A dash in first place is a minus sign, and a single later one may belong to an exponent
  // ("1e-5"), so only a second dash after it makes a date.
  return dash != std::string_view::npos && dash > 0 && IsDigit(v[0]) &&
         v.find('-', dash + 1) != std::string_view::npos;
}

// A date written d.m.yyyy (blanks allowed after the dots) or yyyy-mm-dd, as its day
// number; nullopt with `error` for anything else.
std::optional<long long> ReadDate(std::string_view v, std::string& error) {
  std::size_t i = 0;
  int year = 0, month = 0, day = 0, count = 0;
  const std::string forms = "give d.m.yyyy, dd.mm.yyyy or yyyy-mm-dd";
  if (v.find('-') != std::string_view::npos) {
    year = Digits(v, i, 4, count);
    // The year needs all four digits, while month and day take one or two, so "2024-3-5" is read
    // as well. Once a part fails, `ok` keeps the later ones from being read.
    bool ok = count == 4 && i < v.size() && v[i++] == '-';
    month = ok ? Digits(v, i, 2, count) : -1;
    ok = ok && month >= 0 && i < v.size() && v[i++] == '-';
    day = ok ? Digits(v, i, 2, count) : -1;
    if (!ok || day < 0 || i != v.size()) {
      error = "is no date: " + forms;
      return std::nullopt;
    }
  } else {
    // Takes the dot and then the blanks behind it, so "1. 2. 2024" is read but "1 .2.2024" is not.
    auto dot = [&] {
      if (i >= v.size() || v[i] != '.') return false;
      ++i;
      while (i < v.size() && GroupBlank(v, i) > 0) i += GroupBlank(v, i);
      return true;
    };
    day = Digits(v, i, 2, count);
    bool ok = day >= 0 && dot();
    month = ok ? Digits(v, i, 2, count) : -1;
    ok = ok && month >= 0 && dot();
    year = ok ? Digits(v, i, 5, count) : -1;
    if (!ok || year < 0 || i != v.size()) {
      error = "is no date: " + forms;
      return std::nullopt;
    }
    // `count` still holds the number of digits in the year, the last part read. "1.2.24" therefore
    // gets a message of its own instead of being taken for the year 24.
    if (count == 2) {
      error = "has a two-digit year: give the year in four digits (d.m.yyyy)";
      return std::nullopt;
    }
    if (count != 4) {
      error = "is no date: " + forms;
      return std::nullopt;
    }
  }
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) {
    error = "is no date: there is no such day";
    return std::nullopt;
  }
  return DayNumber(year, month, day);
}

std::string DayMonthYear(const Date& d) {
  char buf[32];
  // The year is padded to four digits because ReadDate accepts no other length: the year 124 is
  // written 0124 and can be read back.
  std::snprintf(buf, sizeof buf, "%d.%d.%04d", d.day, d.month, d.year);
  return buf;
}

}  // namespace

std::string SeparatorName(int separator) {
  if (separator == '\t') return "tab";
  if (separator == kNoSeparator) return "none";
  return std::string("\"") + static_cast<char>(separator) + "\"";
}

std::optional<int> SeparatorNamed(std::string_view name) {
  std::string n = Lower(name);
  if (n == "," || n == "comma") return ',';
  if (n == ";" || n == "semicolon") return ';';
  // The last form is a backslash and the letter t, as a shell passes on \t typed without special
  // quoting.
  if (n == "tab" || n == "\t" || n == "\\t") return '\t';
  return std::nullopt;
}

int RecognizeSeparator(std::string_view header_line) {
  std::size_t comma = 0, semicolon = 0, tab = 0;
  bool quoted = false;
  for (char c : header_line) {
    // A doubled quote inside a quoted name flips the state twice and so leaves it as it was. In
    // "a,b";c;d the comma is skipped and the two semicolons decide.
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    comma += c == ',';
    semicolon += c == ';';
    tab += c == '\t';
  }
  std::size_t most = std::max({comma, semicolon, tab});
  if (most == 0) return kNoSeparator;
  if ((comma == most) + (semicolon == most) + (tab == most) > 1) {
    throw CsvError(
        "line 1: the header has as many of two separators (\",\", \";\", tab) between its "
        "names, so it does not tell which one separates the fields: give --separator");
  }
  return comma == most ? ',' : semicolon == most ? ';' : '\t';
}

std::optional<DateForm> DateFormNamed(std::string_view name) {
  std::string n = Lower(name);
  if (n == "days") return DateForm::kDayCount;
  if (n == "d.m.yyyy") return DateForm::kDayMonthYear;
  if (n == "yyyy-mm-dd") return DateForm::kIso;
  return std::nullopt;
}

ImportDialect ImportDialect::Spreadsheet() {
  ImportDialect d;
  d.separator = ';';
  d.decimal_comma = true;
  return d;
}

// `decimal_comma` and `dates` take effect in FormatRealValue, `separator` and `crlf` in
// AppendDialectRecord; neither of the two writes the byte-order mark.
ExportDialect ExportDialect::Spreadsheet() {
  ExportDialect d;
  d.separator = ';';
  d.decimal_comma = true;
  d.dates = DateForm::kDayMonthYear;
  d.bom = true;
  d.crlf = true;
  return d;
}

long long DayNumber(int year, int month, int day) {
  // Days from 1970-01-01 of the civil date (proleptic Gregorian calendar), then from
  // 0001-01-01 as day 1: 1970-01-01 is day 719163.
  long long y = month <= 2 ? year - 1 : year;
  // Years are counted from March, so that a leap day is the last day of its year, and grouped into
  // eras of 400 years, which have 146097 days each. For 0001-01-01, y is 0 and doy 306, so the
  // result is 306 - 719468 + 719163 = 1.
  long long era = (y >= 0 ? y : y - 399) / 400;
  long long yoe = y - era * 400;
  long long mp = month > 2 ? month - 3 : month + 9;
  long long doy = (153 * mp + 2) / 5 + day - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + 719163;
}

std::optional<Date> DateOfDays(double days) {
  // Written as !(days >= 1) so that NaN is refused too. The limits also keep the cast below within
  // range, and `z` positive, so that plain division rounds down.
  if (!(days >= 1) || days > kLastDay || days != std::floor(days)) return std::nullopt;
  long long z = static_cast<long long>(days) - 719163 + 719468;
  long long era = z / 146097;
  long long doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: for 146096 the sum is 146096 - 100 + 4 - 1 = 145999, which gives year 399; without it the
  // result would be 400.
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return Date{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)};
}

std::optional<double> ReadRealValue(std::string_view v, bool date, bool decimal_comma,
                                    std::string& error, bool& beyond_range) {
  // A nullopt has three meanings: an empty value (`error` untouched), a number beyond the range
  // (`beyond_range` set, `error` untouched), or a refused text (`error` says why).
  beyond_range = false;
  if (v.empty()) return std::nullopt;
  // Text shaped like a date is never tried as a number, so "31.2.2024" is told that there is no
  // such day. A plain number in a date field is taken as a day count.
  if (date && DateShaped(v)) {
    std::optional<long long> days = ReadDate(v, error);
    if (!days) return std::nullopt;
    return static_cast<double>(*days);
  }
  std::optional<double> d = ReadNumber(v, decimal_comma, beyond_range);
  if (!d && !beyond_range) {
    error = date ? "is neither a date (d.m.yyyy, dd.mm.yyyy, yyyy-mm-dd) nor a day count"
                 : "is not a decimal number";
  }
  return d;
}

std::string DateWarning(double days) {
  if (days == 0) return "";
  std::optional<Date> d = DateOfDays(std::floor(days));
  if (d && d->year >= 1900 && d->year <= 2100) return "";
  std::string shown = FormatReal(Real(days));
  std::string what = d ? "the date " + DayMonthYear(*d) : "no date";
  // For a count that is no date, only its size tells the side. The next line corrects this for
  // real dates before 1900, whose counts are above 1 as well.
  std::string side = days > 1 ? "after 2100" : "before 1900";
  if (d && d->year < 1900) side = "before 1900";
  std::string out = shown + " is " + what + " (a day count from 1.1.0001), " + side;
  // A spreadsheet's date number counts from 31 December 1899 (with a 29 February 1900
  // that never was, so that from 1 March 1900 on it is the day count less 693594).
  std::optional<Date> serial = DateOfDays(days + 693594);
  // A count of 45000 is 16.3.0124, but as a spreadsheet's number 15.3.2023, which is the likelier
  // meaning. A count with a fraction gets no such hint, as DateOfDays refuses it.
  if (days >= 61 && serial && serial->year >= 1900 && serial->year <= 2100) {
    out += "; as a spreadsheet's date number it would be " + DayMonthYear(*serial);
  }
  return out;
}

std::string CodeWarning(std::string_view value, int length) {
  // Only a value shorter than the key part and made of digits alone is suspect: "7" in a part of 3
  // suggests "007". The value itself is not changed.
  if (value.empty() || value.size() >= static_cast<std::size_t>(length)) return "";
  for (char c : value) {
    if (!IsDigit(c)) return "";
  }
  std::string padded = std::string(static_cast<std::size_t>(length) - value.size(), '0');
  padded += value;
  return "\"" + std::string(value) + "\" has " + std::to_string(value.size()) + " digit" +
         (value.size() == 1 ? "" : "s") + " in a key part of " + std::to_string(length) +
         ": has a spreadsheet dropped its leading zeros (\"" + padded + "\")?";
}

std::string FormatRealValue(Real x, bool date, const ExportDialect& dialect) {
  if (date && dialect.dates != DateForm::kDayCount) {
    // A value that is no whole day from 1.1.0001 to 31.12.9999, such as 0 or 12.5, falls through
    // and is written as a number, so nothing is lost.
    if (std::optional<Date> d = DateOfDays(x.value())) {
      if (dialect.dates == DateForm::kDayMonthYear) return DayMonthYear(*d);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d->year, d->month, d->day);
      return buf;
    }
  }
  std::string s = FormatReal(x);
  if (dialect.decimal_comma) {
    std::size_t point = s.find('.');
    if (point != std::string::npos) s[point] = ',';
  }
  return s;
}

bool AppendDialectRecord(std::string& out, const std::vector<std::string>& fields,
                         const ExportDialect& dialect, std::size_t& bad_field, char32_t& bad_char) {
  auto sep = static_cast<char>(dialect.separator);
  std::string value;
  if (fields.size() == 1 && fields[0].empty()) {
    out += "\"\"";  // a record of one empty field is no blank line
  } else {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out.push_back(sep);
      if (dialect.encoding == Encoding::kUtf8) {
        AppendCsvValue(out, fields[i], sep);
        continue;
      }
      value.clear();
      // Each value is converted before it is quoted. On failure `out` keeps the fields already
      // appended, without a line end, so the caller must not use it as a whole record.
      if (!AppendEncoded(value, fields[i], dialect.encoding, &bad_char)) {
        bad_field = i;
        return false;
      }
      AppendCsvValue(out, value, sep);  // the quote and separators are ASCII in both
    }
  }
  out += dialect.crlf ? "\r\n" : "\n";
  return true;
}

std::vector<ImportColumn> MatchHeader(const FileSchema& file, const std::vector<std::string>& names,
                                      bool ignore_unknown, std::vector<std::string>& left_out) {
  std::vector<ImportColumn> columns;
  std::vector<std::string> unknown;
  // Marks by field index the fields that are part of at least one key; the parts of a key are
  // indexes into file.fields.
  std::vector<bool> key_part(file.fields.size());
  for (const KeySchema& k : file.keys) {
    for (int p : k.parts) key_part[static_cast<std::size_t>(p)] = true;
  }
  for (const std::string& raw : names) {
    std::string_view name = raw;
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    // Each header name gets an entry, also an empty or unknown one, so that columns[i] stays in
    // step with field i of every record. The reference holds only until the next emplace_back.
    ImportColumn& c = columns.emplace_back();
    if (name.empty()) {
      c.unnamed = true;
      continue;
    }
    std::optional<std::string> kam = Utf8ToKamenicky(name);
    if (!kam) throw CsvError("line 1: a field name is not valid UTF-8");
    std::string folded = KamenickyFold(*kam);
    for (std::size_t i = 0; i < file.fields.size(); ++i) {
      const FieldSchema& f = file.fields[i];
      if (f.folded != folded) continue;
      // Points into `file`, which must therefore outlive the returned columns.
      c.field = &f;
      c.key_part = key_part[i];
      c.date = f.kind == Kind::kReal && catalogue::IsDate(file.name, f.name);
    }
    if (!c.field) {
      unknown.push_back("\"" + ForMessage(name) + "\"");
      continue;
    }
    // The bound leaves out the entry just added, which would otherwise match itself.
    for (std::size_t i = 0; i + 1 < columns.size(); ++i) {
      if (columns[i].field == c.field) {
        throw CsvError("line 1: field " + c.field->name + " is named twice");
      }
    }
  }
  if (!unknown.empty()) {
    std::string list;
    // Unknown names are gathered first so that one message can list them, ten at most: of 12 names
    // it shows 10 "and 2 more".
    for (std::size_t i = 0; i < unknown.size() && i < 10; ++i) list += (i ? ", " : "") + unknown[i];
    if (unknown.size() > 10) list += " and " + std::to_string(unknown.size() - 10) + " more";
    if (!ignore_unknown) {
      throw CsvError("line 1: file " + file.name + " has no field" +
                     (unknown.size() > 1 ? "s " : " ") + list +
                     "; --ignore-unknown leaves such columns out");
    }
    left_out.insert(left_out.end(), unknown.begin(), unknown.end());
  }
  // Still needed after the check above: a header of empty names, or of unknown ones that were
  // ignored, gets this far without a single field to fill.
  bool any = false;
  for (const ImportColumn& c : columns) any = any || c.field;
  if (!any) throw CsvError("line 1: the header names no field");
  return columns;
}

}  // namespace fand::host

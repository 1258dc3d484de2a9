// The CSV of spreadsheets: files as Excel and LibreOffice Calc save them in a Czech
// locale (byte for byte), the refusals and warnings they get, dates, and the round
// trip of export and import in each dialect.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/storage/sql.h"
#include "host/transfer/csv.h"
#include "host/transfer/encoding.h"
#include "host/transfer/spreadsheet.h"
#include "host/transfer/transfer.h"
#include "tests/support/fixture.h"

namespace fand::host {
namespace {

using fand::testing::HostDb;

// Every value of every record of `file` exactly as stored: its SQLite type and, for a
// REAL, the shortest decimal that reads back to the same double. A NULL shows as an
// empty text: for a text field the two are the same value (blanks, for a program, and
// empty in CSV), and a Real or flag is never a text, so its NULL stays apart from 0.
std::vector<std::string> StoredValues(const HostDb& db, const std::string& file) {
  // Opens its own connection to the database's path, so it sees what an import has left there
  // rather than values passed along in memory.
  Connection c(db.path(), Connection::Mode::kExisting);
  // The order by rowid makes the result comparable position by position: two databases are equal
  // here only if the same records stand in the same order.
  Statement st = c.Prepare("SELECT * FROM " + QuoteIdentifier(file) + " ORDER BY rowid");
  std::vector<std::string> out;
  while (st.Step()) {
    std::string row;
    for (int i = 0; i < st.ColumnCount(); ++i) {
      switch (st.ColumnType(i)) {
        case SQLITE_NULL:
          row += "''";
          break;
        // The R marks a number, so a Real 5 gives R5 while a text 5 gives '5' in quotes. Without a
        // precision, std::to_chars writes the shortest form that reads back to the same double, so
        // two different doubles cannot look alike here. It adds no closing zero, hence the string
        // is built from the start of the buffer and the returned end pointer.
        case SQLITE_FLOAT: {
          char buf[64];
          row += "R" + std::string(buf, std::to_chars(buf, buf + 64, st.ColumnDouble(i)).ptr);
          break;
        }
        default: {
          // A server pads a char(n) text with blanks, which the host stores without.
          std::string_view text = st.ColumnText(i);
          while (c.on_server() && text.ends_with(' ')) text.remove_suffix(1);
          row += "'" + std::string(text) + "'";
        }
      }
      // The bar closes each value, the last one too, so a value that moves to the neighbouring
      // column changes the row's text.
      row += "|";
    }
    out.push_back(row);
  }
  return out;
}

// Runs ExportCsv into memory and returns the whole text, with any byte-order mark and line ends as
// written, so that tests can compare it exactly or hand it straight to Import. An exception from
// ExportCsv passes through to the test, which the refusal of a character relies on.
std::string Export(const HostDb& db, const std::string& file, const ExportDialect& dialect) {
  std::ostringstream out;
  ExportOptions o;
  o.dialect = dialect;
  ExportCsv(db.path(), file, out, o);
  return std::move(out).str();
}

// What one import gave back: the number that ImportCsv returned, and its notes in the order they
// came.
struct Imported {
  std::size_t count = 0;
  std::vector<std::string> notes;
};

// Imports the text and gathers the notes through a callback that holds a reference to the local
// result, so the callback must not be used after this returns. When ImportCsv throws, the notes
// gathered so far are lost with the result and the caller sees only the exception. The dialect
// left at its default leaves encoding and separator to be recognised.
Imported Import(const HostDb& db, const std::string& file, const std::string& csv,
                const ImportDialect& dialect = {}) {
  Imported r;
  ImportOptions o;
  o.dialect = dialect;
  o.note = [&r](const std::string& n) { r.notes.push_back(n); };
  r.count = ImportCsv(db.path(), file, csv, o);
  return r;
}

// A function rather than a constant, so that a case can name a changed dialect inside its braces,
// where no statement can set a field.
ImportDialect IgnoringUnknown() {
  ImportDialect d;
  d.ignore_unknown = true;
  return d;
}

// Each case gives the text, the dialect, a few fields of the first record and a part of every note
// expected. Dates come back as day counts: 1.1.2025, 01.01.2025 and 2025-01-01 all give 739252. A
// case with an empty list of notes also asserts that the import said nothing.
TEST(HostSpreadsheet, ImportsTheFilesThatCzechSpreadsheetsSave) {
  struct Case {
    const char* saved_as;
    const char* file;
    std::string csv;
    ImportDialect dialect;
    std::map<std::string, std::string> first;  // fields of the first record, as exported
    std::vector<std::string> notes;            // a part of each note, in order
  } cases[] = {
      {"Excel, CSV (oddělený středníkem): Windows-1250, CRLF, d.m.yyyy",
       "BQ1121",
       "Doklad;DatumIII;CenaU;MnozMatA;FaktDod\r\n"
       "000101;1.1.2025;12100,5;-1,25;\x8Elu\x9Dou\xE8k\xFD\r\n"
       "000102;31.12.2024;0,1;3;\xC8\xEDsla\r\n",
       {},
       {{"Doklad", "000101"},
        {"DatumIII", "739252"},
        {"CenaU", "12100.5"},
        {"MnozMatA", "-1.25"},
        {"FaktDod", "Žluťoučký"}},
       {}},
      {"Excel, CSV UTF-8: a byte-order mark, CRLF, dd.mm.yyyy",
       "BQ1121",
       "\xEF\xBB\xBF"
       "Doklad;DatumIII;CenaU;FaktDod\r\n"
       "000101;01.01.2025;12100,50;Žluťoučký\r\n",
       {},
       {{"Doklad", "000101"},
        {"DatumIII", "739252"},
        {"CenaU", "12100.5"},
        {"FaktDod", "Žluťoučký"}},
       {}},
      {"Calc, Text CSV: UTF-8 without a mark, LF, thousands as shown (no-break space)",
       "BQ1121",
       "Doklad;DatumIII;CenaU\n000101;2025-01-01;12\xC2\xA0"
       "100,50\n",
       {},
       {{"Doklad", "000101"}, {"DatumIII", "739252"}, {"CenaU", "12100.5"}},
       {}},
      {"Calc, tab-separated, all text cells quoted, blanks after the date's dots",
       "BQ1121",
       "\"Doklad\"\t\"DatumIII\"\t\"CenaU\"\t\"FaktDod\"\n"
       "\"000101\"\t1. 1. 2025\t12100,5\t\"a \"\"b\"\"; c\"\n",
       {},
       {{"Doklad", "000101"},
        {"DatumIII", "739252"},
        {"CenaU", "12100.5"},
        {"FaktDod", "a \"b\"; c"}},
       {}},
      {"Excel, Windows-1250, thousands with its no-break space 0xA0",
       "BQ1121",
       "Doklad;CenaU\r\n000101;12\xA0"
       "100,50\r\n",
       {},
       {{"CenaU", "12100.5"}},
       {}},
      {"a trailing column without a name, and one between",
       "BQ1121",
       "Doklad;;CenaU;\r\n000101;;5;\r\n000102;;6;\r\n",
       {},
       {{"Doklad", "000101"}, {"CenaU", "5"}},
       {}},
      {"a column of notes, left out on request",
       "BQ1121",
       "Doklad;Nazev;CenaU;Poznámka\r\n000101;Nákup;5;x\r\n",
       IgnoringUnknown(),
       {{"Doklad", "000101"}, {"CenaU", "5"}},
       {"line 1: left out, for file BQ1121 has no such fields: \"Nazev\", \"Poznámka\""}},
      {"codes whose leading zeros the spreadsheet dropped: imported, with warnings",
       "BS1202P",
       "DP;MatSkup;VykonOd;SuAuSvz\r\n101;1;0;321000\r\n101;01;0000;321000\r\n",
       {},
       {{"DP", "101"}, {"MatSkup", "1"}, {"VykonOd", "0"}},
       {"line 2: warning: field MatSkup: \"1\" has 1 digit in a key part of 2",
        "line 2: warning: field VykonOd: \"0\" has 1 digit in a key part of 4: has a spreadsheet "
        "dropped its leading zeros (\"0000\")?"}},
      {"a spreadsheet's date number in a date field: imported, with a warning",
       "BQ1121",
       "Doklad;DatumIII\r\n000101;45658\r\n000102;1.1.1850\r\n000103;1.1.2101\r\n",
       {},
       {{"Doklad", "000101"}, {"DatumIII", "45658"}},
       {"line 2: warning: field DatumIII: 45658 is the date 3.1.0126 (a day count from 1.1.0001), "
        "before 1900; as a spreadsheet's date number it would be 1.1.2025",
        "line 3: warning: field DatumIII: 675334 is the date 1.1.1850",
        "line 4: warning: field DatumIII: 767010 is the date 1.1.2101 (a day count from 1.1.0001), "
        "after 2100"}},
      {"plain RFC 4180 as before: commas, decimal points, day counts",
       "BQ1121",
       "Doklad,DatumIII,CenaU\n000101,739252,12100.5\n",
       {},
       {{"Doklad", "000101"}, {"DatumIII", "739252"}, {"CenaU", "12100.5"}},
       {}},
      {"one column: nothing separates, a decimal comma is taken",
       "BS1203",
       "ProcRozvrNP\r\n12,5\r\n",
       {},
       {{"ProcRozvrNP", "12.5"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved_as);
    // A new database for each case, since most cases import into the same file with the same
    // Doklad; otherwise rows[0] below would be a record of an earlier case.
    HostDb db;
    Imported r;
    // The result is declared outside because the macro runs its statement in a scope of its own. A
    // failing ASSERT leaves the whole test, so the cases after it are not tried.
    ASSERT_NO_THROW(r = Import(db, c.file, c.csv, c.dialect));
    auto rows = db.Rows(c.file);
    // Guards rows[0] in the loop below.
    ASSERT_FALSE(rows.empty());
    for (const auto& [field, value] : c.first) EXPECT_EQ(rows[0][field], value) << field;
    // The counts must agree before the notes are compared by index, and an unexpected extra note
    // fails here with all the notes printed.
    ASSERT_EQ(r.notes.size(), c.notes.size()) << ::testing::PrintToString(r.notes);
    for (std::size_t i = 0; i < c.notes.size(); ++i) {
      // Looks for a part only, so a case may leave out the end of a long note, as the one for
      // 1.1.1850 does.
      EXPECT_NE(r.notes[i].find(c.notes[i]), std::string::npos) << r.notes[i];
    }
  }
}

// Each text must be refused with a CsvError whose message holds all the parts listed. The parts
// tell apart an encoding that was recognised from one that was given, so the two dialects set up
// first differ from the default only in naming the encoding.
TEST(HostSpreadsheet, RefusalsNameTheValueAndHowTheFileWasRead) {
  ImportDialect utf8;
  utf8.encoding = Encoding::kUtf8;
  ImportDialect cp1250;
  cp1250.encoding = Encoding::kWindows1250;
  struct Case {
    const char* file;
    std::string csv;
    ImportDialect dialect;
    std::vector<std::string> parts;  // of the message
  } cases[] = {
      {"BQ1121",
       "Doklad;Nazev;CenaU;Poznámka\r\n000101;Nákup;5;x\r\n",
       {},
       {"line 1: file BQ1121 has no fields \"Nazev\", \"Poznámka\"; --ignore-unknown",
        "(read as UTF-8, recognised; separator \";\", recognised)"}},
      {"BQ1121",
       "Doklad;FaktDod;CenaU\r\n000101;\xC8\xEDsla;12x\r\n",
       {},
       {"line 2: field CenaU: \"12x\" is not a decimal number",
        "(read as Windows-1250, recognised; separator \";\", recognised)"}},
      {"BQ1121",
       "Doklad;FaktDod\r\n000101;\x81\r\n",
       cp1250,
       {"line 2: field FaktDod: holds a byte that Windows-1250 does not define",
        "(read as Windows-1250, given;"}},
      {"BQ1121",
       "Doklad;FaktDod\r\n000101;\xC8\xEDsla\r\n",
       utf8,
       {"line 2: field FaktDod: not valid UTF-8", "(read as UTF-8, given;"}},
      {"BQ1121",
       "\xEF\xBB\xBF"
       "Doklad;CenaU\r\n1;2\r\n",
       cp1250,
       {"line 1: the file begins with a UTF-8 byte-order mark, but Windows-1250 was given"}},
      {"BQ1121",
       "Doklad,CenaU\n000101,\"12,5\"\n",
       {},
       {"line 2: field CenaU: \"12,5\" is not a decimal number", "separator \",\", recognised"}},
      {"BQ1121", "Doklad;CenaU\r\n000101;1.234,5\r\n", {}, {"\"1.234,5\" is not a decimal"}},
      {"BQ1121", "Doklad;CenaU\r\n000101;12 10,5\r\n", {}, {"\"12 10,5\" is not a decimal"}},
      {"BQ1121",
       "Doklad;CenaU;\r\n000101;5;x\r\n",
       {},
       {"line 2: column 3 has no name in the header, but holds \"x\""}},
      {"BQ1121",
       "Doklad;DatumIII\r\n000101;1.1.25\r\n",
       {},
       {"line 2: field DatumIII: \"1.1.25\" has a two-digit year"}},
      {"BQ1121",
       "Doklad;DatumIII\r\n000101;29.2.2025\r\n",
       {},
       {"\"29.2.2025\" is no date: there is no such day"}},
      {"BQ1121",
       "Doklad;DatumIII\r\n000101;1.1.2025 0:00\r\n",
       {},
       {"\"1.1.2025 0:00\" is no date: give d.m.yyyy, dd.mm.yyyy or yyyy-mm-dd"}},
      {"BQ1121", "Doklad;DatumIII\r\n000101;2025-13-01\r\n", {}, {"\"2025-13-01\" is no date"}},
      {"BQ1121",
       "Doklad;DatumIII\r\n000101;leden\r\n",
       {},
       {"\"leden\" is neither a date (d.m.yyyy, dd.mm.yyyy, yyyy-mm-dd) nor a day count"}},
      {"BQ1121", "Doklad;CenaU,MnozMatA\r\n1;2,3\r\n", {}, {"line 1:", "give --separator"}},
      {"BQ1121",
       std::string("\xFF\xFE"
                   "D\0o\0k\0l\0a\0d\0\r\0\n\0",
                   16),
       {},
       {"line 1: the file is UTF-16"}},
  };
  for (const Case& c : cases) {
    // These cases have no names, so the text itself identifies the one that failed.
    SCOPED_TRACE(c.csv);
    HostDb db;
    // Only a CsvError counts as a refusal. An exception of another type is not caught here and
    // fails the test, while an import that goes through reaches the ADD_FAILURE.
    try {
      Import(db, c.file, c.csv, c.dialect);
      ADD_FAILURE() << "imported";
    } catch (const CsvError& e) {
      // Each part is searched from the start of the message, so their order in the list is not
      // checked.
      for (const std::string& part : c.parts) {
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
      }
    }
    // A refusal must leave nothing behind: the database was new for this case, so a single record
    // here would mean that part of a refused text was stored.
    EXPECT_EQ(db.Count(c.file), 0u);
  }
}

// Reads all of `raw` through a DecodingBuffer, byte by byte, putting each byte back
// and taking it again, as the CSV reader may after a CR.
std::string Decoded(const std::string& raw, std::optional<Encoding> given, Encoding& read_as) {
  std::stringbuf source(raw);
  DecodingBuffer text(source, given);
  std::string out;
  // Each turn takes a byte, looks at the one after it, steps back and takes the same byte again.
  // The look ahead matters at the last byte of a block: it makes the buffer fetch the next block,
  // and the byte before it must still be there for sungetc.
  while (text.sgetc() != std::char_traits<char>::eof()) {
    char c = static_cast<char>(text.sbumpc());
    text.sgetc();  // may fill the next block
    // The stream buffer returns a byte as a non-negative int, so a char of 0x80 or above must go
    // through unsigned char; as a signed char, 0xE8 would compare as -24.
    EXPECT_EQ(text.sungetc(), static_cast<unsigned char>(c)) << "at " << out.size();
    out.push_back(static_cast<char>(text.sbumpc()));
  }
  // Asked only after the whole text is read, because the first byte beyond ASCII, which decides
  // between the encodings, may come as late as the second block.
  read_as = text.encoding();
  return out;
}

TEST(HostSpreadsheet, DecodingRecognisesTheEncodingAcrossBlocksAndKeepsAByteToPutBack) {
  // The decoding buffer reads its source in blocks of 64 KiB: the first letter beyond
  // ASCII far into the text, and a UTF-8 letter cut by the end of a block.
  const std::string ascii(65535, 'a');
  // The 65535 letters put the next byte at offset 65535, the last of the first 64 KiB block. In
  // the first case that is the CR, with 0xE8 opening the second block; in the second case it is
  // 0xC4, cut off from its 0x8D. In the third, the two bytes of č settle on UTF-8 first, so the
  // stray 0xE8 at offset 65537 comes through as it is instead of turning the text into
  // Windows-1250.
  struct Case {
    const char* name;
    std::string raw;
    std::optional<Encoding> given;
    std::string text;
    Encoding read_as;
  } cases[] = {
      {"Windows-1250 after a block of ASCII", ascii + "\r\xE8\r\n\x9A", std::nullopt,
       ascii + "\rč\r\nš", Encoding::kWindows1250},
      {"UTF-8 cut by the end of the block", ascii + "\xC4\x8D\r", std::nullopt, ascii + "č\r",
       Encoding::kUtf8},
      {"UTF-8 with a stray byte later on", "č" + ascii + "\xE8", std::nullopt, "č" + ascii + "\xE8",
       Encoding::kUtf8},
      {"given Windows-1250 that is valid UTF-8 too", "\xC4\x8D", Encoding::kWindows1250, "Ä\u0164",
       Encoding::kWindows1250},
      {"ASCII only", "a;b\r\n", std::nullopt, "a;b\r\n", Encoding::kUtf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Encoding read_as{};
    EXPECT_EQ(Decoded(c.raw, c.given, read_as), c.text);
    EXPECT_EQ(read_as, c.read_as);
  }
}

TEST(HostSpreadsheet, DatesAndDayCountsAgree) {
  // Fixed points that pin the count itself, since the loop below only shows that the two functions
  // agree with each other. From 1.1.1970 to 1.1.2025 there are 55 years with 14 leap days: 55 *
  // 365 + 14 = 20089, and 719163 + 20089 = 739252.
  EXPECT_EQ(DayNumber(1, 1, 1), 1);
  EXPECT_EQ(DayNumber(2025, 1, 1), 739252);
  EXPECT_EQ(DayNumber(1970, 1, 1), 719163);
  EXPECT_EQ(DayNumber(9999, 12, 31), 3652059);
  // Every day of the range back to its date and forth again, each one day after the
  // one before: no day is skipped or counted twice.
  Date prev{1, 1, 1};
  // Starts at 2 because day 1 is already in prev. The checks are ASSERTs so that one wrong day
  // stops the loop instead of reporting every later day of some 3.6 million.
  for (long long day = 2; day <= 3652059; ++day) {
    std::optional<Date> d = DateOfDays(static_cast<double>(day));
    ASSERT_TRUE(d) << day;
    ASSERT_EQ(DayNumber(d->year, d->month, d->day), day);
    bool next_day = d->year == prev.year && d->month == prev.month && d->day == prev.day + 1;
    bool next_month = d->year == prev.year && d->month == prev.month + 1 && d->day == 1;
    bool next_year = d->year == prev.year + 1 && d->month == 1 && d->day == 1;
    // One of three steps must fit: 27.2. to 28.2. by the day, 28.2. to 1.3. by the month, 31.12.
    // to 1.1. by the year.
    ASSERT_TRUE(next_day || next_month || next_year) << day;
    prev = *d;
  }
  // Zero and below, a day with a fraction, and the day after 31.12.9999 have no date. The export
  // test sees the same limits: such values are written as numbers.
  for (double not_a_day : {0.0, -1.0, 739252.5, 3652060.0}) EXPECT_FALSE(DateOfDays(not_a_day));
  // The leap day goes through both directions by name as well.
  EXPECT_EQ(DateOfDays(DayNumber(2024, 2, 29))->day, 29);
}

// The values of every kind, imported from plain CSV so that they are stored as an
// import stores them.
void AddEveryKindOfValue(HostDb& db) {
  // The columns are found by their names, so their order here need not be that of the table. The
  // first records mix quotes, separators, blanks and very small and large numbers; the later ones
  // hold the edges of the day count: -1, 1, 3652059 and 3652060. The export test addresses these
  // nine records by position, so a record added or moved here changes its line numbers and the row
  // number in its error message.
  ImportCsv(db.path(), "BQ1121",
            "SklPolA,Doklad,FaktDod,Zakazka,DatumIII,CenaU,MnozMatA,CenaJed\n"
            "Žluťoučký kůň,\"a\"\"b\",\"x;y,z\",\" lead\",739252,12100.5,-1.25,0.1\n"
            "ĎŤŇ ěščřžýáíéúů,000101,\"\"\"\",;,739252.5,2.9387358770557188e-39,-1.7e38,1e15\n"
            "«§°», ,, ,0,-2.9387358770557188e-39,1.701411834603e38,123456789.0123\n"
            "0012,,,,-1,0,1e-7,-0.5\n"
            ",,,,1,,,\n"
            ",,,,3652059,,,\n"
            ",,,,3652060,,,\n"
            ",,,,693596,,,\n"
            ",,,,,,,\n");
  // Fields of 1, 0 and empty stand side by side to check that an empty one does not turn into 0 on
  // the way; the last record is empty throughout.
  ImportCsv(db.path(), "BS1206",
            "DP,PočStav,RucPrev,VlVyr,ProcRozvrNP,Příj_výdej\n"
            "001,1,0,,12.5,Č\n"
            "002,0,1,1,-0.001,\n"
            ",,,,,\n");
  // A whole day beside one with a fraction, and a minus zero.
  ImportCsv(db.path(), "BC00S06W", "Doklad,DatSplat,Datum,KcsMD\n1,739252,739253.25,-0\n");
}

// For each pair of dialects, three files go from the original through CSV into an empty database.
// An empty import dialect means that everything about the text must be recognised from the text
// itself.
TEST(HostSpreadsheet, ExportForASpreadsheetImportsBackToTheSameRecordsInEveryDialect) {
  HostDb original;
  AddEveryKindOfValue(original);
  ExportDialect tab;
  tab.separator = '\t';
  tab.dates = DateForm::kIso;
  tab.decimal_comma = true;
  ExportDialect comma;
  comma.decimal_comma = true;
  ExportDialect cp1250 = ExportDialect::Spreadsheet();
  cp1250.encoding = Encoding::kWindows1250;
  // Turned off because the preset writes a UTF-8 mark, and an import refuses a text that begins
  // with one when Windows-1250 is given.
  cp1250.bom = false;
  ExportDialect semicolon_points;
  semicolon_points.separator = ';';
  semicolon_points.bom = true;
  semicolon_points.crlf = true;
  // With a comma as separator the decimal comma is not guessed: the refusals above include "12,5"
  // in such a file. So this pair has to name it on the import side, where the tab and semicolon
  // pairs do not.
  ImportDialect decimal_comma;
  decimal_comma.decimal_comma = true;
  struct Case {
    const char* name;
    ExportDialect out;
    ImportDialect in;
  } cases[] = {
      {"--spreadsheet both ways", ExportDialect::Spreadsheet(), ImportDialect::Spreadsheet()},
      {"--spreadsheet, Windows-1250, recognised", cp1250, ImportDialect::Spreadsheet()},
      {"tab, yyyy-mm-dd, decimal comma, recognised", tab, {}},
      {"comma and decimal comma", comma, decimal_comma},
      {"semicolon, decimal point, a mark, CRLF, recognised", semicolon_points, {}},
      {"plain", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One empty copy per dialect, shared by the three files, so no record of another dialect can
    // hide a loss.
    HostDb copy;
    for (const char* file : {"BQ1121", "BS1206", "BC00S06W"}) {
      std::string csv = Export(original, file, c.out);
      ASSERT_NO_THROW(Import(copy, file, csv, c.in)) << csv;
      // Compares types and exact numbers in storage, which the text alone would not show.
      EXPECT_EQ(StoredValues(copy, file), StoredValues(original, file)) << csv;
      // Exporting the copy must give the very same text, so nothing drifts when a file goes back
      // and forth repeatedly.
      EXPECT_EQ(Export(copy, file, c.out), csv);
    }
  }
}

TEST(HostSpreadsheet, ExportForASpreadsheetWritesWhatACzechSpreadsheetOpens) {
  HostDb db;
  AddEveryKindOfValue(db);
  std::string csv = Export(db, "BQ1121", ExportDialect::Spreadsheet());
  ASSERT_TRUE(csv.starts_with("\xEF\xBB\xBFSklPolA;SklPolB;ZavStrA;")) << csv;
  std::vector<std::string> lines;
  // Splits at CRLF and skips both bytes. Text after the last CRLF would not become a line, which
  // the sum of lengths below notices. The values contain no line breaks, so a line is a record.
  for (std::size_t at = 0, end; (end = csv.find("\r\n", at)) != std::string::npos; at = end + 2) {
    lines.push_back(csv.substr(at, end - at));
  }
  // The header and nine records; it also guards the fixed indexes below.
  ASSERT_EQ(lines.size(), 10u) << csv;
  // Every line plus its two end bytes must add up to the whole text, so the last record ends in
  // CRLF too and nothing follows it.
  EXPECT_EQ(csv.size(), [&] {
    std::size_t n = 0;
    for (const std::string& l : lines) n += l.size() + 2;
    return n;
  }()) << "no LF without CR";
  // SklPolA, SklPolB, ZavStrA, ZavStrB, Doklad, DatumIII, DP, FaktDod, CenaU, Zakazka, ...
  EXPECT_TRUE(lines[1].starts_with(
      "Žluťoučký kůň;;;;\"a\"\"b\";1.1.2025;;\"x;y,z\";12100,5; lead;;;;;-1,25;;0,1;"))
      << lines[1];
  // The day with a fraction stays a number, with a decimal comma, and a text of one quote becomes
  // four. The price went in as 2.9387358770557188e-39 and is written as 2,9e-39; the round trip
  // above takes the same record through this dialect, so the short form has to read back to the
  // same stored value.
  EXPECT_TRUE(lines[2].starts_with("ĎŤŇ ěščřžýáíéúů;;;;000101;739252,5;;\"\"\"\";2,9e-39;"))
      << lines[2];
  // A Zakazka that is just the separator must be quoted, or it would add a column.
  EXPECT_NE(lines[2].find("e-39;\";\";"), std::string::npos) << lines[2];
  // Not a whole day count from 1 on: its number; day 1 and the last day as dates.
  EXPECT_NE(lines[3].find(";;;;;0;;"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find(";;;;-1;;"), std::string::npos) << lines[4];
  EXPECT_NE(lines[5].find(";1.1.0001;"), std::string::npos) << lines[5];
  EXPECT_NE(lines[6].find(";31.12.9999;"), std::string::npos) << lines[6];
  // One day past 31.12.9999, so no date again.
  EXPECT_NE(lines[7].find(";3652060;"), std::string::npos) << lines[7];
  EXPECT_NE(lines[8].find(";1.1.1900;"), std::string::npos) << lines[8];

  // A character that Windows-1250 cannot hold is refused with where it is.
  db.Insert("BQ1121", "\"Doklad\", \"FaktDod\"", "'x', 'xα≥'");
  // Nine records were there before, so the new one is row 10 counted from 1 and record 9 counted
  // from 0. Of its two characters without a Windows-1250 byte, the message names the first.
  ExportDialect cp1250 = ExportDialect::Spreadsheet();
  cp1250.encoding = Encoding::kWindows1250;
  try {
    Export(db, "BQ1121", cp1250);
    ADD_FAILURE() << "exported";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "table BQ1121, row 10 (record 9), column FaktDod: character U+03B1 has no "
                  "Windows-1250 byte"),
              std::string::npos)
        << e.what();
  }
}

// fandhost import and export with the options, as a user runs them.
struct Result {
  // The exit code of the command, or -1 when it did not end by exiting, for instance by a signal.
  int exit_code;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  // Binary, so that CR and LF reach the tests as written. A file that cannot be opened reads as an
  // empty text.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `args` are shell words run in the fixture's directory; the word host.db is its database.
Result Fandhost(const HostDb& db, std::string args) {
  const std::string& dir = db.dir();
  // Replaces only the first host.db, whose length is the 7. The quotes keep a path with blanks, or
  // a server's connection string, one word for the shell.
  if (std::size_t at = args.find("host.db"); at != std::string::npos) {
    args.replace(at, 7, "'" + db.path() + "'");
  }
  // Runs in the fixture's directory, so a message names in.csv just as the argument did. Standard
  // input is empty, so a command that reads it gets the end at once instead of waiting.
  // FAND_BIN_DIR has to be a string literal, for it is joined to its neighbours at compile time.
  std::string cmd =
      "cd '" + dir + "' && " FAND_BIN_DIR "/fandhost " + args + " > out.txt 2> err.txt < /dev/null";
  int status = std::system(cmd.c_str());
  // Both outputs are read before they are removed, and removed so that a later call cannot pick up
  // this run's text.
  Result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(dir + "/out.txt"),
           Slurp(dir + "/err.txt")};
  std::remove((dir + "/out.txt").c_str());
  std::remove((dir + "/err.txt").c_str());
  return r;
}

TEST(HostSpreadsheet, CommandsTakeTheDialectOptionsAndShowWarningsWithTheFile) {
  HostDb db;
  const std::string& dir = db.dir();
  // The temporary stream is destroyed at the end of the statement, which writes and closes the
  // file before the command opens it.
  std::ofstream(dir + "/in.csv", std::ios::binary)
      << "Doklad;DatumIII;CenaU;Nazev\r\n000101;45658;12,5;nakup\r\n";
  // Without --ignore-unknown the column Nazev stops the import. Exit code 1 stands for a refused
  // file, as against 2 for wrong options further down.
  Result r = Fandhost(db, "import host.db BQ1121 in.csv");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("in.csv, line 1: file BQ1121 has no field \"Nazev\""), std::string::npos)
      << r.err;
  r = Fandhost(db, "import --ignore-unknown --spreadsheet host.db BQ1121 in.csv");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The notes go to standard error even though the import succeeds. As a spreadsheet's number
  // 45658 is 1.1.2025, but counted from 1.1.0001 it falls in the year 126; the value is stored
  // unchanged, as the export below shows.
  EXPECT_EQ(r.err,
            "fandhost: in.csv, line 1: left out, for file BQ1121 has no such field: \"Nazev\"\n"
            "fandhost: in.csv, line 2: warning: field DatumIII: 45658 is the date 3.1.0126 (a day "
            "count from 1.1.0001), before 1900; as a spreadsheet's date number it would be "
            "1.1.2025\n");
  // The single options change parts of what --spreadsheet sets: the dates, the line ends and the
  // mark differ, while the semicolon and the decimal comma remain.
  r = Fandhost(db, "export --spreadsheet --dates yyyy-mm-dd --lf --no-bom host.db BQ1121");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("SklPolA;")) << r.out;
  EXPECT_NE(r.out.find("\n;;;;000101;0126-01-03;;;12,5;"), std::string::npos) << r.out;
  // An unknown value for each kind of option, then two combinations that contradict each other.
  for (const char* bad :
       {"import --separator x host.db BQ1121 in.csv",
        "import --encoding latin2 host.db BQ1121 in.csv",
        "export --dates mm/dd/yyyy host.db BQ1121", "export --decimal dot host.db BQ1121",
        "export --bom --no-bom host.db BQ1121",
        "export --bom --encoding windows-1250 host.db BQ1121"}) {
    SCOPED_TRACE(bad);
    r = Fandhost(db, bad);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  // Just the one record of the successful import: neither the refused file nor the rejected
  // commands stored anything.
  EXPECT_EQ(db.Count("BQ1121"), 1u);
}

}  // namespace
}  // namespace fand::host

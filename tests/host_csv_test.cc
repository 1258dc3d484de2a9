// CSV import and export of host files: the round trip, the forms that RFC 4180
// allows, and bad rows that refuse the whole import with their line number.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/real.h"
#include "host/storage/sql.h"
#include "host/transfer/csv.h"
#include "host/transfer/files.h"
#include "host/transfer/transfer.h"
#include "tests/support/fixture.h"

namespace fand::host {
namespace {

using fand::testing::HostDb;
using fand::testing::OnServer;

TEST(HostCsv, RoundTripKeepsCzechLettersQuotesAndEmptyValues) {
  HostDb db;
  const std::string bs1206 =
      "DP,Příj_výdej,PočStav,AutPřev,RucPrev,PřevDP,Nákup,DoúčtCeny,Prodej,OBJ,VlVyr,"
      "ProcRozvrNP,KD\n"
      "310,P,1,Š,0,ŘÍÁ,3,,N,J,1,12.5,Z\n"
      "č,,,,,,,,,,,-0.25,\n"
      ",,,,,,,,,,,731000.75,\n";
  const std::string kodchyba =
      "Hlaseni,Poradi\n"
      "\"Účet 131000, «ř» \"\"není\"\"\",17\n"
      "\"dva, \"\"řádky\"\"\",\n"
      "ďťňĎŤŇ ěščřžýáíéúů ĚŠČŘŽÝÁÍÉÚŮ äöüÄÖÜ ôĺľŕÔĹĽŔ §°,1e-3\n";
  EXPECT_EQ(ImportCsv(db.path(), "BS1206", bs1206), 3u);
  EXPECT_EQ(ImportCsv(db.path(), "KodChyba", kodchyba), 3u);
  EXPECT_EQ(ExportCsv(db.path(), "BS1206"), bs1206);
  EXPECT_EQ(ExportCsv(db.path(), "KodChyba"),
            "Hlaseni,Poradi\n"
            "\"Účet 131000, «ř» \"\"není\"\"\",17\n"
            "\"dva, \"\"řádky\"\"\",\n"
            "ďťňĎŤŇ ěščřžýáíéúů ĚŠČŘŽÝÁÍÉÚŮ äöüÄÖÜ ôĺľŕÔĹĽŔ §°," +
                FormatReal(Real(1e-3)) + "\n");
}

TEST(HostCsv, ReadsBomCrlfAnyHeaderOrderAndCaseAndAppendsAfterExistingRecords) {
  HostDb db;
  db.Add("BS1203", {{"ZavStrSkl", "00001"}});
  EXPECT_EQ(
      ImportCsv(db.path(), "BS1203",
                "\xEF\xBB\xBFSUAU,zavstrskl,procrozvrnp\r\n131000,00100,\r\n\"1\",\"2\",\"3\"\r\n"),
      2u);
  auto rows = db.Rows("BS1203");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["ZavStrSkl"], "00001");
  EXPECT_EQ(rows[1]["ZavStrSkl"], "00100");
  EXPECT_EQ(rows[1]["SuAu"], "131000");
  EXPECT_EQ(rows[1]["ProcRozvrNP"], "");
  EXPECT_EQ(rows[2]["ProcRozvrNP"], "3");
  EXPECT_EQ(rows[2]["VykonB"], "");  // not in the header: NULL
  Connection c(db.path(), Connection::Mode::kExisting);
  Statement st = c.Prepare(
      "SELECT count(*) FROM \"BS1203\" WHERE \"VykonB\" IS NULL AND \"ProcRozvrNP\" IS NULL");
  st.Step();
  EXPECT_EQ(st.ColumnInt(0), 2);
}

TEST(HostCsv, BadRowRefusesTheWholeImportWithItsLineNumber) {
  // A huge value with line ends in it: the message shows its start, escaped.
  std::string huge = "\"" + std::string(1 << 20, 'x') + "\n\x1b[2J\",1";
  std::string huge_real = "ab,\"1\n" + std::string(1 << 20, '9') + "\"";
  // Beyond the bounds of a record: refused as soon as they are passed, in little memory.
  std::string many_lines = "\"" + std::string(40000, 'x');
  for (int i = 0; i < 40000; ++i) many_lines += "\n";
  many_lines += "\",1";
  std::string many_fields;
  for (int i = 0; i < 40000; ++i) many_fields += "a,";
  std::string long_record;
  for (int i = 0; i < 80; ++i) long_record += std::string(60000, 'r') + ",";
  struct Case {
    std::string bad_row;
    const char* message;  // a part of the error besides the line number
  } cases[] = {
      {"12,1,0", "3 fields where the header has 2"},
      {"1234567,", "longer than 6"},
      {"€,", "U+20AC"},
      {"ab,x1", "not a decimal number"},
      {"ab,\"1,5\"", "not a decimal number"},
      {"ab,1e999", "1e999 is beyond the Real range"},
      {"ab,-1e400", "-1e400 is beyond the Real range"},
      {huge, "\"xxxxxxxxxx"},
      {"\"a\nb\x1b[2Jcdefg\",1", "\"a\\nb\\x1B[2Jcdefg\" is longer than 6"},
      {huge_real, "\"1\\n999"},
      {std::string(kMaxCsvField + 1, 'a') + ",1", "a field longer than 65536 bytes (\"aaaa"},
      {many_lines, "a field longer than 65536 bytes (\"xxxx"},
      {many_fields, "a record of more than 32767 fields"},
      {long_record, "a record longer than 4194304 bytes"},
      {"ab,inf", "Real range"},
      {"ab\"c,1", "quote"},
      {"\"ab\"c,1", "closing quote"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad_row);
    HostDb db;
    db.Add("BS1203", {{"SuAu", "100000"}});
    // An empty line counts, so the bad row is on line 5. (No record spans lines: a text
    // holds no line end.)
    std::string csv =
        std::string("SuAu,ProcRozvrNP\n111111,1\n\n222222,2\n") + c.bad_row + "\n333333,3\n";
    try {
      ImportCsv(db.path(), "BS1203", csv);
      ADD_FAILURE() << "imported";
    } catch (const CsvError& e) {
      EXPECT_NE(std::string(e.what()).find("line 5"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      std::string_view what = e.what();
      EXPECT_LT(what.size(), 300u) << what.substr(0, 300);
      EXPECT_EQ(what.find_first_of("\n\r\x1b"), std::string_view::npos) << what.substr(0, 300);
    }
    EXPECT_EQ(db.Count("BS1203"), 1u);
  }
}

TEST(HostCsv, AControlCharacterInATextIsRefusedByTheImportAndByTheExport) {
  struct Case {
    std::string value;  // as written in the CSV
    const char* message;
  } cases[] = {
      {"a\tb", "\"a\\tb\" holds the control character U+0009"},
      {"\"a\x1b[2Jb\"", "\"a\\x1B[2Jb\" holds the control character U+001B"},
      {std::string("a\0b", 3), "\"a\\x00b\" holds the control character U+0000"},
      {"\"two\nlines\"", "\"two\\nlines\" holds the control character U+000A"},
      {"a\rb", "U+000D"},
      {"a\x7f", "U+007F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    HostDb db;
    try {
      ImportCsv(db.path(), "KodChyba", "Poradi,Hlaseni\n1,fine\n2," + c.value + "\n");
      ADD_FAILURE() << "imported";
    } catch (const CsvError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find("line 3: field Hlaseni: "), std::string::npos) << what;
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
    }
    EXPECT_EQ(db.Count("KodChyba"), 0u);
  }
  // Stored by another tool: the export refuses it, naming where it is.
  HostDb db;
  db.Exec(OnServer()
              ? "INSERT INTO \"KodChyba\" (\"Hlaseni\", _rec) VALUES ('fine', 1), "
                "('a' || chr(27) || '[2J', 2)"
              : "INSERT INTO KodChyba (Hlaseni) VALUES ('fine'), ('a' || char(27) || '[2J')");
  try {
    ExportCsv(db.path(), "KodChyba");
    ADD_FAILURE() << "exported";
  } catch (const DatabaseError& e) {
    std::string what = e.what();
    for (const char* part :
         {"table KodChyba, row 2 (record 1), column Hlaseni", "\"a\\x1B[2J\"", "U+001B"}) {
      EXPECT_NE(what.find(part), std::string::npos) << what;
    }
  }
}

TEST(HostCsv, ExportGivesWhatImportTakesBackWhateverAnotherToolStored) {
  HostDb db;
  // Written by another SQLite tool: a text longer than its field, Reals near the top
  // of the range and one that is no 6-byte value. (A server refuses the long text.)
  db.Exec(OnServer() ? "INSERT INTO \"BS1203\" (\"SuAu\", \"ProcRozvrNP\", _rec) VALUES "
                       "('123456', 1.6e38, 1), ('ab', 1.7e38, 2), ('x', -1.5e38, 3), "
                       "('y', 0.1, 4), (NULL, NULL, 5)"
                     : "INSERT INTO BS1203 (SuAu, ProcRozvrNP) VALUES ('12345678', 1.6e38), "
                       "('ab', 1.7e38), ('x', -1.5e38), ('y', 0.1), (NULL, NULL)");
  std::string csv = ExportCsv(db.path(), "BS1203");
  EXPECT_NE(csv.find(",123456,"), std::string::npos) << csv;  // cut as a program sees it
  EXPECT_EQ(csv.find("12345678"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",0.1,"), std::string::npos) << csv;
  HostDb other;
  ASSERT_NO_THROW(ImportCsv(other.path(), "BS1203", csv));
  EXPECT_EQ(ExportCsv(other.path(), "BS1203"), csv);

  // A character that the code page cannot hold is refused, naming where it is.
  db.Exec(OnServer() ? "INSERT INTO \"BS1203\" (\"SuAu\", _rec) VALUES ('5 €', 6)"
                     : "INSERT INTO BS1203 (SuAu) VALUES ('5 €')");
  try {
    ExportCsv(db.path(), "BS1203");
    ADD_FAILURE() << "exported";
  } catch (const DatabaseError& e) {
    std::string what = e.what();
    for (const char* part : {"BS1203", "row 6", "SuAu", "U+20AC"}) {
      EXPECT_NE(what.find(part), std::string::npos) << what;
    }
  }
}

TEST(HostCsv, EmptyLinesHoldNoRecordButAQuotedEmptyFieldDoes) {
  struct Case {
    const char* file;
    const char* csv;
    std::vector<std::string> dp;  // DP of the records imported, in order
  } cases[] = {
      {"BS1206", "DP\n310\n\n", {"310"}},
      {"BS1206", "DP\r\n310\r\n\r\n\r\n", {"310"}},
      {"BS1206", "DP,KD\n310,A\n\n", {"310"}},
      {"BS1206", "DP,KD\r\n\r\n310,A\r\n\r\n311,B\r\n", {"310", "311"}},
      {"BS1206", "\nDP\n310\n", {"310"}},
      {"BS1206", "DP\n\"\"\n\n", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csv);
    HostDb db;
    EXPECT_EQ(ImportCsv(db.path(), c.file, c.csv), c.dp.size());
    auto rows = db.Rows(c.file);
    ASSERT_EQ(rows.size(), c.dp.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i]["DP"], c.dp[i]);
  }
  // Line numbers still count the skipped lines.
  HostDb db;
  try {
    ImportCsv(db.path(), "BS1206", "DP,KD\n\n310,A,x\n");
    ADD_FAILURE() << "imported";
  } catch (const CsvError& e) {
    EXPECT_NE(std::string(e.what()).find("line 3"), std::string::npos) << e.what();
  }
}

TEST(HostCsv, BadHeaderOrFlagOrUnclosedQuoteIsRefused) {
  struct Case {
    const char* file;
    const char* csv;
    const char* message;
    bool utf8 = false;  // read as UTF-8, as given (else the bytes read as Windows-1250)
  } cases[] = {
      {"BS1006", "SuAu,Nope\n1,2\n", "line 1: file BS1006 has no field \"Nope\""},
      {"BS1006", "SuAu,SUAU\n1,2\n", "named twice"},
      {"BS1206", "DP,VlVyr\n1,2\n", "line 2: field VlVyr: \"2\" is no flag"},
      {"BS1206", "DP,VlVyr\n1,true\n", "line 2: field VlVyr"},
      {"BS1206", "DP\n1\n\"2\n", "line 3: a quoted field has no closing quote"},
      {"BS1206", "", "no header"},
      {"BS1206",
       "DP,P\xF8\xEDj_v\xFD"
       "dej\n1,P\n",
       "line 1: a field name is not valid UTF-8 (read as UTF-8, given", true},
      {"BS1206", "DP,Příj_výdej\n1,\xD8\n", "line 2: field Příj_výdej: not valid UTF-8"},
      {"BS1206", "DP\n\xED\xA0\x80\n", "line 2: field DP", true},
      {"BS1206", "DP\n\xED\xA0\x80\n", "line 2: field DP: character U+20AC has no Kamenický"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csv);
    HostDb db;
    try {
      ImportOptions o;
      if (c.utf8) o.dialect.encoding = Encoding::kUtf8;
      ImportCsv(db.path(), c.file, c.csv, o);
      ADD_FAILURE() << "imported";
    } catch (const CsvError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      std::string_view what = e.what();
      EXPECT_LT(what.size(), 300u) << what.substr(0, 300);
      EXPECT_EQ(what.find_first_of("\n\r\x1b"), std::string_view::npos) << what.substr(0, 300);
    }
    EXPECT_EQ(db.Count(c.file), 0u);
  }
  HostDb db;
  EXPECT_THROW(ImportCsv(db.path(), "NoSuchFile", "a\n1\n"), DatabaseError);
}

// What the import reads a file or a pipe through: the reader puts a byte back after
// a lone CR, also when the next byte came with the next read of a pipe; a failed read
// is a failure, never the end of the text.
TEST(HostCsv, ADescriptorReadPutsBackAcrossReadsAndFailsLoudly) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);  // a read too many fails, and does not wait
  DescriptorReadBuffer buffer(p[0], "the pipe");
  ASSERT_EQ(write(p[1], "a\r", 2), 2);
  EXPECT_EQ(buffer.sbumpc(), 'a');
  EXPECT_EQ(buffer.sbumpc(), '\r');
  ASSERT_EQ(write(p[1], "b", 1), 1);
  EXPECT_EQ(buffer.sgetc(), 'b');  // a second read
  EXPECT_EQ(buffer.sungetc(), '\r');
  EXPECT_EQ(buffer.sbumpc(), '\r');
  EXPECT_EQ(buffer.sbumpc(), 'b');
  close(p[1]);
  EXPECT_EQ(buffer.sgetc(), std::char_traits<char>::eof());
  EXPECT_EQ(buffer.sungetc(), 'b');
  close(p[0]);

  int dir = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  DescriptorReadBuffer unreadable(dir, "/");
  try {
    unreadable.sgetc();
    ADD_FAILURE() << "read a directory";
  } catch (const FileError& e) {
    EXPECT_STREQ(e.what(), "cannot read /: Is a directory");
  }
  close(dir);
}

TEST(HostCsv, FixtureRefusesUnknownFilesAndFields) {
  HostDb db;
  EXPECT_ANY_THROW(db.Add("NoSuchFile", {{"a", "1"}}));
  EXPECT_ANY_THROW(db.Add("BS1206", {{"Nope", "1"}}));
  EXPECT_ANY_THROW(db.Add("NoSuchFile", {}));
  EXPECT_EQ(db.Count("BS1206"), 0u);
}

}  // namespace
}  // namespace fand::host

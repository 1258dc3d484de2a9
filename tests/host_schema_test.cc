// The database format: what a host database may declare, and how a database that
// breaks the format is refused without any change.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/kamenicky.h"
#include "host/engine/session.h"
#include "host/transfer/transfer.h"
#include "tests/support/fixture.h"

namespace fand::host {
namespace {

using fand::testing::HostDb;

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Ignore(std::string_view) {}

TEST(HostSchema, BadFilesAreRefusedWhereUsedNamingWhatIsWrongAndLeftUnchanged) {
  struct Case {
    const char* sql;
    const char* bad;                 // the file that breaks the format
    std::vector<const char*> named;  // parts of the message
    bool sqlite_refuses = false;     // a layout SQLite does not take at all
  } cases[] = {
      {"CREATE TABLE T1 (a VARCHAR(5))", "T1", {"T1.a", "VARCHAR(5)"}},
      {"CREATE TABLE T1 (a INTEGER)", "T1", {"T1.a", "INTEGER"}},
      {"CREATE TABLE T1 (a)", "T1", {"T1.a"}},
      {"CREATE TABLE T1 (a CHAR(0))", "T1", {"T1.a", "CHAR(0)"}},
      {"CREATE TABLE T1 (a CHAR(256))", "T1", {"T1.a", "CHAR(256)"}},
      {"CREATE TABLE T1 (a \"CHAR(x)\")", "T1", {"T1.a", "CHAR(x)"}},
      {"CREATE TABLE T1 (a CHAR(1.5))", "T1", {"T1.a", "CHAR(1.5)"}},
      {"CREATE TABLE T1 (a CHAR(x))", "T1", {}, true},  // no type name SQLite parses
      {"CREATE TABLE T1 (a REAL); CREATE INDEX \"T1:\" ON T1 (a)", "T1", {"T1:", "a", "CHAR"}},
      {"CREATE TABLE T1 (a BOOLEAN); CREATE INDEX \"T1:k\" ON T1 (a)", "T1", {"T1:k", "a"}},
      {"CREATE TABLE T1 (a CHAR(2)); CREATE INDEX \"T1:\" ON T1 (lower(a))",
       "T1",
       {"T1:", "expression"}},
      {"CREATE TABLE T1 (a CHAR(2), _x CHAR(2)); CREATE INDEX \"T1:\" ON T1 (_x)",
       "T1",
       {"T1:", "_x"}},
      {"CREATE TABLE T1 (a CHAR(2)); CREATE INDEX \"BS1206:x\" ON T1 (a)",
       "T1",
       {"BS1206:x", "T1"}},
      {"CREATE TABLE T1 (a CHAR(2) PRIMARY KEY) WITHOUT ROWID", "T1", {"T1", "ROWID"}},
      {"ALTER TABLE BS1206 ADD COLUMN Extra NUMERIC", "BS1206", {"BS1206.Extra", "NUMERIC"}},
      {"CREATE TABLE T1 (a CHAR(2), \"A\" CHAR(2))", "T1", {"T1"}, true},
      {"CREATE TABLE T1 (\"č\" CHAR(2), \"Č\" CHAR(2))", "T1", {"T1", "case"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    HostDb db;
    db.Add("BS1206", {{"DP", "310"}});
    bool taken = true;
    try {
      db.Exec(c.sql);
    } catch (const DatabaseError&) {
      taken = false;
    }
    if (c.sqlite_refuses || !taken) {
      // Either way the row checks something: a layout expected to be refused by SQLite
      // must be, and every other layout must reach the host.
      EXPECT_EQ(taken, !c.sqlite_refuses) << (taken ? "SQLite took it" : "SQLite refused it");
      continue;
    }
    std::string before = FileBytes(db.path());
    std::vector<std::string> messages;
    {
      Session session(db.path(), Ignore);  // the other files stay usable
      EXPECT_NO_THROW(session.FileByName("BS1203"));
      try {
        session.FileByName(c.bad);
        ADD_FAILURE() << "bad file taken";
      } catch (const HostFailure& e) {
        messages.push_back(e.what());
      }
    }
    for (const std::function<void()>& use :
         std::vector<std::function<void()>>{[&] { ExportCsv(db.path(), c.bad); },
                                            [&] { ImportCsv(db.path(), c.bad, "a\n1\n"); }}) {
      try {
        use();
        ADD_FAILURE() << "bad file taken";
      } catch (const DatabaseError& e) {
        messages.push_back(e.what());
      }
    }
    for (const std::string& m : messages) {
      for (const char* part : c.named) EXPECT_NE(m.find(part), std::string::npos) << m;
    }
    EXPECT_TRUE(FileBytes(db.path()) == before) << "database changed";
    if (std::string_view(c.bad) != "BS1206") {
      EXPECT_NE(ExportCsv(db.path(), "BS1206").find("\n310,"), std::string::npos);
    }
  }
}

TEST(HostSchema, MissingDatabaseIsNotCreated) {
  HostDb db;
  std::string missing = db.path() + ".missing";
  EXPECT_THROW(Session(missing, Ignore), DatabaseError);
  EXPECT_THROW(ExportCsv(missing, "BS1206"), DatabaseError);
  EXPECT_THROW(ImportCsv(missing, "BS1206", "DP\n1\n"), DatabaseError);
  EXPECT_FALSE(std::ifstream(missing).good());
}

TEST(HostSchema, TypeNamesInAnyCaseHostColumnsAndOrdinaryIndexesAreAccepted) {
  HostDb db;
  db.Exec(
      "CREATE TABLE T1 (a char(4), b Real, c boolean, d CHAR ( 2 ), _note BLOB, _n INTEGER);"
      "CREATE INDEX t1_plain ON T1 (b);"
      "CREATE INDEX \"T1:\" ON T1 (d, a);"
      "INSERT INTO T1 VALUES ('ab', 2.5, 1, 'x', x'00', 7)");
  Session s(db.path(), Ignore);
  std::uint32_t f = s.FileByName("T1");
  EXPECT_THROW(s.FieldByName(f, "_note"), HostFailure);
  std::uint32_t a = s.FieldByName(f, "A");
  s.OpenFile(f, 2);
  std::vector<std::string_view> parts = {"x", "ab"};
  EXPECT_TRUE(s.KeySearch(f, s.KeyByName(f, ""), parts));
  s.ReadRecord(f);
  EXPECT_EQ(s.GetString(f, a), "ab  ");
  EXPECT_EQ(s.GetReal(f, s.FieldByName(f, "b")), Real(2.5));
  EXPECT_TRUE(s.GetBoolean(f, s.FieldByName(f, "c")));
}

TEST(HostSchema, NamesWithQuotesAreQuotedNotPasted) {
  HostDb db;
  db.Exec("CREATE TABLE \"we\"\"ird\" (\"a\"\"b\" CHAR(3), \"c d\" REAL)");
  {
    Session s(db.path(), Ignore);
    std::uint32_t f = s.FileByName("we\"ird");
    std::uint32_t ab = s.FieldByName(f, "A\"B");
    s.OpenForWriting(f);
    s.SetString(f, ab, "x'y");
    s.SetReal(f, s.FieldByName(f, "C D"), Real(1));
    s.AppendRecord(f);
    s.Finish();
  }
  EXPECT_EQ(ExportCsv(db.path(), "we\"ird"), "\"a\"\"b\",c d\nx'y,1\n");
}

TEST(HostSchema, InitCreatesEveryCatalogueFileWithItsKey) {
  HostDb db;
  Session s(db.path(), Ignore);
  for (const catalogue::FileDef& file : catalogue::Files()) {
    std::uint32_t f = s.FileByName(*Utf8ToKamenicky(file.name));
    for (const catalogue::FieldDef& field : file.fields) {
      EXPECT_NO_THROW(s.FieldByName(f, *Utf8ToKamenicky(field.name)))
          << file.name << "." << field.name;
    }
    if (file.key.empty()) continue;
    std::uint32_t key = s.KeyByName(f, "");
    s.OpenFile(f, 2);
    std::vector<std::string_view> parts(file.key.size(), "");
    EXPECT_NO_THROW(s.KeySearch(f, key, parts)) << file.name;
    parts.push_back("");
    EXPECT_THROW(s.KeySearch(f, key, parts), HostFailure) << file.name;
  }
  EXPECT_THROW(CreateDatabase(db.path()), DatabaseError);
}

}  // namespace
}  // namespace fand::host

// The query layer on a server gives what it gives over the SQLite file: the example
// installation after two runs of stockpost and one of accrualpost, copied to a server schema whose
// record order has gaps (`_rec` 7, 10, 13 ...) and whose error messages are kept in a Czech
// collation (one that folds and sorts letters beyond ASCII its own way), rendered as the commands
// and the view render it, must read the same, cell for cell.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/exit_codes.h"
#include "host/render/books_tables.h"
#include "host/render/table.h"
#include "host/storage/books.h"
#include "host/storage/postgres/pg_schema.h"
#include "host/storage/postgres/pq.h"
#include "host/storage/schema.h"
#include "host/storage/sql.h"
#include "host/view/pages.h"
#include "tests/support/fixture.h"
#include "tests/support/pg_fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/view_server.h"

namespace fand::host::query {
namespace {

using testing::BinPath;
using testing::HostDb;
using testing::PgTest;

// The `_rec` that CopyRecords gives the row of a rowid: numbers with gaps, not from 0.
long long CopiedRec(long long rowid) { return 3 * rowid + 4; }

// Every record of every host file of `from` into the installation of `to` (created
// there), in the same order, each at `_rec` CopiedRec(rowid).
void CopyRecords(const std::string& from, Connection& to) {
  pg::CreateInstallation(to.server());
  Connection lite(from, Connection::Mode::kReadOnly);
  to.Begin();
  for (const FileSchema& f : ReadSchema(lite)) {
    std::vector<std::string> columns;
    for (const FieldSchema& field : f.fields) columns.push_back(field.name);
    if (f.traced) columns.insert(columns.end(), {kRunColumn, kInputRecColumn});
    std::string names, marks;
    for (const std::string& c : columns) {
      names += ", " + QuoteIdentifier(c);
      marks += ", ?";
    }
    Statement read = lite.Prepare("SELECT rowid" + names + " FROM " + QuoteIdentifier(f.name) +
                                  " ORDER BY rowid");
    Statement write = to.Prepare("INSERT INTO " + QuoteIdentifier(f.name) + " (_rec" + names +
                                 ") VALUES (?" + marks + ")");
    while (read.Step()) {
      write.Reset();
      write.BindInt(1, CopiedRec(read.ColumnInt(0)));
      for (int i = 1; i <= static_cast<int>(columns.size()); ++i) {
        switch (read.ColumnType(i)) {
          case SQLITE_NULL:
            write.BindNull(i + 1);
            break;
          case SQLITE_INTEGER:
            write.BindInt(i + 1, read.ColumnInt(i));
            break;
          case SQLITE_FLOAT:
            write.BindDouble(i + 1, read.ColumnDouble(i));
            break;
          default:
            write.BindText(i + 1, read.ColumnText(i));
        }
      }
      write.Step();
    }
  }
  to.Commit();
}

// What the commands and the pages show of the books, in every format, over a table of
// selections. `rowid` gives the storage's row number of a SQLite rowid (for the run
// log's ranges, which keep the storage's own).
std::string Shown(Books& books, long long (*rowid)(long long)) {
  std::string out;
  auto show = [&](const render::Document& doc) {
    for (render::Format f : {render::Format::kText, render::Format::kCsv, render::Format::kJson})
      out += render::Render(doc, f) + "\n";
  };
  struct Selection {
    const char* journal;
    Filter filter;
  } selections[] = {
      {kDefaultJournal, {}},
      {kDefaultJournal, {.from = ParseDay("2.1.2025"), .to = ParseDay("15.1.2025")}},
      {kDefaultJournal, {.account = "11"}},
      {kDefaultJournal, {.account = "111900"}},
      {kDefaultJournal, {.account = "998"}},  // natural units
      {kDefaultJournal, {.doc = "3101000101"}},
      {kDefaultJournal, {.account = "1121", .run = 1}},
      {kDefaultJournal, {.run = 2}},
      {kDefaultJournal, {.rowids = std::make_pair(rowid(4), rowid(30))}},
      {"BC00S06V", {.to = ParseDay("31.1.2025")}},
  };
  for (const Selection& s : selections) {
    render::Document doc;
    render::DescribeFilter(doc, s.journal, s.filter);
    JournalFigures figures = books.Figures(s.journal, s.filter);
    render::AddBalance(doc, s.journal, figures.balance);
    doc.tables.push_back(render::DocumentsTable(s.journal, figures));
    LinePage page = books.Lines(s.journal, s.filter, 3, 9);
    doc.tables.push_back(render::LinesTable("page", page.lines, false));
    doc.lines.push_back("of " + std::to_string(page.total));
    if (!s.filter.account.empty()) {
      doc.tables.push_back(
          render::LinesTable("register", books.Register(s.journal, s.filter), true));
    }
    show(doc);
  }
  render::Document files;
  files.tables.push_back(render::FilesTable(books.Files()));
  show(files);
  struct Search {
    const char* file;
    const char* text;
  } searches[] = {{"BS1206", ""},       {"BS1206", "40"},     {"BS1203", "m"},
                  {"KodChyba", "ucet"}, {"KodChyba", "UCET"}, {"KodChyba", "účet"},
                  {"KodChyba", "ÚČET"}, {"KodChyba", "Účet"}, {"BQ1121", "000101"},
                  {"KodChyba", "%"},    {"KodChyba", "_"},    {"BS1006", "no such text"}};
  for (const Search& s : searches) {
    render::Document doc;
    Records r = books.FileRecords(s.file, s.text, 1, 4);
    doc.lines.push_back(std::string(s.file) + " \"" + s.text + "\": " + std::to_string(r.total));
    doc.tables.push_back(render::RecordsTable(s.file, r));
    show(doc);
  }
  return out;
}

// Where two renderings first differ, with the lines around it (the whole would be too
// long to read in a failure).
std::string FirstDifference(const std::string& a, const std::string& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  if (at == a.size() && at == b.size()) return "";
  std::size_t from = a.rfind('\n', at > 200 ? at - 200 : 0);
  from = from == std::string::npos ? 0 : from;
  return "first difference at byte " + std::to_string(at) + ":\n--- SQLite\n" +
         a.substr(from, at - from + 200) + "\n--- server\n" + b.substr(from, at - from + 200);
}

class BooksOnServer : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    lite_.LoadExamples();
    testing::RunResult r =
        testing::RunCommand({BinPath("fandhost"), "run", "-q", lite_.path(), BinPath("stockpost")});
    ASSERT_EQ(r.exit_code, kExitOk) << r.output;
    r = testing::RunCommand(
        {BinPath("fandhost"), "run", "-q", "--again", lite_.path(), BinPath("stockpost")});
    ASSERT_EQ(r.exit_code, kExitOk) << r.output;
    r = testing::RunCommand(
        {BinPath("fandhost"), "run", "-q", lite_.path(), BinPath("accrualpost")});
    ASSERT_EQ(r.exit_code, kExitOk) << r.output;
    for (const char* message :
         {"Účet 501200 neexistuje", "UCET 100 chybi", "ucet % _ x", "Středisko neexistuje"}) {
      lite_.Add("KodChyba", {{"Hlaseni", message}, {"Poradi", "1"}});
    }
    server_ = std::make_unique<Connection>(schema().conninfo(), Connection::Mode::kExisting);
    CopyRecords(lite_.path(), *server_);
    server_->Exec(
        "ALTER TABLE \"KodChyba\" ALTER COLUMN \"Hlaseni\" TYPE char(255) COLLATE "
        "\"cs-CZ-x-icu\"");
  }
  void TearDown() override {
    server_.reset();
    PgTest::TearDown();
  }

  // The schema's connection string as a URI with a password in it (which the test
  // cluster does not ask for).
  std::string UriWithPassword(const std::string& password) const {
    std::string uri = testing::TestCluster();
    EXPECT_EQ(uri.rfind("postgresql://", 0), 0u) << uri;
    uri.insert(std::string("postgresql://").size(), "postgres:" + password + "@");
    return uri + "&options=-csearch_path%3D" + schema().name();
  }

  HostDb lite_;
  std::unique_ptr<Connection> server_;
};

TEST_F(BooksOnServer, EveryFigureAndPageReadsAsOverTheSqliteFile) {
  Connection lite(lite_.path(), Connection::Mode::kReadOnly);
  Books on_file(lite);
  lite.Begin();
  std::string expected = Shown(on_file, [](long long rowid) { return rowid; });
  lite.Rollback();
  // A command's read transaction (rows through cursors), and a connection without one.
  Connection reader(schema().conninfo(), Connection::Mode::kReadOnly);
  Books on_server(reader);
  reader.Begin();
  std::string difference = FirstDifference(expected, Shown(on_server, CopiedRec));
  EXPECT_TRUE(difference.empty()) << difference;
  reader.Rollback();
  difference = FirstDifference(expected, Shown(on_server, CopiedRec));
  EXPECT_TRUE(difference.empty()) << difference;

  // Not by accident alike: records are places, the gaps in _rec notwithstanding, and
  // the search folds ASCII letters only, whatever the column's collation.
  LinePage page = on_server.Lines(kDefaultJournal, Filter{}, 0, 2);
  ASSERT_EQ(page.lines.size(), 2u);
  EXPECT_EQ(page.lines[0].rec, 0);
  EXPECT_EQ(page.lines[1].rec, 1);
  EXPECT_EQ(on_server.FileRecords("KodChyba", "ucet", 0, 10).total, 2u);
  EXPECT_EQ(on_server.FileRecords("KodChyba", "účet", 0, 10).total, 0u);
  EXPECT_EQ(on_server.FileRecords("KodChyba", "Účet", 0, 10).total, 1u);
  Records one = on_server.FileRecords("BQ1121", "", 5, 1);
  ASSERT_EQ(one.records.size(), 1u);
  EXPECT_EQ(one.records[0].rec, 5);
}

// Record numbers are counted on the server in batches: across the batches' bounds, over
// gaps of any size, they are the rows' places.
TEST_F(BooksOnServer, RecordNumbersAreCountedAcrossBatchesAndGaps) {
  Connection db(schema().conninfo(), Connection::Mode::kExisting);
  db.Exec("DELETE FROM \"BC00S06W\"");
  // 2,500 lines at _rec i * i: gaps that widen; every third on account 111111.
  db.Exec(
      "INSERT INTO \"BC00S06W\" (_rec, \"SuAuRid\", \"KcsMD\", \"KcsDal\") SELECT i * i, "
      "CASE WHEN i % 3 = 0 THEN '111111' ELSE '222222' END, 1, 0 FROM generate_series(1, 2500) "
      "AS i");
  Books books(db);
  db.Begin();
  std::vector<Line> all = books.Register(kDefaultJournal, Filter{.account = "1"});
  ASSERT_EQ(all.size(), 833u);
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].rec, 3 * i + 2) << i;
  std::vector<Line> every = books.Register(kDefaultJournal, Filter{.account = "2"});
  ASSERT_EQ(every.size(), 1667u);
  for (std::size_t i = 0; i < every.size(); ++i) {
    ASSERT_EQ(every[i].rec, 3 * (i / 2) + i % 2) << i;  // every place but 2, 5, 8 ...
  }
  LinePage page = books.Lines(kDefaultJournal, Filter{}, 1998, 5);
  ASSERT_EQ(page.lines.size(), 5u);
  EXPECT_EQ(page.lines[0].rec, 1998);
  EXPECT_EQ(page.lines[4].rec, 2002);
  db.Rollback();
}

// The pages of the view, in each of their forms, as over the SQLite file.
TEST_F(BooksOnServer, ThePagesOfTheBooksReadAsOverTheSqliteFile) {
  struct Target {
    const char* path;
    view::Params params;
  } targets[] = {
      {"/journal", {}},
      {"/journal", {{"j", "BC00S06W"}, {"account", "11"}, {"page", "2"}}},
      {"/journal", {{"doc", "3101000101"}, {"from", "1.1.2025"}, {"to", "2.1.2025"}}},
      {"/balance", {}},
      {"/balance", {{"j", "BC00S06V"}, {"to", "2025-01-10"}}},
      {"/register", {{"account", "1121"}}},
      {"/register", {{"account", "998"}, {"from", "16.1.2025"}}},
      {"/files", {}},
      {"/records", {{"f", "BS1206"}}},
      {"/records", {{"f", "KodChyba"}, {"q", "UCET"}}},
      {"/records", {{"f", "BQ1121"}, {"q", "0001"}, {"page", "1"}}},
      {"/records", {{"f", "BC00S06W"}, {"q", "3101000101"}}},
      {"/balance", {{"j", "BS1206"}}},  // no journal: an error that names no database
      // Texts that no stored text holds (no UTF-8, a NUL): nothing found, as on SQLite,
      // not the server's refusal, nor a text cut at its NUL.
      {"/records", {{"f", "BS1206"}, {"q", "\xFF"}}},
      {"/records", {{"f", "BS1206"}, {"q", "\xC5"}}},  // the first byte of "ř" alone
      {"/records", {{"f", "BS1206"}, {"q", std::string("1\0x", 3)}}},
      {"/journal", {{"account", "1\xFF"}}},
      {"/journal", {{"doc", std::string("\0", 1)}}},
      {"/register", {{"account", std::string("1\0", 2)}}},
  };
  Connection lite(lite_.path(), Connection::Mode::kReadOnly);
  Connection server(schema().conninfo(), Connection::Mode::kReadOnly);
  lite.Begin();
  server.Begin();
  Books on_file(lite), on_server(server);
  for (const Target& t : targets) {
    for (const char* format : {"", "csv", "json"}) {
      view::Params params = t.params;
      if (*format) params["format"] = format;
      view::Reply expected = view::Page(on_file, t.path, params);
      view::Reply got = view::Page(on_server, t.path, params);
      EXPECT_EQ(got.status, expected.status) << t.path << " " << format;
      std::string difference = FirstDifference(expected.body, got.body);
      EXPECT_TRUE(difference.empty()) << t.path << " " << format << "\n" << difference;
    }
  }
  EXPECT_EQ(view::Page(on_server, "/records", {{"f", "Nothing"}}).status, 404);
}

// The commands print of a server what they print of the SQLite file, and a password in
// the connection string shows nowhere, not in the messages of a request that fails.
TEST_F(BooksOnServer, BalanceRegisterAndFilesPrintAsOverTheSqliteFile) {
  auto cli = [](const std::string& db, std::vector<std::string> args) {
    args.insert(args.begin() + 1, db);
    args.insert(args.begin(), BinPath("fandhost"));
    args.push_back("--no-pager");
    return testing::RunCommand(args);
  };
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"balance"},
           {"balance", "--account", "5", "--format", "csv"},
           {"balance", "BC00S06V", "--to", "10.1.2025", "--format", "json"},
           {"balance", "--doc", "3101000101", "--from", "2025-01-01"},
           {"register", "1119"},
           {"register", "998", "--format", "json"},
           {"register", "112100", "--from", "4.1.2025", "--to", "739260", "--format", "csv"},
           {"files"},
           {"files", "--format", "json"},
           {"files", "BC00S06W"},
           {"files", "BS1206", "--format", "json"},
       }) {
    testing::RunResult lite = cli(lite_.path(), args);
    testing::RunResult server = cli(schema().conninfo(), args);
    EXPECT_EQ(lite.exit_code, kExitOk) << args[0] << lite.output;
    EXPECT_EQ(server.exit_code, kExitOk) << args[0] << server.output;
    EXPECT_EQ(server.output, lite.output) << args[0];
  }

  const std::string secret = "sekret-7";
  std::string uri = UriWithPassword(secret);
  for (const std::string& db : {uri, pg::WithParameter(schema().conninfo(), "password", secret)}) {
    testing::RunResult ok = cli(db, {"balance", "--format", "csv"});
    EXPECT_EQ(ok.exit_code, kExitOk) << ok.output;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"balance", "NoSuchFile"}, {"register", "1", "NoSuchFile"}, {"files", "Nothing"}}) {
      testing::RunResult r = cli(db, args);
      EXPECT_EQ(r.exit_code, kExitFailure) << args[0] << r.output;
      EXPECT_NE(r.output.find("***"), std::string::npos) << args[0] << r.output;
      EXPECT_EQ(r.output.find(secret), std::string::npos) << args[0] << r.output;
    }
  }
}

// `fandhost serve` of a server: each request on a connection of its own, several at
// once, the same answers as the SQLite file's, and the password in no page, no message.
TEST_F(BooksOnServer, TheViewServesTheBooksOfAServer) {
  const std::string secret = "sekret-8";
  testing::ViewServer lite(lite_.path());
  testing::ViewServer server(UriWithPassword(secret));
  ASSERT_GT(lite.port(), 0) << lite.errors();
  ASSERT_GT(server.port(), 0) << server.errors();
  std::string lite_cookie = "fandhost_token=" + lite.token();
  std::string cookie = "fandhost_token=" + server.token();
  const char* targets[] = {"/balance?format=csv",        "/register?account=1121&format=json",
                           "/journal?page=2&account=11", "/records?f=KodChyba&q=ucet",
                           "/files?format=json",         "/balance?j=BC00S06V"};
  for (const char* target : targets) {
    testing::HttpReply expected = testing::Http(lite.port(), "GET", target, lite_cookie);
    testing::HttpReply got = testing::Http(server.port(), "GET", target, cookie);
    EXPECT_EQ(got.status, 200) << target;
    EXPECT_EQ(got.body, expected.body) << target;
  }
  // The pool's four threads at once, each request on its own connection.
  std::vector<testing::HttpReply> replies(8);
  std::vector<std::thread> clients;
  for (testing::HttpReply& r : replies) {
    clients.emplace_back([&] { r = testing::Http(server.port(), "GET", targets[0], cookie); });
  }
  for (std::thread& t : clients) t.join();
  for (const testing::HttpReply& r : replies) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, replies[0].body);
  }
  testing::HttpReply missing = testing::Http(server.port(), "GET", "/records?f=Nothing", cookie);
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("***"), std::string::npos) << missing.body;
  EXPECT_EQ(missing.body.find(secret), std::string::npos) << missing.body;
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.errors().find(secret), std::string::npos) << server.errors();
  lite.Stop();

  // A database that cannot be reached is refused before any address is printed.
  std::string nowhere = UriWithPassword(secret);
  nowhere.replace(nowhere.find("/fandtest?"), 10, "/no_such_database?");
  testing::ViewServer refused(nowhere);
  EXPECT_TRUE(refused.url().empty()) << refused.url();
  EXPECT_EQ(refused.Stop(), kExitFailure);
  EXPECT_NE(refused.errors().find("no_such_database"), std::string::npos) << refused.errors();
  EXPECT_EQ(refused.errors().find(secret), std::string::npos) << refused.errors();
}

}  // namespace
}  // namespace fand::host::query

// The query layer over the example installation: stockpost posted twice (the second
// time with --again) and accrualpost once, and the figures checked against what the
// example's movements post by hand; the filters; the dates that filters take.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/exit_codes.h"
#include "host/query/times.h"
#include "host/storage/books.h"
#include "host/storage/sql.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand::host::query {
namespace {

using testing::BinPath;
using testing::HostDb;
using testing::RunCommand;

class BooksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new HostDb;
    db_->LoadExamples();
    for (std::vector<std::string> run :
         {std::vector<std::string>{"run", "-q", db_->path(), BinPath("stockpost")},
          {"run", "-q", "--again", db_->path(), BinPath("stockpost")},
          {"run", "-q", db_->path(), BinPath("accrualpost")}}) {
      run.insert(run.begin(), BinPath("fandhost"));
      testing::RunResult r = RunCommand(run);
      ASSERT_EQ(r.exit_code, kExitOk) << r.output;
    }
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    conn_ = std::make_unique<Connection>(db_->path(), Connection::Mode::kReadOnly);
    books_ = std::make_unique<Books>(*conn_);
  }

  static const AccountSum* Find(const std::vector<AccountSum>& sums, const std::string& account) {
    for (const AccountSum& s : sums) {
      if (s.account == account) return &s;
    }
    return nullptr;
  }

  static HostDb* db_;
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<Books> books_;
};

HostDb* BooksTest::db_ = nullptr;

TEST_F(BooksTest, BalanceOverTwoRunsAndOfOneRun) {
  // The stock receipts credit 321000 with the values without overhead: 11000.00 (000101),
  // 4800.00 (000102), 10000.00 (000103), 3090.91 (000105), 110.00 (000208), 110.00 and
  // the rule-9 20.00 (000404), and own production 605.00 (000219): 29735.91 in 8 lines.
  // Overhead 111900: 1100.00 + 2100.00 + 309.09 + 11.00 + 110.00 (000405).
  TrialBalance one = books_->Balance(kDefaultJournal, Filter{.run = 1});
  const AccountSum* a = Find(one.accounts, "321000");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->sum.debit, 0);
  EXPECT_EQ(a->sum.credit, 2973591);
  EXPECT_EQ(a->sum.lines, 8u);
  a = Find(one.accounts, "111900");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->sum.balance(), -363009);
  EXPECT_EQ(a->sum.lines, 5u);
  EXPECT_EQ(one.total.debit, one.total.credit);  // the whole run balances
  EXPECT_EQ(one.total.debit, 4803200);
  EXPECT_EQ(one.total.lines, 80u);
  // The natural-unit lines apart: 30 units of 000216 credited to 998000; 998100 gets 10
  // of 000217 and 5 of 000218 credited, 10 debited on the receiving side of 000217.
  ASSERT_EQ(one.quantities.size(), 2u);
  EXPECT_EQ(one.quantities[0].account, "998000");
  EXPECT_EQ(one.quantities[0].sum.balance(), -3000);
  EXPECT_EQ(one.quantities[1].account, "998100");
  EXPECT_EQ(one.quantities[1].sum.balance(), -500);
  EXPECT_EQ(one.quantity_total.lines, 4u);
  EXPECT_EQ(Find(one.accounts, "998100"), nullptr);

  TrialBalance both = books_->Balance(kDefaultJournal, Filter{});
  EXPECT_EQ(Find(both.accounts, "321000")->sum.credit, 2 * 2973591);
  EXPECT_EQ(both.total.lines, 160u);
  EXPECT_EQ(both.total.debit, 2 * 4803200);
  TrialBalance second = books_->Balance(kDefaultJournal, Filter{.run = 2});
  EXPECT_EQ(second.total.debit, one.total.debit);
  EXPECT_EQ(books_->Balance(kDefaultJournal, Filter{.run = 3}).total.lines, 0u);  // accrualpost's
}

TEST_F(BooksTest, FiltersByDateAccountDocumentAndRun) {
  // 1 January 2025: 000101 (11000.00 and the overhead 1100.00 onto 112100) and 000102
  // (4800.00 onto 112200), once per run.
  for (const char* day : {"1.1.2025", "01.01.2025", "2025-01-01", "739252"}) {
    Filter f{.from = ParseDay(day), .to = ParseDay(day), .run = 1};
    TrialBalance b = books_->Balance(kDefaultJournal, f);
    ASSERT_EQ(b.accounts.size(), 4u) << day;
    EXPECT_EQ(b.accounts[0].account, "111900");
    EXPECT_EQ(b.accounts[0].sum.balance(), -110000);
    EXPECT_EQ(b.accounts[1].account, "112100");
    EXPECT_EQ(b.accounts[1].sum.balance(), 1210000);
    EXPECT_EQ(b.accounts[2].account, "112200");
    EXPECT_EQ(b.accounts[2].sum.balance(), 480000);
    EXPECT_EQ(b.accounts[3].account, "321000");
    EXPECT_EQ(b.accounts[3].sum.balance(), -1580000);
    EXPECT_EQ(b.total.lines, 6u);
  }
  // An account prefix takes every account that begins with it.
  TrialBalance p = books_->Balance(kDefaultJournal, Filter{.account = "1121", .run = 1});
  ASSERT_EQ(p.accounts.size(), 1u);
  EXPECT_EQ(p.accounts[0].account, "112100");
  EXPECT_EQ(p.accounts[0].sum.lines, 23u);
  EXPECT_EQ(books_->Balance(kDefaultJournal, Filter{.account = "11", .run = 1}).accounts.size(),
            5u);
  // One document; a prefix of a document number is no document.
  JournalFigures d = books_->Figures(kDefaultJournal, Filter{.doc = "3101000101"});
  ASSERT_EQ(d.documents.size(), 1u);
  EXPECT_EQ(d.documents[0].sum.debit, 2 * 1210000);
  EXPECT_EQ(d.documents[0].sum.balance(), 0);
  EXPECT_EQ(d.documents[0].date, 739252);
  EXPECT_EQ(books_->Balance(kDefaultJournal, Filter{.doc = "3101"}).total.lines, 0u);
  // The same filter over the run's record range, as the report takes it.
  const RunFile* appended = books_->Run(1).File(kDefaultJournal);
  ASSERT_NE(appended, nullptr);
  TrialBalance r = books_->Balance(
      kDefaultJournal,
      Filter{.rowids = std::make_pair(appended->first_rowid, appended->last_rowid)});
  EXPECT_EQ(r.total.debit, 4803200);
  // The accrual journal has its dates in DatSplat.
  TrialBalance v = books_->Balance("BC00S06V", Filter{});
  EXPECT_EQ(v.total.debit, v.total.credit);
  EXPECT_GT(v.total.lines, 0u);
  EXPECT_EQ(books_->Balance("BC00S06V", Filter{.to = ParseDay("31.12.2024")}).total.lines, 0u);
}

TEST_F(BooksTest, RegisterRunsTheBalanceLineByLine) {
  // 111900 takes the overhead of 000101, 000103, 000105 and the overhead and remainder
  // of 000405, in the order of the journal.
  std::vector<Line> reg = books_->Register(kDefaultJournal, Filter{.account = "111900", .run = 1});
  std::vector<long long> running;
  for (const Line& l : reg) running.push_back(l.balance);
  EXPECT_EQ(running, (std::vector<long long>{-110000, -320000, -350909, -352009, -363009}));
  for (std::size_t i = 1; i < reg.size(); ++i) EXPECT_LT(reg[i - 1].rec, reg[i].rec);
  EXPECT_EQ(reg[0].doc, "3101000101");
  EXPECT_EQ(reg[0].date, 739252);
  EXPECT_EQ(reg[0].run, 1);
  // Over both runs the balance runs on, to twice the trial balance's.
  std::vector<Line> all = books_->Register(kDefaultJournal, Filter{.account = "111900"});
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all.back().balance, -726018);
  EXPECT_EQ(all[5].run, 2);
  // A natural-unit account's register runs its quantities.
  std::vector<Line> units =
      books_->Register(kDefaultJournal, Filter{.account = "998100", .run = 1});
  ASSERT_EQ(units.size(), 3u);
  EXPECT_TRUE(units[0].quantity);
  EXPECT_EQ(units.back().balance, -500);
  EXPECT_THROW(books_->Register(kDefaultJournal, Filter{}), QueryError);
}

TEST_F(BooksTest, LinesPageAMovementAndFiles) {
  LinePage page = books_->Lines(kDefaultJournal, Filter{.run = 2}, 10, 5);
  EXPECT_EQ(page.total, 84u);
  ASSERT_EQ(page.lines.size(), 5u);
  EXPECT_EQ(page.lines[0].rec, 84 + 10);
  // A journal line leads to its movement and every record of it.
  Movement m = books_->MovementOf(kDefaultJournal, page.lines[0].rec);
  ASSERT_TRUE(m.run);
  EXPECT_EQ(m.run->run, 2);
  ASSERT_TRUE(m.input);
  ASSERT_EQ(m.input->records.size(), 1u);
  EXPECT_EQ(m.input->file, "BQ1121");
  EXPECT_EQ(m.input->records[0].rec, *m.input_rec);
  ASSERT_FALSE(m.appended.empty());
  EXPECT_EQ(m.appended[0].file, kDefaultJournal);
  bool has_line = false;
  for (const Record& r : m.appended[0].records) has_line |= r.rec == page.lines[0].rec;
  EXPECT_TRUE(has_line);
  EXPECT_THROW(books_->MovementOf(kDefaultJournal, 100000), QueryError);
  EXPECT_THROW(books_->Balance("BS1206", Filter{}), QueryError);
  EXPECT_THROW(books_->Balance("NoSuchFile", Filter{}), QueryError);

  bool described = false;
  for (const FileInfo& f : books_->Files()) {
    EXPECT_FALSE(f.kind.empty()) << f.name;
    if (f.name == kDefaultJournal) {
      described = f.kind == "journal" && f.records == 168 && !f.description.empty();
    }
  }
  EXPECT_TRUE(described);
  Records found = books_->FileRecords("BS1206", "40", 0, 100);
  EXPECT_GT(found.total, 0u);
  EXPECT_LT(found.total, books_->FileRecords("BS1206", "", 0, 100).total);
}

// Record numbers are places in rowid order, also where rows were deleted before them.
TEST(BooksRecords, NumbersCountTheRowsBeforeNotTheRowids) {
  HostDb db;
  const char* accounts[] = {"100000", "200000", "100000", "300000", "100000", "100000"};
  for (int i = 0; i < 6; ++i) {
    std::string doc = std::to_string(i);
    db.Add(kDefaultJournal,
           {{"SuAuRid", accounts[i]}, {"Doklad", doc}, {"KcsMD", "1"}, {"KcsDal", "0"}});
  }
  db.Exec("DELETE FROM \"BC00S06W\" WHERE \"Doklad\" IN ('1', '2')");  // records 1 and 2 go
  Connection c(db.path(), Connection::Mode::kReadOnly);
  Books books(c);
  std::vector<long long> recs;
  for (const Line& l : books.Register(kDefaultJournal, Filter{.account = "1"})) {
    recs.push_back(l.rec);
  }
  EXPECT_EQ(recs, (std::vector<long long>{0, 2, 3}));
  LinePage page = books.Lines(kDefaultJournal, Filter{}, 1, 10);
  ASSERT_EQ(page.lines.size(), 3u);
  EXPECT_EQ(page.lines[0].rec, 1);
  EXPECT_EQ(page.lines[0].account, "300000");
  EXPECT_EQ(page.lines[2].rec, 3);
  Records found = books.FileRecords(kDefaultJournal, "100000", 1, 10);
  EXPECT_EQ(found.total, 3u);
  ASSERT_EQ(found.records.size(), 2u);
  EXPECT_EQ(found.records[0].rec, 2);
  EXPECT_EQ(found.records[1].rec, 3);
}

TEST(ParseDay, DatesAsImportTakesThemAndDayCounts) {
  struct Case {
    const char* text;
    std::optional<long long> day;
  } cases[] = {
      {"1.1.2025", 739252},      {"01.01.2025", 739252},      {"2025-01-01", 739252},
      {"739252", 739252},        {"29.2.2024", 738945},       {"1.1.0001", 1},
      {"31.12.9999", 3652059},   {"31.2.2025", std::nullopt}, {"29.2.2023", std::nullopt},
      {"2025-1-1", 739252},      {"1.1.25", std::nullopt},    {"", std::nullopt},
      {"0x10", std::nullopt},    {"-5", std::nullopt},        {"1e3", std::nullopt},
      {" 739252", std::nullopt}, {"1.13.2025", std::nullopt}, {"0.1.2025", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDay(c.text), c.day) << c.text;
}

TEST(Times, LocalWithItsOffsetAndUtcInIso) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // needs no time zone files
  tzset();
  EXPECT_EQ(LocalTime("2026-12-23 14:03:45"), "2026-12-23 15:03:45 +0100");
  EXPECT_EQ(LocalTime("2026-07-01 10:00:00"), "2026-07-01 12:00:00 +0200");
  EXPECT_EQ(IsoUtc("2026-12-23 14:03:45"), "2026-12-23T14:03:45Z");
  EXPECT_EQ(LocalTime("not a time"), "not a time");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace fand::host::query

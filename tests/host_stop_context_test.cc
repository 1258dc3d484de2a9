// What the host says of a run that stopped: the input record current at the stop (its
// number, Doklad and DatumIII) and the last key search of that record that found
// nothing, in the summary, the run log and the report, with the way back by revert;
// and an input presented from a later record, as a check goes on after a stop.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "common/kamenicky.h"
#include "host/engine/session.h"
#include "host/runs/stop_context.h"
#include "host/storage/records.h"
#include "host/storage/run_log_store.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand::host {
namespace {

using fand::testing::BinPath;
using fand::testing::HostDb;
using fand::testing::OnServer;
using fand::testing::RunCommand;
using fand::testing::RunResult;

// A session over the fixture's database, connected, with names given in UTF-8.
struct HostRun {
  explicit HostRun(HostDb& db) : session(db.path(), [](std::string_view) {}) { session.Connect(); }

  std::uint32_t File(std::string_view utf8) { return session.FileByName(*Utf8ToKamenicky(utf8)); }
  bool Search(std::uint32_t file, std::vector<std::string> utf8_parts) {
    std::vector<std::string> kam;
    for (const std::string& p : utf8_parts) kam.push_back(*Utf8ToKamenicky(p));
    std::vector<std::string_view> parts(kam.begin(), kam.end());
    return session.KeySearch(file, session.KeyByName(file, ""), parts);
  }
  std::string Doklad(std::uint32_t file) {
    return KamenickyToUtf8(session.GetString(file, session.FieldByName(file, "Doklad")));
  }
  StopContext Context() { return StopContextOf(session, InputFile(session.Activity())); }

  Session session;
};

TEST(HostStopContext, TheLastMissOfTheCurrentInputRecordWithItsNumberDocumentAndDate) {
  HostDb db;
  db.Add("BQ1121", {{"Doklad", "000001"}, {"DatumIII", "739252"}})
      .Add("BQ1121", {{"Doklad", "000002"}, {"DatumIII", "739253.5"}});
  db.Add("BS1206", {{"DP", "101"}});
  db.Add("BC03N05", {{"ZavStr", "10100"}, {"SklPol", "1"}});
  HostRun run(db);
  std::uint32_t q = run.File("BQ1121"), types = run.File("BS1206"), prices = run.File("BC03N05");
  for (std::uint32_t f : {q, types, prices}) run.session.OpenFile(f, 2);
  run.session.RecordCount(q);

  // A miss before the first record belongs to the stop: nothing else does.
  EXPECT_FALSE(run.Search(types, {"č1"}));
  StopContext c = run.Context();
  EXPECT_FALSE(c.record);
  ASSERT_TRUE(c.miss);
  EXPECT_EQ(MissWords(*c.miss), "BS1206 key \"\" value \"č1\"");

  run.session.ReadRecord(q);
  c = run.Context();
  ASSERT_TRUE(c.record);
  EXPECT_EQ(*c.record, 0u);
  EXPECT_FALSE(c.miss) << "the miss came before the record was read";
  EXPECT_FALSE(run.Search(prices, {"10100", "2  "}));
  c = run.Context();
  ASSERT_TRUE(c.miss);
  EXPECT_EQ(MissWords(*c.miss), "BC03N05 key \"\" value \"10100\", \"2\"");
  EXPECT_EQ(RecordWords("BQ1121", c), "BQ1121 record 0 (Doklad 000001, DatumIII 2025-01-01)");

  // The next record: a search that finds, and a code list's record read after it, do
  // not bring the earlier record's miss back; a later miss is this record's.
  run.session.ReadRecord(q);
  EXPECT_TRUE(run.Search(types, {"101"}));
  run.session.ReadRecord(types);
  c = run.Context();
  EXPECT_EQ(*c.record, 1u);
  EXPECT_FALSE(c.miss);
  EXPECT_EQ(RecordWords("BQ1121", c), "BQ1121 record 1 (Doklad 000002, DatumIII 2025-01-02)");
  EXPECT_FALSE(run.Search(types, {"999"}));
  c = run.Context();
  ASSERT_TRUE(c.miss);
  EXPECT_EQ(MissWords(*c.miss), "BS1206 key \"\" value \"999\"");
}

TEST(HostStopContext, AnInputPresentedFromARecordBeginsThereWhileTheHostKeepsTheRealNumbers) {
  HostDb db;
  for (const char* d : {"000000", "000001", "000002", "000003", "000004"}) {
    db.Add("BQ1121", {{"Doklad", d}});
  }
  HostRun run(db);
  std::uint32_t q = run.File("BQ1121");
  const std::size_t index = q - 1;
  run.session.OpenFile(q, 2);
  run.session.ReadRecord(q);
  run.session.ReadRecord(q);

  run.session.Restart();
  EXPECT_EQ(run.session.link(), Session::Link::kWaiting);
  run.session.PresentFrom(index, 2);
  run.session.Connect();
  EXPECT_THROW(run.session.ReadRecord(q), HostFailure) << "every file is closed at the restart";
  run.session.OpenFile(q, 2);
  EXPECT_EQ(run.session.RecordCount(q), 3);
  EXPECT_EQ(run.session.CurrentRecNo(q), 0);
  EXPECT_FALSE(run.session.AtEnd(q));
  run.session.ReadRecord(q);
  EXPECT_EQ(run.Doklad(q), "000002");
  EXPECT_EQ(run.session.PlaceOf(q).position, 1);
  EXPECT_EQ(run.session.PlaceOf(q).count, 3);
  EXPECT_EQ(run.session.Activity()[index].current, 2u) << "the real record number";
  EXPECT_EQ(run.Context().record, 2u);
  // What a reply brings ahead is the presented file's next record.
  EXPECT_EQ(ImageText(run.session.schema()[index].fields[4], run.session.Peek(q, 1).data()),
            "000003");
  run.session.ReadRecord(q);
  run.session.ReadRecord(q);
  EXPECT_EQ(run.Doklad(q), "000004");
  EXPECT_TRUE(run.session.AtEnd(q));
  run.session.SeekRecord(q, 0);
  EXPECT_EQ(run.Doklad(q), "000002");
  run.session.SeekRecord(q, 3);  // past the presented end: the blank record
  EXPECT_EQ(run.Doklad(q), "      ");
}

// The way back is named for a run that stands and kept more than its error record, with
// the database as a shell takes it back.
TEST(HostStopContext, TheWayBackIsNamedOnlyForAStandingStopThatKeptLines) {
  auto entry = [](const char* outcome, std::vector<const char*> appended, bool reverted) {
    RunEntry r;
    r.run = 3;
    r.outcome = outcome;
    for (const char* f : appended) {
      RunFile& rf = r.files.emplace_back();
      rf.file = f;
      rf.appended = 2;
    }
    if (reverted) r.reverted = "2026-12-24 10:00:00";
    return r;
  };
  struct Case {
    RunEntry run;
    const char* db;
    const char* hint;  // "" for none
  } cases[] = {
      {entry(kOutcomeError, {"BC00S06W", "KodChyba"}, false), "books.db",
       "what the run appended stays until it is taken back: fandhost revert books.db --run 3"},
      {entry(kOutcomeKilled, {"BC00S06V"}, false), "my books's.db",
       "what the run appended stays until it is taken back: fandhost revert 'my books'\\''s.db' "
       "--run 3"},
      {entry(kOutcomeExit, {"BC00S06V"}, false), "-x.db",
       "what the run appended stays until it is taken back: fandhost revert '-x.db' --run 3"},
      {entry(kOutcomeError, {"KodChyba"}, false), "books.db", ""},
      {entry(kOutcomeError, {"BC00S06W", "KodChyba"}, true), "books.db", ""},
      {entry(kOutcomeNormal, {"BC00S06W"}, false), "books.db", ""},
      {entry(kOutcomeRefused, {}, false), "books.db", ""},
  };
  for (const Case& c : cases) {
    std::optional<std::string> hint = RevertHint(c.run, c.db);
    EXPECT_EQ(hint.value_or(""), c.hint) << c.run.outcome << " " << c.db;
  }
}

using fand::testing::Fandhost;

std::string WithoutTimes(const std::string& s) {
  return std::regex_replace(s, std::regex("time: [0-9.]+ s"), "time: T");
}

// On the example installation, a break of the data, the summary's lines, and the
// context as the run log keeps it.
TEST(HostStopContext, SummaryLogAndReportNameTheRecordAndTheMissingValue) {
  struct Case {
    const char* what;
    const char* program;
    std::vector<const char*> breaks;  // SQL
    const char* summary;              // the whole summary, its time as "T"
    long long stop_rec;
    const char* miss_value;  // "" for none
  } cases[] = {
      {"an account missing from BS1006",
       "stockpost",
       {"DELETE FROM \"BS1006\" WHERE \"SuAu\" = '501200'"},
       "fandhost: run 1, stockpost: error stop (exit code 210): \"Ucet 501200 neexistuje v "
       "ciselniku BS1006\", Poradi 6\n"
       "fandhost:   stopped at: BQ1121 record 5 (Doklad 000203, DatumIII 2025-01-05)\n"
       "fandhost:   last search that found nothing: BS1006 key \"\" value \"501200\"\n"
       "fandhost:   records read: 6 of BQ1121\n"
       "fandhost:   records appended: BC00S06W 19 (records 0-18), BC06W06 4 (records 0-3), "
       "KodChyba 1 (records 0-0)\n"
       "fandhost:   what the run appended stays until it is taken back: fandhost revert DB "
       "--run 1\n"
       "fandhost:   time: T\n",
       5,
       "\"501200\""},
      {"a movement type with a Czech letter that BS1206 lacks",
       "stockpost",
       {"UPDATE \"BQ1121\" SET \"DP\" = 'ř1' WHERE \"Doklad\" = '000207'"},
       "fandhost: run 1, stockpost: error stop (exit code 210): \"není v BS1206\", Poradi 10\n"
       "fandhost:   stopped at: BQ1121 record 9 (Doklad 000207, DatumIII 2025-01-09)\n"
       "fandhost:   last search that found nothing: BS1206 key \"\" value \"ř1\"\n"
       "fandhost:   records read: 10 of BQ1121\n"
       "fandhost:   records appended: BC00S06W 26 (records 0-25), BC06W06 4 (records 0-3), "
       "KodChyba 1 (records 0-0)\n"
       "fandhost:   what the run appended stays until it is taken back: fandhost revert DB "
       "--run 1\n"
       "fandhost:   time: T\n",
       9,
       "\"ř1\""},
      {"a price-list entry (a key of two parts) on the first movement",
       "stockpost",
       {"DELETE FROM \"BC03N05\" WHERE \"ZavStr\" = '10100' AND \"SklPol\" = "
        "'100001000000010'"},
       "fandhost: run 1, stockpost: error stop (exit code 210): \"polozka neni v ceniku\", "
       "Poradi 1\n"
       "fandhost:   stopped at: BQ1121 record 0 (Doklad 000101, DatumIII 2025-01-01)\n"
       "fandhost:   last search that found nothing: BC03N05 key \"\" value \"10100\", "
       "\"100001000000010\"\n"
       "fandhost:   records read: 1 of BQ1121\n"
       "fandhost:   records appended: KodChyba 1 (records 0-0)\n"
       "fandhost:   time: T\n",
       0,
       "\"10100\", \"100001000000010\""},
      {"a purchase whose movement type is no estimated purchase (exit code 1)",
       "accrualpost",
       {"UPDATE \"BC04D02\" SET \"DP\" = '101' WHERE \"Doklad\" = '000502'"},
       "fandhost: V číselníku BS1206 neexistuje DP 101 pro dohadny nakup\n"
       "fandhost: run 1, accrualpost: ended (exit code 1)\n"
       "fandhost:   stopped at: BC04D02 record 1 (Doklad 000502, DatumIII 2025-01-04)\n"
       "fandhost:   records read: 2 of BC04D02\n"
       "fandhost:   records appended: BC00S06V 6 (records 0-5)\n"
       "fandhost:   what the run appended stays until it is taken back: fandhost revert DB "
       "--run 1\n"
       "fandhost:   time: T\n",
       1,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostDb db;
    db.LoadExamples();
    for (const char* sql : c.breaks) db.Exec(sql);
    RunResult r = Fandhost({"run", db.path(), BinPath(c.program)});
    // The database as the way back names it: a path, or a connection string quoted.
    std::string summary =
        std::regex_replace(WithoutTimes(r.output), std::regex("fandhost revert .* --run "),
                           "fandhost revert DB --run ");
    EXPECT_EQ(summary, c.summary);

    // The log keeps the context beside the program's message, which stays as written.
    EXPECT_EQ(db.Query("SELECT stop_rec FROM _runs WHERE run = 1"), std::to_string(c.stop_rec));
    EXPECT_EQ(db.Query("SELECT miss_value FROM _runs WHERE run = 1"), c.miss_value);
    EXPECT_EQ(db.Query("SELECT message FROM _runs WHERE run = 1"),
              db.Query("SELECT rtrim(\"Hlaseni\") FROM \"KodChyba\""));

    // The report: the same lines under the outcome, and in CSV.
    RunResult report = Fandhost({"report", db.path()});
    EXPECT_EQ(report.exit_code, kExitOk) << report.output;
    for (const char* line :
         {"stopped at", "last search that found nothing", "what the run appended"}) {
      std::size_t in_summary = r.output.find(line);
      if (in_summary == std::string::npos) continue;
      std::string text = r.output.substr(in_summary, r.output.find('\n', in_summary) - in_summary);
      EXPECT_NE(report.output.find("\n  " + text + "\n"), std::string::npos) << text << "\n"
                                                                             << report.output;
    }
    RunResult csv = Fandhost({"report", "--csv", db.path()});
    EXPECT_NE(csv.output.find("\nstopped at,"), std::string::npos) << csv.output;

    // A dry run says the same of the stop, but keeps nothing to take back.
    ASSERT_EQ(Fandhost({"revert", db.path(), "--run", "1"}).exit_code, kExitOk);
    RunResult dry = Fandhost({"run", "--dry-run", db.path(), BinPath(c.program)});
    EXPECT_NE(dry.output.find("stopped at: "), std::string::npos) << dry.output;
    EXPECT_EQ(dry.output.find("fandhost revert"), std::string::npos) << dry.output;
  }
}

// The way back names the database as a shell takes it back, and a password in a server's
// connection string never (the test cluster asks for none, and takes one given).
TEST(HostStopContext, TheWayBackNeverShowsAPassword) {
  if (!OnServer()) GTEST_SKIP() << "a file has no password";
  HostDb db;
  db.LoadExamples();
  db.Exec("DELETE FROM \"BS1006\" WHERE \"SuAu\" = '501200'");
  const std::string with_password =
      db.path() +
      (db.path().find("://") != std::string::npos ? "&password=hush" : " password=hush");
  std::vector<RunResult> said;
  said.push_back(Fandhost({"run", with_password, BinPath("stockpost")}));  // the summary
  EXPECT_EQ(said.back().exit_code, kExitErrorStop) << said.back().output;
  said.push_back(Fandhost({"run", with_password, BinPath("stockpost")}));  // the guard
  EXPECT_EQ(said.back().exit_code, kExitPostedAlready) << said.back().output;
  said.push_back(Fandhost({"check", with_password, BinPath("stockpost")}));  // what stands
  said.push_back(Fandhost({"report", with_password}));
  for (const RunResult& r : said) {
    EXPECT_NE(r.output.find("fandhost revert '"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("hush"), std::string::npos) << r.output;
  }
}

// A run log made without the context's columns gets them at the next run, in the
// run's transaction, and its earlier runs are reported as before.
TEST(HostStopContext, ALogWithoutTheColumnsGetsThemAtTheNextRun) {
  HostDb db;
  db.LoadExamples();
  ASSERT_EQ(Fandhost({"run", db.path(), BinPath("accrualpost")}).exit_code, kExitOk);
  for (const char* column :
       {"stop_rec", "stop_doklad", "stop_datum", "miss_file", "miss_key", "miss_value"}) {
    db.Exec(std::string("ALTER TABLE _runs DROP COLUMN ") + column);
  }
  EXPECT_EQ(Fandhost({"report", db.path()}).exit_code, kExitOk);
  db.Exec("DELETE FROM \"BS1006\" WHERE \"SuAu\" = '501200'");
  ASSERT_EQ(Fandhost({"run", "--dry-run", db.path(), BinPath("stockpost")}).exit_code,
            kExitErrorStop);
  EXPECT_EQ(db.Query(OnServer() ? "SELECT count(*) FROM information_schema.columns WHERE "
                                  "table_schema = current_schema() AND table_name = '_runs' AND "
                                  "column_name = 'stop_rec'"
                                : "SELECT count(*) FROM pragma_table_info('_runs') WHERE name = "
                                  "'stop_rec'"),
            "0")
      << "a dry run leaves the log as it was";
  ASSERT_EQ(Fandhost({"run", db.path(), BinPath("stockpost")}).exit_code, kExitErrorStop);
  EXPECT_EQ(db.Query("SELECT stop_doklad || ' ' || miss_file FROM _runs WHERE run = 2"),
            "000203 BS1006");
  EXPECT_EQ(db.Query("SELECT count(*) FROM _runs WHERE run = 1 AND stop_rec IS NULL"), "1");
  RunResult report = Fandhost({"report", db.path(), "--run", "1"});
  EXPECT_EQ(report.exit_code, kExitOk) << report.output;
  EXPECT_EQ(report.output.find("stopped at"), std::string::npos) << report.output;
}

}  // namespace
}  // namespace fand::host

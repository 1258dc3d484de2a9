// What the host keeps of a run: the run log, the trace from a journal line to its input
// record, the refusal of an input posted already, the dry run, revert, and the report.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/dml.h"
#include "common/exit_codes.h"
#include "common/real.h"
#include "common/startup.h"
#include "host/engine/session.h"
#include "host/runs/report.h"
#include "host/runs/sha256.h"
#include "host/storage/run_log_store.h"
#include "host/storage/schema.h"
#include "host/storage/sql.h"
#include "host/storage/threads.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand::host {
namespace {

using fand::testing::BinPath;
using fand::testing::HostDb;
using fand::testing::OnServer;
using fand::testing::RunCommand;
using fand::testing::RunResult;

RunResult Fandhost(
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {}) {
  std::vector<std::string> argv = {BinPath("fandhost")};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, env);
}

// This test binary, started by `fandhost run` with kAppendTo set to the name of a
// file, is a program that reads its input Vstup to its end and appends two records to
// that file (Vstup itself or another with a field Kod). With kReads it reads only that
// many records, or with "twice" the whole file twice over.
constexpr const char* kAppendTo = "FAND_TEST_APPEND_TO";
constexpr const char* kReads = "FAND_TEST_READS";

const bool kStartedAsProgram = [] {
  const char* target = std::getenv(kAppendTo);
  if (!target) return false;
  TerminalConsole console;
  std::_Exit(RunHosted(ProcessRun(console), [target](Dml& dml, Console&) {
    FileHandle vstup = dml.FileByName("Vstup");
    const bool other = std::string_view(target) != "Vstup";
    FileHandle out = other ? dml.FileByName(target) : vstup;
    FieldHandle kod = dml.FieldByName(out, "Kod");
    if (other) dml.OpenFileDefault(vstup);
    dml.OpenForWriting(out);
    const char* reads = std::getenv(kReads);
    const bool twice = reads && std::string_view(reads) == "twice";
    std::int32_t n = dml.RecordCount(vstup);
    if (reads && !twice) n = std::min(n, static_cast<std::int32_t>(std::atoi(reads)));
    for (std::int32_t i = 0; i < n; ++i) dml.ReadRecord(vstup);
    if (twice) {
      dml.CloseFile(vstup);
      dml.OpenFileDefault(vstup);
      for (std::int32_t i = 0; i < n; ++i) dml.ReadRecord(vstup);
    }
    for (std::string_view text : {"new1", "new2"}) {
      dml.SetString(out, kod, text);
      dml.AppendRecord(out);
    }
    dml.CloseFile(vstup);
    if (other) dml.CloseFile(out);
  }));
}();

RunResult RunUnder(HostDb& db, const std::string& program, std::vector<std::string> options = {}) {
  std::vector<std::string> args = {"run"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(db.path());
  args.push_back(BinPath(program));
  return Fandhost(args);
}

// The example installation, with one account removed so that stockpost stops at its
// sixth movement (poradi 6) after posting the first five.
// (Names quoted, rowid given in the SQL below: a server folds unquoted names to lower case
// and has its record order in a column an insert must fill.)
void BreakAccount(HostDb& db) { db.Exec("DELETE FROM \"BS1006\" WHERE \"SuAu\" = '501200'"); }

TEST(HostRunLog, NormalEndErrorStopAndKilledProgramAreLogged) {
  HostDb db;
  db.LoadExamples();
  BreakAccount(db);
  RunResult r = RunUnder(db, "stockpost");
  ASSERT_EQ(r.exit_code, kExitErrorStop) << r.output;
  // The summary names the outcome, the error record of this run, the counts.
  EXPECT_NE(r.output.find("fandhost: run 1, stockpost: error stop (exit code 210): "
                          "\"Ucet 501200 neexistuje v ciselniku BS1006\", Poradi 6"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("records read: 6 of BQ1121"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("KodChyba 1 (records 0-0)"), std::string::npos) << r.output;

  db.Add("BS1006", {{"SuAu", "501200"}, {"CHARSUAU", "2"}});
  r = RunUnder(db, "accrualpost", {"--quiet"});
  ASSERT_EQ(r.exit_code, kExitOk) << r.output;
  EXPECT_EQ(r.output, "");
  // Killed after its Connect (the stopped run 1 stands: --again). A program killed
  // before it connected changed nothing and is not logged.
  r = Fandhost({"run", "--again", db.path(), BinPath("stockpost")},
               {{"FAND_PROGRAM_KILL_AFTER", "1"}});
  EXPECT_EQ(r.exit_code, kExitSignalBase + SIGKILL);
  EXPECT_NE(r.output.find("killed by signal 9"), std::string::npos) << r.output;
  r = Fandhost({"run", db.path(), "/bin/sh", "-c", "kill -KILL $$"});
  EXPECT_EQ(r.exit_code, kExitSignalBase + SIGKILL);
  EXPECT_NE(r.output.find("killed by signal 9"), std::string::npos) << r.output;

  Connection c(db.path(), Connection::Mode::kExisting);
  std::vector<RunEntry> runs = ReadRuns(c);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].run, 1);
  EXPECT_EQ(runs[0].program, "stockpost");
  EXPECT_EQ(runs[0].outcome, kOutcomeError);
  EXPECT_EQ(runs[0].exit_code, kExitErrorStop);
  EXPECT_EQ(runs[0].message, "Ucet 501200 neexistuje v ciselniku BS1006");
  EXPECT_EQ(runs[0].poradi, 6.0);
  EXPECT_EQ(runs[0].input, "BQ1121");
  EXPECT_EQ(runs[0].records_read, 6u);
  ASSERT_NE(runs[0].File("BC00S06W"), nullptr);
  EXPECT_EQ(runs[0].File("BC00S06W")->appended, 19u);
  EXPECT_EQ(runs[0].File("BC00S06W")->first_rec, 0u);
  EXPECT_EQ(runs[0].File("KodChyba")->appended, 1u);
  EXPECT_EQ(runs[0].File("BQ1121")->digest.size(), 64u);
  EXPECT_FALSE(runs[0].started.empty());
  EXPECT_FALSE(runs[0].ended.empty());

  EXPECT_EQ(runs[1].run, 2);
  EXPECT_EQ(runs[1].outcome, kOutcomeNormal);
  EXPECT_EQ(runs[1].input, "BC04D02");
  EXPECT_EQ(runs[1].File("BC00S06V")->appended, 17u);
  EXPECT_EQ(runs[1].File("KodChyba"), nullptr);

  EXPECT_EQ(runs[2].run, 3);
  EXPECT_EQ(runs[2].program, "stockpost");
  EXPECT_EQ(runs[2].outcome, kOutcomeKilled);
  EXPECT_EQ(runs[2].signal, 9);
  EXPECT_EQ(runs[2].input, "");

  r = Fandhost({"runs", db.path()});
  EXPECT_EQ(r.exit_code, kExitOk);
  EXPECT_NE(r.output.find("error stop"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("BC00S06V 17 (0-16)"), std::string::npos) << r.output;
}

TEST(HostRunLog, TheInputIsTheFileCountedAndReadInSequence) {
  auto file = [](const char* name, std::size_t reads, bool counted, bool positioned,
                 std::uint64_t last_read) {
    FileActivity a;
    a.name = name;
    a.reads = reads;
    a.counted = counted;
    a.positioned = positioned;
    a.last_read = last_read;
    return a;
  };
  struct Case {
    std::vector<FileActivity> files;
    int input;
  } cases[] = {
      // A code list read after each search, more often than the input: not the input.
      {{file("BS1006", 90, false, true, 95), file("BQ1121", 20, true, false, 96)}, 1},
      // A counted file that is also searched (BS1012) is no input.
      {{file("BS1012", 30, true, true, 50), file("BQ1121", 20, true, false, 40)}, 1},
      // A parameter file read once without a count is no input; an empty input is one.
      {{file("BC06W01", 1, false, false, 1), file("BQ1121", 0, true, false, 0)}, 1},
      // On a tie, the file read last.
      {{file("A", 1, true, false, 2), file("B", 1, true, false, 1)}, 0},
      {{file("A", 3, true, false, 2), file("B", 4, true, false, 1)}, 1},
      {{file("BS1006", 5, false, true, 5)}, -1},
      {{}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(InputFile(c.files), c.input);
}

TEST(HostRunLog, AProgramThatTheHostRefusesIsLoggedAsRefused) {
  HostDb db;
  // A Connect of interface version 0x28 over the channel, then the exit code 1 that a
  // refused program ends with.
  RunResult r = Fandhost({"run", db.path(), "/bin/sh", "-c",
                          "printf '\\020\\000\\000\\000\\000FDML\\003\\000\\050\\000\\000\\000\\000"
                          "\\000\\000\\000\\000' >&$DMLADDR; sleep 0.2; exit 1"});
  EXPECT_EQ(r.exit_code, kExitRefused) << r.output;
  EXPECT_NE(r.output.find("fandhost: program refused: the program has interface version 0x28"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("fandhost: run 1, sh: refused by the host (exit code 1)"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(db.Query("SELECT outcome FROM _runs WHERE run = 1"), "refused");
}

// Every journal line leads back to the record of the input it came from with one join
// on the record number; its Doklad and date are that record's.
TEST(HostTrace, JournalLinesLeadBackToTheirMovementAndPurchase) {
  HostDb db;
  db.LoadExamples();
  ASSERT_EQ(RunUnder(db, "stockpost").exit_code, kExitOk);
  ASSERT_EQ(RunUnder(db, "accrualpost").exit_code, kExitOk);
  struct Case {
    const char* journal;
    const char* input;
    std::size_t lines;
  } cases[] = {{"BC00S06W", "BQ1121", 84}, {"BC00S06V", "BC04D02", 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal);
    std::string j = QuoteIdentifier(c.journal), in = QuoteIdentifier(c.input);
    std::string join = " FROM " + j +
                       " AS j JOIN (SELECT row_number() OVER (ORDER BY rowid) - 1 AS rec, * FROM " +
                       in + ") AS m ON m.rec = j._input_rec";
    EXPECT_EQ(db.Query("SELECT count(*)" + join), std::to_string(c.lines));
    // The line's Doklad is a prefix digit, a movement type (the record's, or the type
    // a transfer re-posts under) and the record's Doklad.
    EXPECT_EQ(db.Query("SELECT count(*)" + join + " WHERE " +
                       (OnServer() ? "right(rtrim(j.\"Doklad\"), 6)" : "substr(j.Doklad, -6)") +
                       " <> m.\"Doklad\""),
              "0");
    EXPECT_EQ(db.Query("SELECT count(DISTINCT j._run)" + join), "1");
  }
  // accrualpost passes over records 2 and 5 (record numbers 1 and 4): no line from them.
  EXPECT_EQ(
      db.Query(OnServer() ? "SELECT string_agg(DISTINCT _input_rec::text, ',' ORDER BY "
                            "_input_rec::text) FROM \"BC00S06V\""
                          : "SELECT group_concat(DISTINCT _input_rec) FROM (SELECT _input_rec "
                            "FROM BC00S06V ORDER BY 1)"),
      "0,2,3,5");
  // Export leaves the trace out unless asked.
  RunResult r = Fandhost({"export", db.path(), "BC00S06V"});
  EXPECT_EQ(r.output.find("_run"), std::string::npos);
  r = Fandhost({"export", "--trace", db.path(), "BC00S06V"});
  EXPECT_NE(r.output.find(",_run,_input_rec\n"), std::string::npos) << r.output.substr(0, 300);
  EXPECT_NE(r.output.find(",2,0\n"), std::string::npos);
}

TEST(HostDoublePosting, SecondRunOverTheSameInputIsRefusedUnlessAgain) {
  HostDb db;
  db.LoadExamples();
  ASSERT_EQ(RunUnder(db, "stockpost").exit_code, kExitOk);
  std::string before = db.Dump();
  // Not even started: a program that would leave a mark is refused the same way.
  RunResult r = RunUnder(db, "stockpost");
  EXPECT_EQ(r.exit_code, kExitPostedAlready);
  EXPECT_NE(r.output.find("fandhost: stockpost has posted this BQ1121 already: run 1"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("--again"), std::string::npos);
  EXPECT_EQ(db.Dump(), before);

  // Another program is no double posting; a changed record is refused with the rest,
  // which are posted still.
  EXPECT_EQ(RunUnder(db, "accrualpost").exit_code, kExitOk);
  db.Exec("UPDATE \"BQ1121\" SET \"CenaU\" = \"CenaU\" + 1 WHERE poradi = 1");
  EXPECT_EQ(RunUnder(db, "stockpost", {"--quiet"}).exit_code, kExitPostedAlready);
  EXPECT_EQ(RunUnder(db, "stockpost", {"--quiet", "--again"}).exit_code, kExitOk);
  db.Exec("UPDATE \"BQ1121\" SET \"CenaU\" = \"CenaU\" - 1 WHERE poradi = 1");
  r = RunUnder(db, "stockpost");
  EXPECT_EQ(r.exit_code, kExitPostedAlready);  // back to what run 1 posted

  r = RunUnder(db, "stockpost", {"--again"});
  EXPECT_EQ(r.exit_code, kExitOk) << r.output;
  EXPECT_EQ(db.Count("BC00S06W"), 3 * 84u);
  EXPECT_EQ(db.Query("SELECT max(run) FROM _runs"), "4");

  // A reverted run and a run that stopped do not count as posted.
  HostDb other;
  other.LoadExamples();
  BreakAccount(other);
  EXPECT_EQ(RunUnder(other, "stockpost").exit_code, kExitErrorStop);
  // Refused while the stopped run stands; let through, it stops again.
  EXPECT_EQ(RunUnder(other, "stockpost").exit_code, kExitPostedAlready);
  EXPECT_EQ(RunUnder(other, "stockpost", {"--again"}).exit_code, kExitErrorStop);
  ASSERT_EQ(Fandhost({"revert", other.path(), "--run", "2"}).exit_code, kExitOk);
  ASSERT_EQ(Fandhost({"revert", other.path(), "--run", "1"}).exit_code, kExitOk);
  other.Add("BS1006", {{"SuAu", "501200"}, {"CHARSUAU", "2"}});
  EXPECT_EQ(RunUnder(other, "stockpost").exit_code, kExitOk);
  ASSERT_EQ(Fandhost({"revert", other.path(), "--run", "3"}).exit_code, kExitOk);
  EXPECT_EQ(RunUnder(other, "stockpost").exit_code, kExitOk);
}

TEST(HostRevert, TakesBackANormalRunAndAnErrorStopExactly) {
  HostDb db;
  db.LoadExamples();
  db.Add("KodChyba", {{"Hlaseni", "older"}, {"Poradi", "1"}});
  BreakAccount(db);
  std::string before = db.Dump(/*host_tables=*/false);
  ASSERT_EQ(RunUnder(db, "stockpost").exit_code, kExitErrorStop);
  EXPECT_EQ(db.Count("KodChyba"), 2u);
  RunResult r = Fandhost({"revert", db.path(), "--run", "1"});
  ASSERT_EQ(r.exit_code, kExitOk) << r.output;
  EXPECT_NE(r.output.find("19 from BC00S06W, 4 from BC06W06, 1 from KodChyba"), std::string::npos)
      << r.output;
  EXPECT_EQ(db.Dump(false), before);  // the older error record stays
  EXPECT_NE(db.Query("SELECT reverted FROM _runs WHERE run = 1"), "");
  r = Fandhost({"revert", db.path(), "--run", "1"});
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_NE(r.output.find("reverted already"), std::string::npos) << r.output;

  // Mended data, a normal run, its revert.
  db.Add("BS1006", {{"SuAu", "501200"}, {"CHARSUAU", "2"}});
  before = db.Dump(false);
  ASSERT_EQ(RunUnder(db, "stockpost").exit_code, kExitOk);
  EXPECT_EQ(db.Count("BC00S06W"), 84u);
  ASSERT_EQ(Fandhost({"revert", db.path(), "--run", "2"}).exit_code, kExitOk);
  EXPECT_EQ(db.Dump(false), before);
  EXPECT_EQ(db.Query("SELECT count(*) FROM _runs WHERE reverted IS NOT NULL"), "2");
}

TEST(HostRevert, IsRefusedWhileALaterRunAppendedToTheSameFiles) {
  HostDb db;
  db.LoadExamples();
  ASSERT_EQ(RunUnder(db, "stockpost").exit_code, kExitOk);
  ASSERT_EQ(RunUnder(db, "accrualpost").exit_code, kExitOk);             // other files: no obstacle
  ASSERT_EQ(RunUnder(db, "stockpost", {"--again"}).exit_code, kExitOk);  // the same files
  std::string before = db.Dump();
  RunResult r = Fandhost({"revert", db.path(), "--run", "1"});
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_NE(r.output.find("run 3 (stockpost) appended to BC00S06W after run 1; revert run 3 first"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(db.Dump(), before);

  // Records changed by hand since: refused, nothing changed.
  db.Exec("DELETE FROM \"BC00S06W\" WHERE rowid = (SELECT max(rowid) FROM \"BC00S06W\")");
  before = db.Dump();
  r = Fandhost({"revert", db.path(), "--run", "3"});
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_NE(r.output.find("no longer holds exactly the 84 records"), std::string::npos) << r.output;
  EXPECT_EQ(db.Dump(), before);
  db.Exec("DELETE FROM _run_files WHERE run = 3");
  db.Exec("UPDATE _runs SET reverted = 'by hand' WHERE run = 3");

  EXPECT_EQ(Fandhost({"revert", db.path(), "--run", "1"}).exit_code, kExitOk);
  EXPECT_EQ(Fandhost({"revert", db.path(), "--run", "2"}).exit_code, kExitOk);
  EXPECT_EQ(db.Count("BC00S06V"), 0u);
  EXPECT_EQ(db.Count("BC00S06W"), 83u);  // the lines of run 3 that were left
  r = Fandhost({"revert", db.path(), "--run", "9"});
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_NE(r.output.find("no run 9"), std::string::npos) << r.output;
}

TEST(HostDryRun, KeepsNothingAndPrintsTheReport) {
  for (bool error_stop : {false, true}) {
    SCOPED_TRACE(error_stop);
    HostDb db;
    db.LoadExamples();
    if (error_stop) BreakAccount(db);
    std::string before = db.Dump();
    RunResult r = RunUnder(db, "stockpost", {"--dry-run"});
    EXPECT_EQ(r.exit_code, error_stop ? kExitErrorStop : kExitOk) << r.output;
    EXPECT_EQ(db.Dump(), before);
    EXPECT_NE(r.output.find("Dry run of stockpost (nothing kept)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("BC00S06W: trial balance"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("dry run: nothing kept"), std::string::npos) << r.output;
    if (error_stop) {
      EXPECT_NE(r.output.find("Error stop, KodChyba record 0: \"Ucet 501200"), std::string::npos);
    }
  }
  // A dry run takes no number and is no posting.
  HostDb db;
  db.LoadExamples();
  ASSERT_EQ(RunUnder(db, "stockpost", {"--dry-run", "-q"}).exit_code, kExitOk);
  RunResult r = RunUnder(db, "stockpost");
  EXPECT_EQ(r.exit_code, kExitOk) << r.output;
  EXPECT_NE(r.output.find("run 1, stockpost"), std::string::npos) << r.output;
}

// A database made before the trace columns and the run log: it runs, and its runs are
// logged and can be reverted by their record ranges.
TEST(HostRunLog, DatabaseWithoutTraceColumnsOrLogStillRuns) {
  HostDb db;
  db.LoadExamples();
  db.Exec("DROP TABLE _run_files");
  // On a server the records of the runs refer to their run.
  db.Exec(OnServer() ? "DROP TABLE _runs CASCADE" : "DROP TABLE _runs");
  Connection c(db.path(), Connection::Mode::kExisting);
  for (const FileSchema& f : ReadSchema(c)) {
    c.Exec("ALTER TABLE " + QuoteIdentifier(f.name) + " DROP COLUMN _run");
    c.Exec("ALTER TABLE " + QuoteIdentifier(f.name) + " DROP COLUMN _input_rec");
  }
  RunResult r = RunUnder(db, "stockpost");
  ASSERT_EQ(r.exit_code, kExitOk) << r.output;
  EXPECT_EQ(db.Count("BC00S06W"), 84u);
  EXPECT_EQ(db.Query(OnServer() ? "SELECT count(*) FROM information_schema.columns WHERE "
                                  "table_schema = current_schema() AND table_name = 'BC00S06W' AND "
                                  "column_name LIKE '\\_%' ESCAPE '\\' AND column_name <> '_rec'"
                                : "SELECT count(*) FROM pragma_table_info('BC00S06W') WHERE name "
                                  "LIKE '\\_%' ESCAPE '\\'"),
            "0");
  r = Fandhost({"report", db.path()});
  EXPECT_EQ(r.exit_code, kExitOk) << r.output;
  EXPECT_NE(r.output.find("per movement: not known, BC00S06W has no trace columns"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(RunUnder(db, "stockpost").exit_code, kExitPostedAlready);
  EXPECT_EQ(Fandhost({"revert", db.path(), "--run", "1"}).exit_code, kExitOk);
  EXPECT_EQ(db.Count("BC00S06W"), 0u);
}

// The report over a journal whose balances are known by hand: two documents, one of
// which (and its second movement) does not balance, a natural-unit line, an account
// with a Czech letter.
TEST(HostReport, TotalsOfASmallJournal) {
  HostDb db;
  db.Add("BS1202P", {{"DP", "101"}, {"SuAuNatur", "911000"}});
  db.Add("BC00S06W", {{"Doklad", "3101000001"}});  // before the run: not in the report
  auto line = [&](const char* doklad, const char* rid, const char* svz, const char* md,
                  const char* dal, const char* datum, int rec) {
    db.Exec(std::string("INSERT INTO \"BC00S06W\" (rowid, \"Doklad\", \"SuAuRid\", \"SuAuSvz\", "
                        "\"KcsMD\", \"KcsDal\", \"Datum\", _run, _input_rec) VALUES ((SELECT "
                        "coalesce(max(rowid), 0) + 1 FROM \"BC00S06W\"), '") +
            doklad + "', '" + rid + "', '" + svz + "', " + md + ", " + dal + ", " + datum +
            ", 1, " + std::to_string(rec) + ")");
  };
  line("3101000101", "112100", "321000", "100.10", "0", "739252", 0);
  line("3101000101", "321000", "112100", "0", "100.10", "739252", 0);
  line("3101000101", "911000", "000000", "5", "0", "739252", 0);  // a quantity
  line("3101000102", "112100", "321000", "20.05", "0", "739253", 1);
  line("3101000102", "5Č1000", "112100", "0", "-0.95", "739253", 1);
  line("3101000102", "321000", "112100", "0", "20", "739253", 2);
  RunEntry run;
  run.run = 1;
  run.program = "stockpost";
  run.outcome = kOutcomeNormal;
  run.input = "BQ1121";
  run.records_read = 3;
  run.files.push_back({"BC00S06W", false, 0, 6, 1, 2, 7, "", ""});
  Database c(db.path(), Database::Mode::kExisting);
  std::string text = BuildReport(c, ReadSchema(c), run, ReportFormat::kText);
  EXPECT_NE(text.find("Appended: BC00S06W 6 (records 1-6)"), std::string::npos) << text;
  EXPECT_NE(text.find("  Account   Debit  Credit  Balance  Lines\n"
                      "  112100   120.15    0.00   120.15      2\n"
                      "  321000     0.00  120.10  -120.10      2\n"
                      "  5Č1000     0.00   -0.95     0.95      1\n"
                      "  Total    120.15  119.15     1.00      5\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  3101000101  2025-01-01  100.10  100.10     0.00      2\n"
                      "  3101000102  2025-01-02   20.05   19.05     1.00      3\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  911000    5.00    0.00     5.00      1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("movement BQ1121 record 1 does not balance: debit 20.05, credit -0.95, "
                      "difference 21.00"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("movement BQ1121 record 2 does not balance"), std::string::npos) << text;
  EXPECT_EQ(text.find("record 0 does not"), std::string::npos) << text;
  EXPECT_NE(
      text.find("document 3101000102 does not balance: debit 20.05, credit 19.05, difference 1.00"),
      std::string::npos)
      << text;

  std::string csv = BuildReport(c, ReadSchema(c), run, ReportFormat::kCsv);
  EXPECT_EQ(csv.rfind("section,file,key,date,debit,credit,balance,lines\n", 0), 0u) << csv;
  EXPECT_NE(csv.find("account,BC00S06W,5Č1000,,0.00,-0.95,0.95,1\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("document,BC00S06W,3101000102,2025-01-02,20.05,19.05,1.00,3\n"),
            std::string::npos);
  EXPECT_NE(csv.find("quantity,BC00S06W,911000,,5.00,0.00,5.00,1\n"), std::string::npos);
}

TEST(HostDigest, Sha256OfKnownTextsAndTheDigestOfAFileAsTheProgramSeesIt) {
  struct Case {
    std::string text;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    Sha256 h;
    // In uneven pieces, so that block boundaries fall inside an Add.
    for (std::size_t at = 0; at < c.text.size(); at += 77)
      h.Add(std::string_view(c.text).substr(at, 77));
    EXPECT_EQ(h.Hex(), c.hex) << c.text.size();
  }

  HostDb db;
  db.Exec(
      "INSERT INTO \"KodChyba\" (rowid, \"Hlaseni\", \"Poradi\", _run) VALUES (1, 'x   ', 1, 7), "
      "(2, NULL, NULL, NULL), (3, 'a,b', 0.5, 1)");
  Connection c(db.path(), Connection::Mode::kExisting);
  const FileSchema* kodchyba = nullptr;
  std::vector<FileSchema> schema = ReadSchema(c);
  for (const FileSchema& f : schema) {
    if (f.name == "KodChyba") kodchyba = &f;
  }
  ASSERT_NE(kodchyba, nullptr);
  // SHA-256 of "Hlaseni,Poradi\nx,1\n,0\n\"a,b\",0.5\n": the trace columns do not count.
  EXPECT_EQ(FileDigest(c, *kodchyba),
            "a81c41cf07f189473beca249f70b2d06780cb665ceeaab2a083877bdfabac8ea");
  EXPECT_EQ(FileDigest(c, *kodchyba, 1),
            "c6589376cf637669be34348cb39d73c572df194533343df76df3da42c523ed5a");
}

TEST(HostDigest, Sha256ThroughTheProcessorsInstructionsAndPortablyAgree) {
  // Texts of every length around the block size and the padding's limit, in pieces
  // that split blocks in every way.
  std::string text;
  for (int i = 0; i < 300; ++i) text.push_back(static_cast<char>(i * 37 + i / 7));
  for (std::size_t size : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 200, 300}) {
    for (std::size_t piece : {1, 13, 64, 300}) {
      Sha256 fastest, portable(Sha256::Engine::kPortable);
      for (std::size_t at = 0; at < size; at += piece) {
        std::string_view part = std::string_view(text).substr(at, std::min(piece, size - at));
        fastest.Add(part);
        portable.Add(part);
      }
      EXPECT_EQ(fastest.Hex(), portable.Hex()) << size << " in pieces of " << piece;
    }
  }
  Sha256 portable(Sha256::Engine::kPortable);
  portable.Add("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  EXPECT_EQ(portable.Hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// The readers a parallel digest may use under the thread setting (threads.h): none
// under FANDHOST_THREADS=1, where the file is read on the caller's connection.
std::size_t ParallelReaders() { return ThreadSetting() > 1 ? ThreadSetting() : 0; }

// Stored run logs hold digests that later runs compare against: the digest of every
// kind of stored value must stay byte for byte what it is. The fixture stores what a
// database may hold, well formed or not; the expected CSV is what the program sees.
TEST(HostDigest, EveryKindOfStoredValueGivesItsKnownDigest) {
  // Values that only a SQLite file can hold (BLOBs, texts that are no UTF-8, a text in a
  // Real), and its write-ahead log.
  FAND_SKIP_ON_SERVER();
  using namespace std::literals;
  HostDb db;
  db.Exec(
      "CREATE TABLE Zkouska (\"Název\" CHAR(5), Cena REAL, Priznak BOOLEAN, Popis CHAR(2));"
      "CREATE TABLE Jedno (Kod CHAR(3));"
      "INSERT INTO Jedno VALUES ('a  '), (NULL), ('   '), ('xyzw');");
  // Each case: the SQL of the four values, and the CSV line of the record.
  struct Case {
    const char* values;
    std::string_view line;
  } cases[] = {
      {"'abc', 1, 1, 'ab'", "abc,1,1,ab\n"},
      {"'abc  ', 0, 0, 'a '", "abc,0,0,a\n"},
      {"'abcdefgh', -0.0, NULL, NULL", "abcde,0,0,\n"},
      {"'abcd efg', 1e-7, '1', '  '", "abcd,1e-07,1,\n"},
      {"'Žluťoučký kůň', 0.1, 'ano', 'ŽÁ'", "Žluťo,0.1,ano,ŽÁ\n"},
      {"'ŽÁ   ', 123.45, 1.5, 'Ř '", "ŽÁ,123.45,1.5,Ř\n"},
      {"'   ', -5, X'01', 'áé'", ",-5,\x01,áé\n"},
      {"NULL, NULL, NULL, NULL", ",0,0,\n"},
      {"'', 1e15, 0, ''", ",1e+15,0,\n"},
      {"'a,b', 1e20, 1, 'a,'", "\"a,b\",1e+20,1,\"a,\"\n"},
      {"'a\"b', 12345678901234567, 1, '\"'", "\"a\"\"b\",1.234567890123e+16,1,\"\"\"\"\n"},
      {"'a' || char(10) || 'b', 1e38, 1, 'x' || char(13)", "\"a\nb\",1e+38,1,\"x\r\"\n"},
      {"'a' || char(13) || char(10), 1e39, 1, char(10) || ' '", "\"a\r\n\",1.0e+39,1,\"\n\"\n"},
      {"'€uro a dále  ', 9e999, 1, '€ '", "€uro a dále  ,Inf,1,€ \n"},
      {"CAST(X'C328616263646566' AS TEXT), -9e999, 1, CAST(X'E282' AS TEXT)",
       "\xC3(abcdef,-Inf,1,\xE2\x82\n"},
      {"CAST(X'6100626364656667' AS TEXT), 1.7e-38, 1, 'a' || char(9)",
       "a\x00"
       "bcd,1.7e-38,1,a\t\n"sv},
      {"12345678, 1e-40, 1, 7", "12345,0,1,7\n"},
      {"X'41424344454647', 'abc', 1, X'4120'", "ABCDE,abc,1,A\n"},
      {"'abcdéfg', '1.5', 1, 'é '", "abcdé,1.5,1,é\n"},
      {"'ab' || char(160), ' 12 ', 1, char(160) || char(160)", "ab\u00A0,12,1,\u00A0\u00A0\n"},
      {"'abcd' || char(160) || 'x', X'00', 1, 'a'", "abcd\u00A0,0,1,a\n"},
      {"'ŽŽŽŽ ', 1099511627776, 1, 'a'", "ŽŽŽŽ,1099511627776,1,a\n"},
      {"'x', 1099511627777, 1, 'a'", "x,1099511627776,1,a\n"},
      {"'x', -1099511627775, 1, 'a'", "x,-1099511627775,1,a\n"},
      {"'x', 0.1 + 0.2, 1, 'a'", "x,0.3,1,a\n"},
      {"'x', 100000000000000.5, 1, 'a'", "x,100000000000000,1,a\n"},
      {"'x', 999999999999999.9, 1, 'a'", "x,1e+15,1,a\n"},
      {"'x', 0.000001, 1, 'a'", "x,1e-06,1,a\n"},
      {"'x', 0.00000099999999, 1, 'a'", "x,9.9999999e-07,1,a\n"},
      {"'x', -2.5e-30, 1, 'a'", "x,-2.5e-30,1,a\n"},
      {"'x', 8.5e37, 1, 'a'", "x,8.5e+37,1,a\n"},
      {"'x', 3.1415926535897932, 1, 'a'", "x,3.14159265359,1,a\n"},
      {"'x', 9007199254740993, 1, 'a'", "x,9.00719925474e+15,1,a\n"},
      {"'x', -9223372036854775808, 1, 'a'", "x,-9.223372036855e+18,1,a\n"},
  };
  std::string csv = "Název,Cena,Priznak,Popis\n";
  std::string first_three = csv;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    db.Exec(std::string("INSERT INTO Zkouska VALUES (") + cases[i].values + ")");
    csv += cases[i].line;
    if (i < 3) first_three += cases[i].line;
  }
  Connection c(db.path(), Connection::Mode::kExisting);
  std::vector<FileSchema> schema = ReadSchema(c);
  auto file = [&](const std::string& name) {
    for (const FileSchema& f : schema) {
      if (f.name == name) return f;
    }
    ADD_FAILURE() << name;
    return FileSchema{};
  };
  auto hex = [](std::string_view text) {
    Sha256 h;
    h.Add(text);
    return h.Hex();
  };
  FileSchema zkouska = file("Zkouska"), jedno = file("Jedno");
  // The digests as the run logs hold them, and the CSV they are of.
  const char* kWhole = "1b2ef2d22a8e2cf4c42d38e9d6388198d255074e195c75b45e2b6c04dc7a2e4c";
  EXPECT_EQ(hex(csv), kWhole);
  EXPECT_EQ(FileDigest(c, zkouska), kWhole);
  EXPECT_EQ(FileDigest(c, zkouska, 3), hex(first_three));
  EXPECT_EQ(FileDigest(c, zkouska, 3),
            "5bcc063b4bf3cbf9a429ef72ab10e6b8b235c2cf5ee1056a2d72e03e2c67323e");
  EXPECT_EQ(FileDigest(c, zkouska, 0), hex("Název,Cena,Priznak,Popis\n"));
  // A record of one empty field is "", so that it is no blank line.
  EXPECT_EQ(FileDigest(c, jedno), hex("Kod\na\n\"\"\n\"\"\nxyz\n"));
  EXPECT_EQ(FileDigest(c, jedno),
            "2cf2176211a725837a7f2ee39881a2c06fd3e90a7ac210349c9782e49f090156");

  // The same digests when readers on threads of their own read the rows in ranges:
  // ranges of one record, of a few, and two ranges with a reader each (and never more
  // readers than ranges).
  ASSERT_TRUE(c.UseWriteAheadLog());
  struct Split {
    std::size_t threads, range_rows, used;
  } splits[] = {{4, 1, 4}, {3, 5, 3}, {8, 20, 2}};
  for (const Split& split : splits) {
    SCOPED_TRACE(split.range_rows);
    DigestReaders readers{
        .path = db.path(), .min_rows = 1, .threads = split.threads, .range_rows = split.range_rows};
    EXPECT_EQ(FileDigest(c, zkouska, std::nullopt, &readers), kWhole);
    EXPECT_EQ(readers.used, std::min<std::size_t>(split.used, ParallelReaders()));
    EXPECT_EQ(FileDigest(c, zkouska, std::size(cases), &readers), kWhole);
    EXPECT_EQ(readers.used > 0, ParallelReaders() > 0);
    EXPECT_EQ(FileDigest(c, jedno, std::nullopt, &readers),
              "2cf2176211a725837a7f2ee39881a2c06fd3e90a7ac210349c9782e49f090156");
    // Fewer records than the file has: read on the one connection.
    EXPECT_EQ(FileDigest(c, zkouska, 3, &readers),
              "5bcc063b4bf3cbf9a429ef72ab10e6b8b235c2cf5ee1056a2d72e03e2c67323e");
    EXPECT_EQ(readers.used, 0u);
  }
}

// Readers of their own read what the caller's connection would, in order, across gaps
// in the rowids, ranges with no rows and rowids over the whole 64 bits; where they cannot be used
// (no write-ahead log, no database, a file they do not see), the caller's connection reads the
// file.
TEST(HostDigest, ReadersOfTheirOwnGiveTheDigestOfTheCallersConnection) {
  // SQLite's journal modes and rowids over the whole 64 bits.
  FAND_SKIP_ON_SERVER();
  HostDb db;
  db.Exec(
      "CREATE TABLE Rady (Kod CHAR(4), Cena REAL);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO Rady (rowid, Kod, Cena) SELECT i * 3 - 500, 'k' || i, i * 0.25 FROM n;"
      "DELETE FROM Rady WHERE rowid BETWEEN 1000 AND 3000 OR rowid % 7 = 0;");
  Connection c(db.path(), Connection::Mode::kExisting);
  FileSchema rady;
  for (FileSchema& f : ReadSchema(c)) {
    if (f.name == "Rady") rady = f;
  }
  const std::string expected = FileDigest(c, rady);
  c.Exec("PRAGMA journal_mode = DELETE");
  DigestReaders readers{.path = db.path(), .min_rows = 1, .range_rows = 64};
  EXPECT_EQ(FileDigest(c, rady, std::nullopt, &readers), expected);
  EXPECT_EQ(readers.used, 0u);  // the database is not in write-ahead-log mode

  ASSERT_TRUE(c.UseWriteAheadLog());
  for (std::size_t range_rows : {1, 64, 1000, 4000}) {
    SCOPED_TRACE(range_rows);
    readers.range_rows = range_rows;
    EXPECT_EQ(FileDigest(c, rady, std::nullopt, &readers), expected);
    EXPECT_EQ(readers.used > 0, ParallelReaders() > 0);
  }
  readers.min_rows = 100000;  // more than the file's rowids
  EXPECT_EQ(FileDigest(c, rady, std::nullopt, &readers), expected);
  EXPECT_EQ(readers.used, 0u);

  c.Exec(
      "INSERT INTO Rady (rowid, Kod, Cena) VALUES (-9223372036854775808, 'min', 1), "
      "(9223372036854775807, 'max', 2), (9223372036854775806, 'max1', 3)");
  const std::string extremes = FileDigest(c, rady);
  for (std::size_t range_rows : {1, 4096}) {
    readers.range_rows = range_rows;
    EXPECT_EQ(FileDigest(c, rady, std::nullopt, &readers), extremes);
    EXPECT_EQ(readers.used > 0, ParallelReaders() > 0);
  }

  readers.min_rows = 1;
  FileSchema missing = rady;
  missing.fields.push_back(
      {.name = "Navic", .folded = "NAVIC", .kind = Kind::kFlag, .length = 0, .offset = 0});
  c.Exec("BEGIN; ALTER TABLE Rady ADD COLUMN Navic BOOLEAN");
  // A column that the readers do not see, in the caller's transaction.
  EXPECT_EQ(FileDigest(c, missing, std::nullopt, &readers), FileDigest(c, missing));
  EXPECT_EQ(readers.used, 0u);
  c.Exec("ROLLBACK");
  readers.path = db.path() + "-none";
  EXPECT_EQ(FileDigest(c, rady, std::nullopt, &readers), extremes);
  EXPECT_EQ(readers.used, 0u);
}

// The run's input, digested as the run began: without the records the run appends to
// it. A large input that the run does not append to is digested by readers of their
// own, at the end of the run and before the next one (which it refuses).
TEST(HostDigest, TheInputIsDigestedAsTheRunBeganWhetherOrNotTheRunAppendsToIt) {
  ASSERT_FALSE(kStartedAsProgram);
  HostDb db;
  const std::string rec = OnServer() ? ", _rec bigint NOT NULL UNIQUE" : "";
  db.Exec("CREATE TABLE \"Vstup\" (\"Kod\" CHAR(4)" + rec +
          "); CREATE TABLE \"Vystup\" (\"Kod\" CHAR(4)" + rec +
          ");"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25000) "
          "INSERT INTO \"Vstup\" (rowid, \"Kod\") SELECT i, substr('k' || i, 1, 4) FROM n;");
  auto digest_now = [&] {
    Connection c(db.path(), Connection::Mode::kExisting);
    for (const FileSchema& f : ReadSchema(c)) {
      if (f.name == "Vstup") return FileDigest(c, f);
    }
    return std::string();
  };
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  auto run = [&](const char* append_to, std::vector<std::string> options = {}) {
    options.insert(options.begin(), "run");
    options.insert(options.end(), {db.path(), self});
    return Fandhost(options, {{kAppendTo, append_to}});
  };
  std::string before = digest_now();
  RunResult r = run("Vstup");
  ASSERT_EQ(r.exit_code, kExitOk) << r.output;
  EXPECT_NE(r.output.find("records read: 25000 of Vstup"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Vstup 2 (records 25000-25001)"), std::string::npos) << r.output;
  EXPECT_EQ(db.Query("SELECT digest FROM _run_files WHERE run = 1 AND file = 'Vstup'"), before);
  EXPECT_EQ(db.Count("Vstup"), 25002u);

  before = digest_now();
  EXPECT_NE(before, db.Query("SELECT digest FROM _run_files WHERE run = 1"));
  r = run("Vystup", {"--again"});  // run 1 posted the first 25000 records
  ASSERT_EQ(r.exit_code, kExitOk) << r.output;
  EXPECT_EQ(db.Query("SELECT digest FROM _run_files WHERE run = 2 AND file = 'Vstup'"), before);
  r = run("Vystup");
  EXPECT_EQ(r.exit_code, kExitPostedAlready) << r.output;
  EXPECT_NE(r.output.find("has posted this Vstup already: run 2"), std::string::npos) << r.output;
}

// The run takes the digests of its input as the program reads it, from the records'
// images; they must be those of the records as stored, for every value that a run can
// read: the same whole-file digest, and the same digest of each record read, as when
// the file is read once more at the end (a program that reads part of it, or reads it
// twice), and as the guard takes them before the next run.
TEST(HostDigest, TheInputDigestedAsTheProgramReadsItIsThatOfTheStoredRecords) {
  ASSERT_FALSE(kStartedAsProgram);
  // The values below are SQLite's (its types, a NUL in a text, char()).
  if (OnServer()) GTEST_SKIP() << "the values of a SQLite file";
  HostDb db;
  // Values of every kind that a run reads, as SQL: texts cut, with trailing blanks,
  // Czech letters, a no-break space, quotes, commas, line ends and NUL; Reals that are
  // integers, that are no 6-byte values, negative zero, NULL.
  const char* values[] = {
      "'abc', 1, 1, 'ab'",
      "'abc  ', 0, 0, 'a '",
      "'abcdefgh', -0.0, NULL, NULL",
      "'Žluťoučký kůň', 0.1, 1, 'ŽÁ'",
      "'ŽÁ   ', 123.45, 0, 'Ř '",
      "NULL, NULL, NULL, NULL",
      "'a,b', 1e20, 1, 'a,'",
      "'a\"b', 12345678901234567, 1, '\"'",
      "'a' || char(10) || 'b', 1e37, 1, 'x' || char(13)",
      "CAST(X'6100626364656667' AS TEXT), 1.7e-38, 1, 'a' || char(9)",
      "'ab' || char(160), 1099511627777, 1, char(160) || char(160)",
      "'x', 0.1 + 0.2, 1, ''",
      "'x', 3.1415926535897932, 0, 'a'",
      "'x', -9223372036854775808, 1, 'a'",
      "'   ', 9007199254740993, 1, '   '",
  };
  db.Exec(
      "CREATE TABLE Vstup (\"Název\" CHAR(5), Cena REAL, Priznak BOOLEAN, Popis CHAR(2));"
      "CREATE TABLE Vystup (Kod CHAR(4));");
  // More records than a file that is digested on readers of their own needs.
  std::string rows;
  for (const char* v : values) rows += std::string(rows.empty() ? "" : ", ") + "(" + v + ")";
  db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500), "
      "v AS (VALUES " +
      rows + ") INSERT INTO Vstup SELECT v.* FROM n, v ORDER BY n.i");
  const std::size_t total = 1500 * std::size(values);
  Connection c(db.path(), Connection::Mode::kExisting);
  FileSchema vstup;
  for (FileSchema& f : ReadSchema(c)) {
    if (f.name == "Vstup") vstup = f;
  }
  std::vector<PostedRecord> stored;
  RecordDigests each = [&](std::size_t rec, const RecordDigest& d) {
    if (rec == 0) stored.clear();
    stored.push_back({static_cast<std::uint32_t>(rec), d});
  };
  const std::string whole = FileDigest(c, vstup, std::nullopt, nullptr, &each);
  ASSERT_EQ(stored.size(), total);

  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  struct Case {
    const char* reads;
    std::size_t posted;
  } cases[] = {{nullptr, total}, {"7001", 7001}, {"twice", total}, {"0", 0}};
  long long run = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reads ? k.reads : "all");
    RunResult r =
        Fandhost({"run", "--again", db.path(), self},
                 {{kAppendTo, "Vystup"},
                  {kReads, k.reads ? std::optional<std::string>(k.reads) : std::nullopt}});
    ASSERT_EQ(r.exit_code, kExitOk) << r.output;
    ++run;
    EXPECT_EQ(db.Query("SELECT digest FROM _run_files WHERE run = " + std::to_string(run) +
                       " AND file = 'Vstup'"),
              whole);
    std::optional<std::vector<PostedRecord>> posted = ReadPosted(c, run);
    ASSERT_TRUE(posted);
    ASSERT_EQ(posted->size(), k.posted);
    EXPECT_TRUE(std::equal(posted->begin(), posted->end(), stored.begin()));
  }
  // The run that read everything stands over the same records: the next is refused.
  RunResult r = Fandhost({"run", db.path(), self}, {{kAppendTo, "Vystup"}, {kReads, std::nullopt}});
  EXPECT_EQ(r.exit_code, kExitPostedAlready) << r.output;
}

// The Reals of a file as the program writes them (FormatReal), over many values of the
// forms that amounts, prices, quantities and dates take, and of no form at all.
TEST(HostDigest, RealsAreWrittenAsFormatRealWritesThem) {
  HostDb db;
  db.Exec(OnServer() ? "CREATE TABLE \"Cisla\" (\"Cislo\" double precision, _rec bigint NOT NULL "
                       "UNIQUE)"
                     : "CREATE TABLE Cisla (Cislo REAL)");
  Connection c(db.path(), Connection::Mode::kExisting);
  std::string csv = "Cislo\n";
  std::mt19937_64 random(20251223);
  c.Exec("BEGIN");
  Statement insert = c.Prepare("INSERT INTO \"Cisla\" (rowid, \"Cislo\") VALUES (?, ?)");
  for (int i = 0; i < 20000; ++i) {
    double v;
    switch (i % 4) {
      case 0: {  // a decimal of 0..8 places, of any magnitude that fixed notation covers
        double places = std::pow(10.0, static_cast<double>(random() % 9));
        v = static_cast<double>(random() % 100000000000) / places;
        break;
      }
      case 1:  // any magnitude
        v = std::ldexp(static_cast<double>(random() % (1ULL << 53)),
                       static_cast<int>(random() % 200) - 150);
        break;
      case 2:  // an integer near the limit of 40 bits, or beyond
        v = static_cast<double>((1LL << 40) - 50 + static_cast<long long>(random() % 100));
        break;
      default:  // a sum of hundredths, as computed
        v = 0.01 * static_cast<double>(random() % 1000) + 0.1 * static_cast<double>(random() % 7);
        break;
    }
    if (random() % 2) v = -v;
    insert.Reset();
    insert.BindInt(1, i + 1);
    insert.BindDouble(2, v);
    insert.Step();
    csv += FormatReal(Real(v)) + "\n";
  }
  c.Exec("COMMIT");
  Sha256 expected;
  expected.Add(csv);
  bool found = false;
  for (const FileSchema& f : ReadSchema(c)) {
    if (f.name == "Cisla") {
      found = true;
      EXPECT_EQ(f.problem, "");
      EXPECT_EQ(FileDigest(c, f), expected.Hex());
    }
  }
  EXPECT_TRUE(found);
}

TEST(HostReport, DatesAndHundredths) {
  struct Case {
    double days;
    const char* date;
  } cases[] = {{1, "0001-01-01"},
               {739252, "2025-01-01"},
               {739252.75, "2025-01-01"},
               {730179, "2000-02-29"},
               {0, ""},
               {-3, ""}};
  for (const Case& c : cases) EXPECT_EQ(FormatDate(c.days), c.date) << c.days;
  EXPECT_EQ(FormatHundredths(-123456), "-1234.56");
  EXPECT_EQ(FormatHundredths(-5), "-0.05");
  EXPECT_EQ(FormatHundredths(0), "0.00");
}

}  // namespace
}  // namespace fand::host

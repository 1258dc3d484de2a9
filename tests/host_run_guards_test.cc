// What keeps `fandhost run` from posting twice or by mistake: the input compared
// record by record with what standing runs posted (--again, --new-only), the refusal
// while a stopped run stands, options of the host's given after PROGRAM, the programs'
// own arguments, numbers on the command line, and what the run log keeps of a program
// that never connected or ended after a host message.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "common/kamenicky.h"
#include "host/engine/session.h"
#include "host/storage/run_log_store.h"
#include "host/storage/sql.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand::host {
namespace {

using fand::testing::BinPath;
using fand::testing::HostDb;
using fand::testing::OnServer;
using fand::testing::RunCommand;
using fand::testing::RunResult;

using fand::testing::Fandhost;

RunResult RunUnder(HostDb& db, const std::string& program, std::vector<std::string> options = {}) {
  options.insert(options.begin(), "run");
  options.push_back(db.path());
  options.push_back(BinPath(program));
  return Fandhost(options);
}

bool Has(const RunResult& r, const std::string& text) {
  return r.output.find(text) != std::string::npos;
}

// One more stock movement, a copy of the first of the examples under another document.
void AppendMovement(HostDb& db, const char* doklad) {
  std::map<std::string, std::string> first = db.Rows("BQ1121").front();
  first["Doklad"] = doklad;
  db.Add("BQ1121", first);
}

std::string Lines(HostDb& db, const std::string& where) {
  return db.Query("SELECT count(*) FROM \"BC00S06W\" WHERE " + where);
}

// How many of the columns `names` (quoted, "'a', 'b'") the run log's `_runs` has.
std::string RunsColumns(HostDb& db, const std::string& names) {
  return db.Query(OnServer() ? "SELECT count(*) FROM information_schema.columns WHERE "
                               "table_schema = current_schema() AND table_name = '_runs' AND "
                               "column_name IN (" +
                                   names + ")"
                             : "SELECT count(*) FROM pragma_table_info('_runs') WHERE name IN (" +
                                   names + ")");
}

// Whether the host's own table `name` is there: "1" or "0".
std::string HasTable(HostDb& db, const std::string& name) {
  return db.Query(OnServer() ? "SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = "
                               "current_schema() AND tablename = '" +
                                   name + "'"
                             : "SELECT count(*) FROM sqlite_schema WHERE name = '" + name + "'");
}

// The way back as a message gives it: fandhost revert, the database as a shell reads it
// (a connection string quoted), the run.
bool HasRevert(const RunResult& r, const std::string& before, long long run) {
  std::size_t at = r.output.find(before + "fandhost revert ");
  return at != std::string::npos &&
         r.output.find(" --run " + std::to_string(run), at) != std::string::npos;
}

// The records a run read go through a temporary file into the log: where none can be
// made, the run is not kept (a run kept without them would be posted again), and the
// guard before a later run starts nothing.
TEST(HostGuard, WithoutATemporaryFileNoRunIsKeptThatCouldBePostedTwice) {
  HostDb db;
  db.LoadExamples();
  const std::string missing = db.path() + "-no-such-directory";
  auto run = [&](bool temporary) {
    return RunCommand({BinPath("fandhost"), "run", db.path(), BinPath("stockpost")},
                      {{"TMPDIR", temporary ? std::optional<std::string>() : missing}});
  };
  std::string before = db.Dump();
  RunResult r = run(false);
  EXPECT_EQ(r.exit_code, kExitHostFailure) << r.output;
  EXPECT_TRUE(Has(r, "cannot make a temporary file in " + missing + " for the records read"))
      << r.output;
  EXPECT_TRUE(Has(r, "nothing of it was kept")) << r.output;
  EXPECT_EQ(db.Dump(), before);

  ASSERT_EQ(run(true).exit_code, kExitOk);
  before = db.Dump();
  r = run(false);
  EXPECT_EQ(r.exit_code, kExitHostFailure) << r.output;
  EXPECT_TRUE(Has(r, "for the check of the posted records")) << r.output;
  EXPECT_EQ(db.Dump(), before);
  EXPECT_EQ(run(true).exit_code, kExitPostedAlready);
}

TEST(HostGuard, TheMonthlyAppendIsRefusedAndNewOnlyPostsTheNewRecordAlone) {
  HostDb db;
  db.LoadExamples();
  ASSERT_EQ(RunUnder(db, "stockpost").exit_code, kExitOk);
  AppendMovement(db, "000999");
  std::string before = db.Dump();
  RunResult r = RunUnder(db, "stockpost");
  EXPECT_EQ(r.exit_code, kExitPostedAlready) << r.output;
  EXPECT_TRUE(Has(r,
                  "fandhost: stockpost has posted 29 of the 30 records of BQ1121 already: 29 "
                  "by run 1 of "))
      << r.output;
  EXPECT_TRUE(Has(r, "--new-only posts the 1 not posted, --again posts all 30 once more"))
      << r.output;
  EXPECT_EQ(db.Dump(), before);

  r = RunUnder(db, "stockpost", {"--new-only"});
  ASSERT_EQ(r.exit_code, kExitOk) << r.output;
  EXPECT_TRUE(Has(r, "records read: 1 of BQ1121")) << r.output;
  // Its lines are those of the movement it copies, and lead back to its own number.
  EXPECT_EQ(Lines(db, "_run = 2"), Lines(db, "_run = 1 AND _input_rec = 0"));
  EXPECT_EQ(Lines(db, "_run = 2 AND _input_rec <> 29"), "0");
  EXPECT_EQ(Lines(db, "_run = 2 AND rtrim(\"Doklad\") NOT LIKE '%000999'"), "0");
  EXPECT_EQ(db.Query("SELECT new_only || ',' || records_read FROM _runs WHERE run = 2"), "1,1");
  Connection c(db.path(), Connection::Mode::kExisting);
  std::optional<std::vector<PostedRecord>> posted = ReadPosted(c, 2);
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->size(), 1u);
  EXPECT_EQ(posted->front().rec, 29u);
  ASSERT_EQ(ReadPosted(c, 1).value_or(std::vector<PostedRecord>{}).size(), 29u);

  // Both runs together posted every record; --new-only has nothing left to post.
  r = RunUnder(db, "stockpost");
  EXPECT_EQ(r.exit_code, kExitPostedAlready);
  EXPECT_TRUE(Has(r, "all 30 records of BQ1121 already: 29 by run 1 of ")) << r.output;
  EXPECT_TRUE(Has(r, ", 1 by run 2 of ")) << r.output;
  r = RunUnder(db, "stockpost", {"--new-only"});
  EXPECT_EQ(r.exit_code, kExitPostedAlready);
  EXPECT_TRUE(Has(r, "every record of BQ1121 has been posted already")) << r.output;
  EXPECT_EQ(Fandhost({"run", "--new-only", "--again", db.path(), BinPath("stockpost")}).exit_code,
            kExitUsage);
}

// A record counts as posted when a standing run posted one of the same values, as often
// as it was posted: deleting and reordering records changes nothing of that, a copy is
// a record of its own, and a changed record is named as such.
TEST(HostGuard, RecordsArePostedAsAMultisetAndAChangedRecordIsNamed) {
  HostDb db;
  db.LoadExamples();
  ASSERT_EQ(RunUnder(db, "stockpost").exit_code, kExitOk);
  // Every record but the first, in reverse order.
  std::vector<std::map<std::string, std::string>> rows = db.Rows("BQ1121");
  db.Exec("DELETE FROM \"BQ1121\"");
  for (std::size_t i = rows.size(); i-- > 1;) db.Add("BQ1121", rows[i]);
  std::string before = db.Dump();
  RunResult r = RunUnder(db, "stockpost");
  EXPECT_EQ(r.exit_code, kExitPostedAlready);
  EXPECT_TRUE(Has(r, "stockpost has posted this BQ1121 already: run 1 of ")) << r.output;
  EXPECT_EQ(db.Dump(), before);

  db.Add("BQ1121", rows[3]);  // a second copy of a record posted once
  r = RunUnder(db, "stockpost");
  EXPECT_EQ(r.exit_code, kExitPostedAlready);
  EXPECT_TRUE(Has(r, "has posted 28 of the 29 records of BQ1121 already")) << r.output;
  EXPECT_FALSE(Has(r, "changed")) << r.output;

  // Back in the order run 1 read them, one of them changed.
  db.Exec("DELETE FROM \"BQ1121\"");
  for (const auto& row : rows) db.Add("BQ1121", row);
  db.Exec(
      "UPDATE \"BQ1121\" SET \"CenaU\" = \"CenaU\" + 1 WHERE rowid = (SELECT min(rowid) + 4 FROM "
      "\"BQ1121\")");
  r = RunUnder(db, "stockpost");
  EXPECT_EQ(r.exit_code, kExitPostedAlready);
  EXPECT_TRUE(Has(r, "has posted 28 of the 29 records of BQ1121 already")) << r.output;
  EXPECT_TRUE(HasRevert(r,
                        "record 4 of BQ1121 has changed since run 1 posted it: the lines run 1 "
                        "posted for it still stand (",
                        1))
      << r.output;
  // Changed, it is not posted: --new-only posts it, and says what stands.
  r = RunUnder(db, "stockpost", {"--new-only"});
  EXPECT_EQ(r.exit_code, kExitOk) << r.output;
  EXPECT_TRUE(Has(r, "record 4 of BQ1121 has changed since run 1")) << r.output;
  EXPECT_EQ(db.Query("SELECT count(DISTINCT _input_rec) || ',' || min(_input_rec) FROM "
                     "\"BC00S06W\" WHERE _run = 2"),
            "1,4");
}

// A database whose runs were logged before the log kept the records of a run: the runs'
// whole-file digests stand for the records they read, and the log gets its new table
// and columns in the run's transaction (a dry run leaves none behind).
TEST(HostGuard, RunsLoggedBeforeRecordDigestsFallBackToTheirWholeFileDigest) {
  HostDb db;
  db.LoadExamples();
  ASSERT_EQ(RunUnder(db, "stockpost").exit_code, kExitOk);
  db.Exec(
      "DROP TABLE _run_records; ALTER TABLE _runs DROP COLUMN new_only;"
      "ALTER TABLE _runs DROP COLUMN host_message");
  auto columns = [&] { return RunsColumns(db, "'new_only', 'host_message'"); };
  RunResult r = RunUnder(db, "stockpost");
  EXPECT_EQ(r.exit_code, kExitPostedAlready);
  EXPECT_TRUE(Has(r, "has posted this BQ1121 already: run 1")) << r.output;
  EXPECT_EQ(Fandhost({"runs", db.path()}).exit_code, kExitOk);
  EXPECT_EQ(Fandhost({"report", db.path()}).exit_code, kExitOk);

  AppendMovement(db, "000999");
  r = RunUnder(db, "stockpost");
  EXPECT_EQ(r.exit_code, kExitPostedAlready);
  EXPECT_TRUE(Has(r, "has posted 29 of the 30 records of BQ1121 already: 29 by run 1")) << r.output;
  ASSERT_EQ(RunUnder(db, "stockpost", {"--new-only", "--dry-run"}).exit_code, kExitOk);
  EXPECT_EQ(columns(), "0");
  EXPECT_EQ(HasTable(db, "_run_records"), "0");
  r = RunUnder(db, "stockpost", {"--new-only"});
  ASSERT_EQ(r.exit_code, kExitOk) << r.output;
  EXPECT_EQ(Lines(db, "_run = 2 AND _input_rec <> 29"), "0");
  EXPECT_EQ(columns(), "2");
  EXPECT_EQ(db.Query("SELECT count(*) FROM _run_records"), "1");
  // A changed record in a run logged so is not known to have been posted: the file's
  // digest no longer matches.
  db.Exec(
      "UPDATE \"BQ1121\" SET \"CenaU\" = \"CenaU\" + 1 WHERE rowid = (SELECT min(rowid) FROM "
      "\"BQ1121\")");
  r = RunUnder(db, "stockpost");
  EXPECT_EQ(r.exit_code, kExitPostedAlready);
  EXPECT_TRUE(Has(r, "has posted 1 of the 30 records of BQ1121 already: 1 by run 2")) << r.output;
}

// Under --new-only the program counts the records it was shown (accrualpost's Poradi);
// the summary, the log and the report give the record's number in the file beside it.
TEST(HostGuard, UnderNewOnlyAnErrorStopNamesTheRecordInTheFile) {
  HostDb db;
  db.LoadExamples();
  ASSERT_EQ(RunUnder(db, "accrualpost").exit_code, kExitOk);
  db.Add("BC04D02", {{"SklPolA", "259999999999999"},
                     {"ZavStrA", "10100"},
                     {"Doklad", "000507"},
                     {"DatumIII", "739258"},
                     {"FaktCast", "100"},
                     {"MnozMatA", "1"},
                     {"Kc", "100"},
                     {"Znak", "0"},
                     {"NovyMes", "0"},
                     {"DP", "301"},
                     {"MS", "99"}});  // a material group that BS1201 does not hold
  RunResult r = RunUnder(db, "accrualpost", {"--new-only"});
  ASSERT_EQ(r.exit_code, kExitErrorStop) << r.output;
  EXPECT_TRUE(Has(r, "\"Veta neni v BS1201\", Poradi 1 (BC04D02 record 6)")) << r.output;
  EXPECT_EQ(db.Query("SELECT count(*) FROM _runs WHERE run = 2 AND poradi = 1 AND stop_rec = 6"),
            "1");
  r = Fandhost({"report", db.path()});
  EXPECT_TRUE(Has(r,
                  "Error stop, KodChyba record 0: \"Veta neni v BS1201\", Poradi 1 (BC04D02 "
                  "record 6)"))
      << r.output;
  EXPECT_TRUE(Has(r, "Input: BC04D02, 1 records read (--new-only")) << r.output;
}

TEST(HostGuard, AStoppedRunThatStandsRefusesTheNextRunWhateverTheInputIsNow) {
  HostDb db;
  db.LoadExamples();
  db.Exec("DELETE FROM \"BS1006\" WHERE \"SuAu\" = '501200'");
  ASSERT_EQ(RunUnder(db, "stockpost").exit_code, kExitErrorStop);
  db.Add("BS1006", {{"SuAu", "501200"}, {"CHARSUAU", "2"}});  // mended
  // Other records altogether: the stopped run's lines stand all the same.
  AppendMovement(db, "000999");
  db.Exec("DELETE FROM \"BQ1121\" WHERE rowid < (SELECT max(rowid) FROM \"BQ1121\")");
  std::string before = db.Dump();
  RunResult r = RunUnder(db, "stockpost");
  EXPECT_EQ(r.exit_code, kExitPostedAlready) << r.output;
  EXPECT_TRUE(Has(r, "fandhost: stockpost stopped with an error in run 1 of ")) << r.output;
  EXPECT_TRUE(HasRevert(r,
                        "it kept records BC00S06W 19, BC06W06 4, KodChyba 1; take it back first "
                        "with ",
                        1))
      << r.output;
  EXPECT_TRUE(Has(r, "nothing was started (--again runs anyway)")) << r.output;
  EXPECT_EQ(db.Dump(), before);
  EXPECT_EQ(RunUnder(db, "stockpost", {"--new-only"}).exit_code, kExitPostedAlready);
  // Another program is not held up by it.
  EXPECT_EQ(RunUnder(db, "accrualpost").exit_code, kExitOk);

  // Let through, the run ends normally: the stop no longer holds runs up.
  EXPECT_EQ(RunUnder(db, "stockpost", {"--again"}).exit_code, kExitOk);
  AppendMovement(db, "000998");
  EXPECT_EQ(RunUnder(db, "stockpost", {"--new-only"}).exit_code, kExitOk);

  // Reverted, it stands no longer.
  HostDb other;
  other.LoadExamples();
  other.Exec("DELETE FROM \"BS1006\" WHERE \"SuAu\" = '501200'");
  ASSERT_EQ(RunUnder(other, "stockpost").exit_code, kExitErrorStop);
  ASSERT_EQ(Fandhost({"revert", other.path(), "--run", "1"}).exit_code, kExitOk);
  other.Add("BS1006", {{"SuAu", "501200"}, {"CHARSUAU", "2"}});
  EXPECT_EQ(RunUnder(other, "stockpost").exit_code, kExitOk);
}

// `fandhost run d.db stockpost --dry-run` must not post: the option is the host's. After
// "--" it goes to the program, which takes no arguments and posts nothing either.
TEST(HostGuard, OptionsOfTheHostAfterProgramAreRefusedAndTheProgramsRefuseArguments) {
  HostDb db;
  db.LoadExamples();
  std::string before = db.Dump();
  for (const char* option : {"--dry-run", "--again", "--new-only", "-q", "--quiet", "--help",
                             "--version", "--dry-run=true"}) {
    SCOPED_TRACE(option);
    RunResult r = Fandhost({"run", db.path(), BinPath("stockpost"), option});
    EXPECT_EQ(r.exit_code, kExitUsage) << r.output;
    EXPECT_TRUE(Has(r,
                    "is an option of fandhost run: put it before PROGRAM, or write -- before "
                    "PROGRAM"))
        << r.output;
    EXPECT_TRUE(Has(r, "usage: fandhost run")) << r.output;
    EXPECT_EQ(db.Dump(), before);
  }
  for (const char* program : {"stockpost", "accrualpost"}) {
    SCOPED_TRACE(program);
    RunResult r = Fandhost({"run", db.path(), "--", BinPath(program), "--dry-run"});
    EXPECT_EQ(r.exit_code, kExitBadArguments) << r.output;
    EXPECT_TRUE(Has(r, std::string(program) + ": takes no arguments, not \"--dry-run\"; nothing "
                                              "was posted"))
        << r.output;
    EXPECT_TRUE(Has(r, std::string("usage: ") + program)) << r.output;
    EXPECT_EQ(db.Dump(), before);  // nor a row in the run log

    r = RunCommand({BinPath(program), "--version"});
    EXPECT_EQ(r.exit_code, kExitOk);
    EXPECT_EQ(r.output, std::string(program) + " 1.1 (DML interface 0x29)\n");
    r = RunCommand({BinPath(program), "--help"});
    EXPECT_EQ(r.exit_code, kExitOk);
    EXPECT_EQ(r.output.rfind(std::string("usage: ") + program, 0), 0u) << r.output;
    r = RunCommand({BinPath(program), "extra\x1b[2J"});
    EXPECT_EQ(r.exit_code, kExitBadArguments);
    EXPECT_TRUE(Has(r, "not \"extra\\x1B[2J\"")) << r.output;
  }
  // "--" before PROGRAM, with DATABASE before it or after it; a "--" after PROGRAM is
  // the program's.
  RunResult r = Fandhost({"run", "--dry-run", db.path(), "--", BinPath("stockpost")});
  EXPECT_EQ(r.exit_code, kExitOk) << r.output;
  r = Fandhost({"run", "-q", "--", db.path(), "/bin/echo", "--again"});
  EXPECT_EQ(r.exit_code, kExitOk) << r.output;
  EXPECT_EQ(r.output, "--again\n");
  r = Fandhost({"run", "-q", db.path(), "/bin/echo", "--", "x"});
  EXPECT_EQ(r.output, "-- x\n");
  EXPECT_EQ(db.Dump(), before);
}

// A program that never connected changed nothing: no number, no row. One that ended
// with exit code 1 after a host message keeps the message in the log and the report.
TEST(HostGuard, AProgramThatNeverConnectedIsNotLoggedAHostMessageIsKept) {
  HostDb db;
  db.LoadExamples();
  std::string before = db.Dump();
  RunResult r = Fandhost({"run", db.path(), "./no-such-program"});
  EXPECT_EQ(r.exit_code, kExitCannotExec);
  EXPECT_TRUE(Has(r,
                  "no-such-program ended (exit code 127) without connecting to the host: "
                  "nothing to keep, no run number taken"))
      << r.output;
  EXPECT_EQ(Fandhost({"run", db.path(), "--", BinPath("stockpost"), "--help"}).exit_code, kExitOk);
  EXPECT_EQ(Fandhost({"run", db.path(), "/bin/sh", "-c", "exit 4"}).exit_code, 4);
  EXPECT_EQ(db.Dump(), before);

  db.Exec(
      "UPDATE \"BC04D02\" SET \"DP\" = '100' WHERE rowid = (SELECT min(rowid) + 3 FROM "
      "\"BC04D02\")");
  r = RunUnder(db, "accrualpost");
  ASSERT_EQ(r.exit_code, kExitNotEstimated) << r.output;
  const std::string message = "V číselníku BS1206 neexistuje DP 100 pro dohadny nakup";
  EXPECT_TRUE(Has(r, "fandhost: " + message + "\n")) << r.output;  // shown as it came
  EXPECT_EQ(db.Query("SELECT host_message FROM _runs WHERE run = 1"), message);
  r = Fandhost({"report", db.path()});
  EXPECT_TRUE(Has(r, "Host message before the end (exit code 1): \"" + message + "\"")) << r.output;
  r = Fandhost({"report", db.path(), "--csv"});
  EXPECT_TRUE(Has(r, "host message,," + message)) << r.output;
}

// A number on the command line is decimal digits only: "010" is ten, never eight; a
// sign, a base prefix, letters or a value beyond 64 bits are usage errors.
TEST(HostGuard, NumericOptionsAreDecimalDigitsOnly) {
  HostDb db;
  db.Exec(
      "INSERT INTO _runs (run, program, command, started, ended, exit_code, outcome, "
      "records_read) VALUES (2, 'two', 'two', 'a', 'b', 0, 'normal end', 0), "
      "(8, 'eight', 'eight', 'a', 'b', 0, 'normal end', 0)");
  std::string before = db.Dump();
  for (const char* bad : {"0x2", "0X2", "+2", "-2", "2k", " 2", "2 ", "", "1e1", "0b10", "٢",
                          "99999999999999999999", "9223372036854775808"}) {
    SCOPED_TRACE(bad);
    for (const char* command : {"report", "revert"}) {
      RunResult r = Fandhost({command, db.path(), "--run", bad});
      EXPECT_EQ(r.exit_code, kExitUsage) << r.output;
      EXPECT_TRUE(Has(r, "--run: \"" + std::string(bad) + "\" is no number")) << r.output;
      EXPECT_TRUE(Has(r, "usage: fandhost " + std::string(command))) << r.output;
    }
    RunResult r = Fandhost({"check", db.path(), "--limit", bad, "/bin/true"});
    EXPECT_EQ(r.exit_code, kExitUsage) << r.output;
    EXPECT_TRUE(Has(r, "--limit: \"" + std::string(bad) + "\" is no number")) << r.output;
  }
  RunResult r = Fandhost({"revert", db.path(), "--run", "010"});
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_TRUE(Has(r, "no run 10")) << r.output;
  EXPECT_EQ(db.Dump(), before);  // run 8 stands
  r = Fandhost({"report", db.path(), "--run", "9223372036854775807"});
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_TRUE(Has(r, "has no run 9223372036854775807")) << r.output;
  r = Fandhost({"check", "--limit", "010", db.path(), "--", "/bin/true"});
  EXPECT_EQ(r.exit_code, kExitOk) << r.output;
  r = Fandhost({"report", db.path(), "--run=0008"});
  EXPECT_EQ(r.exit_code, kExitOk) << r.output;
  EXPECT_TRUE(Has(r, "Run 8 of eight")) << r.output;
}

// The view of --new-only: the program sees the records shown as if the file held
// nothing else, while the trace keeps their numbers in the file.
TEST(HostGuard, AFileShownInPartIsSeenAsIfItHeldNothingElse) {
  HostDb db;
  db.Exec(OnServer()
              ? "CREATE TABLE \"Vstup\" (\"Kod\" char(4), _rec bigint PRIMARY KEY, _run bigint, "
                "_input_rec bigint);"
                "CREATE INDEX \"Vstup:\" ON \"Vstup\" (\"Kod\");"
                "CREATE TABLE \"Vystup\" (\"Kod\" char(4), _rec bigint PRIMARY KEY, _run bigint, "
                "_input_rec bigint);"
                "INSERT INTO \"Vstup\" (_rec, \"Kod\") VALUES (1, 'a'), (2, 'b'), (3, 'c'), "
                "(4, 'd'), (5, 'e');"
              : "CREATE TABLE Vstup (Kod CHAR(4), _run INTEGER, _input_rec INTEGER);"
                "CREATE INDEX \"Vstup:\" ON Vstup (Kod);"
                "CREATE TABLE Vystup (Kod CHAR(4), _run INTEGER, _input_rec INTEGER);"
                "INSERT INTO Vstup (Kod) VALUES ('a'), ('b'), ('c'), ('d'), ('e');");
  std::vector<std::string> shown;
  {
    Session s(db.path(), [&](std::string_view line) { shown.emplace_back(line); });
    std::size_t index = 0;
    while (s.schema()[index].name != "Vstup") ++index;
    s.ShowOnly(index, {1, 3, 4});
    s.SetRunNumber(7);
    s.Connect();
    std::uint32_t in = s.FileByName("Vstup"), out = s.FileByName("Vystup");
    std::uint32_t kod = s.FieldByName(in, "Kod"), out_kod = s.FieldByName(out, "Kod");
    auto text = [&] { return KamenickyToUtf8(s.GetString(in, kod)); };
    s.OpenFileDefault(in);
    s.OpenForWriting(out);
    EXPECT_EQ(s.RecordCount(in), 3);
    s.ReadRecord(in);
    EXPECT_EQ(text(), "b   ");
    EXPECT_EQ(s.PlaceOf(in).position, 1);
    EXPECT_EQ(s.PlaceOf(in).count, 3);
    EXPECT_EQ(KamenickyToUtf8(s.Peek(in, 1)), "d   ");  // what the reply reads ahead
    s.ReadRecord(in);
    EXPECT_EQ(s.Activity()[index].current, 3u);
    s.SetString(out, out_kod, "x");
    s.AppendRecord(out);  // the trace: record 3 of the file
    s.ReadRecord(in);
    EXPECT_EQ(text(), "e   ");
    EXPECT_TRUE(s.AtEnd(in));
    EXPECT_EQ(s.CurrentRecNo(in), 3);
    s.ReadRecord(in);  // past the end: the blank record
    EXPECT_EQ(text(), "    ");
    EXPECT_EQ(s.SeenRecords(index, 2), (std::vector<std::uint32_t>{1, 3}));

    s.SeekRecord(in, 0);
    EXPECT_EQ(text(), "b   ");
    std::string_view parts[] = {"c"};
    EXPECT_THROW(s.KeySearch(in, s.KeyByName(in, ""), parts), HostFailure);
    s.FlushAppends();
    s.Finish();
  }
  EXPECT_EQ(db.Query("SELECT rtrim(\"Kod\") || ',' || _run || ',' || _input_rec FROM \"Vystup\""),
            "x,7,3");
}

}  // namespace
}  // namespace fand::host

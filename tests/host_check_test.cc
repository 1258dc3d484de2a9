// `fandhost check`: every input record that would stop a run, with the program's
// message and the context of the stop, the program started anew after each; nothing
// kept, the guards of run not applied, a standing run named.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "host/query/times.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand::host {
namespace {

using fand::testing::BinPath;
using fand::testing::HostDb;
using fand::testing::RunCommand;
using fand::testing::RunResult;

using fand::testing::Fandhost;

// Changes the example installation with SQL, runs fandhost's check over it and compares the
// listing, the exit code and the state of the database with what is expected. Check is the common
// way in: it puts the options before the database path and the program last, then cuts the running
// time from line ends, since a text like " (0.12 s)" differs from run to run and would defeat an
// exact comparison. Each test makes its own HostDb, so they share no records. Within the last test
// the order counts: run 1 must be posted and reverted before run 2 can stop.
RunResult Check(HostDb& db, const std::string& program, std::vector<std::string> options = {}) {
  std::vector<std::string> args = {"check"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(db.path());
  args.push_back(BinPath(program));
  RunResult r = Fandhost(args);
  // The pattern needs the newline right after the bracket, so brackets inside a line, such as
  // "(Doklad 000103, DatumIII 2025-01-02)", stay in the text that is compared.
  r.output = std::regex_replace(r.output, std::regex(" \\([0-9.]+ s\\)\n"), "\n");
  return r;
}

// The third case shows how several breaks add up in one listing. Without store 10300, records 2,
// 6, 7, 8 and 23 stop; without account 501200, records 5 and 18; the unknown movement type 999
// stops record 9. That makes 5 + 2 + 1 = 8, the "8 records of 29" of the closing line, and the
// listing follows the order of the input, not that of the breaks.
TEST(HostCheck, ListsEveryRecordThatWouldStopTheRunAndKeepsNothing) {
  struct Case {
    const char* what;
    const char* program;
    // The statements run in this order after the examples are loaded; an empty list leaves the
    // installation as it was loaded.
    std::vector<const char*> breaks;  // SQL over the example installation
    // The complete output, not an extract: a line too many or too few fails the case. A stop with
    // a plain exit code has no "last search" line after it, while the error stops here have one.
    const char* listing;
    int exit_code;
  } cases[] = {
      {"the clean example, stockpost",
       "stockpost",
       {},
       "check of stockpost over BQ1121: no record of 29 would stop the run; nothing was kept\n",
       kExitOk},
      {"the clean example, accrualpost",
       "accrualpost",
       {},
       "check of accrualpost over BC04D02: no record of 6 would stop the run; nothing was kept\n",
       kExitOk},
      {"a store, an account and a movement type missing",
       "stockpost",
       {"DELETE FROM BS1203 WHERE ZavStrSkl = '10300'", "DELETE FROM BS1006 WHERE SuAu = '501200'",
        "UPDATE BQ1121 SET DP = '999' WHERE Doklad = '000207'"},
       "BQ1121 record 2 (Doklad 000103, DatumIII 2025-01-02): error stop: \"Sklad 10300 neni v "
       "BS1203\"\n"
       "  last search that found nothing: BS1203 key \"\" value \"10300\"\n"
       "BQ1121 record 5 (Doklad 000203, DatumIII 2025-01-05): error stop: \"Ucet 501200 "
       "neexistuje v ciselniku BS1006\"\n"
       "  last search that found nothing: BS1006 key \"\" value \"501200\"\n"
       "BQ1121 record 6 (Doklad 000204, DatumIII 2025-01-07): error stop: \"Sklad 10300 neni v "
       "BS1203\"\n"
       "  last search that found nothing: BS1203 key \"\" value \"10300\"\n"
       "BQ1121 record 7 (Doklad 000205, DatumIII 2025-01-07): error stop: \"Sklad 10300 neni v "
       "BS1203\"\n"
       "  last search that found nothing: BS1203 key \"\" value \"10300\"\n"
       "BQ1121 record 8 (Doklad 000206, DatumIII 2025-01-08): error stop: \"Sklad 10300 neni v "
       "BS1203\"\n"
       "  last search that found nothing: BS1203 key \"\" value \"10300\"\n"
       "BQ1121 record 9 (Doklad 000207, DatumIII 2025-01-09): error stop: \"není v BS1206\"\n"
       "  last search that found nothing: BS1206 key \"\" value \"999\"\n"
       "BQ1121 record 18 (Doklad 000215, DatumIII 2025-01-14): error stop: \"Ucet 501200 "
       "neexistuje v ciselniku BS1006\"\n"
       "  last search that found nothing: BS1006 key \"\" value \"501200\"\n"
       "BQ1121 record 23 (Doklad 000219, DatumIII 2025-01-18): error stop: \"Sklad 10300 neni v "
       "BS1203\"\n"
       "  last search that found nothing: BS1203 key \"\" value \"10300\"\n"
       "check of stockpost over BQ1121: 8 records of 29 would stop the run; nothing was kept\n",
       kExitWouldStop},
      {"a movement type that is no estimated purchase, a material group, a store",
       "accrualpost",
       {"UPDATE BC04D02 SET DP = '101' WHERE Doklad = '000502'",
        "UPDATE BC04D02 SET MS = '09' WHERE Doklad = '000504'",
        "UPDATE BC04D02 SET ZavStrA = '19999' WHERE Doklad = '000506'"},
       "BC04D02 record 1 (Doklad 000502, DatumIII 2025-01-04): exit code 1: \"V číselníku BS1206 "
       "neexistuje DP 101 pro dohadny nakup\"\n"
       "BC04D02 record 3 (Doklad 000504, DatumIII 2025-01-05): error stop: \"Veta neni v "
       "BS1201\"\n"
       "  last search that found nothing: BS1201 key \"\" value \"09\"\n"
       "BC04D02 record 5 (Doklad 000506, DatumIII 2025-01-07): error stop: \"## neni v BS1203\"\n"
       "  last search that found nothing: BS1203 key \"\" value \"19999\"\n"
       "check of accrualpost over BC04D02: 3 records of 6 would stop the run; nothing was kept\n",
       kExitWouldStop},
      {"the last record fails: the check ends with it",
       "accrualpost",
       {"UPDATE BC04D02 SET ZavStrA = '19999' WHERE Doklad = '000506'"},
       "BC04D02 record 5 (Doklad 000506, DatumIII 2025-01-07): error stop: \"## neni v BS1203\"\n"
       "  last search that found nothing: BS1203 key \"\" value \"19999\"\n"
       "check of accrualpost over BC04D02: 1 record of 6 would stop the run; nothing was kept\n",
       kExitWouldStop},
      {"a stop before the first record ends the check",
       "stockpost",
       {"ALTER TABLE BQ1121 DROP COLUMN Znak"},
       "before any input record: exit code 1: \"host error 602: unknown field \"Znak\" in file "
       "BQ1121\"\n"
       "check of stockpost: the run would stop before its first record; nothing was kept\n",
       kExitWouldStop},
  };
  // A new database for each case, so that the breaks of one case cannot stop records in the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostDb db;
    db.LoadExamples();
    for (const char* sql : c.breaks) db.Exec(sql);
    // Taken after the breaks and before the check: the later comparison must show what the check
    // changed, not what the test did itself.
    std::string before = db.Dump();
    RunResult r = Check(db, c.program);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.output, c.listing);
    EXPECT_EQ(db.Dump(), before);
  }
}

// With store 10300 gone, records 2, 6, 7, 8 and 23 would stop the run. A limit of 2 ends the
// listing at record 6, the second of them, and the closing line names the limit and that record
// instead of giving a total. The exit code is still that of a run that would stop.
TEST(HostCheck, ALimitStopsAfterNProblems) {
  HostDb db;
  db.LoadExamples();
  db.Exec("DELETE FROM BS1203 WHERE ZavStrSkl = '10300'");
  RunResult r = Check(db, "stockpost", {"--limit", "2"});
  EXPECT_EQ(r.exit_code, kExitWouldStop);
  EXPECT_EQ(r.output,
            "BQ1121 record 2 (Doklad 000103, DatumIII 2025-01-02): error stop: \"Sklad 10300 neni "
            "v BS1203\"\n"
            "  last search that found nothing: BS1203 key \"\" value \"10300\"\n"
            "BQ1121 record 6 (Doklad 000204, DatumIII 2025-01-07): error stop: \"Sklad 10300 neni "
            "v BS1203\"\n"
            "  last search that found nothing: BS1203 key \"\" value \"10300\"\n"
            "check of stockpost over BQ1121: stopped at the limit of 2 problems, after record 6 "
            "of 29; nothing was kept\n");
  // The limit must be a number of at least 1: zero, a negative number and a word are each a usage
  // error, not a check without a limit.
  for (const char* bad : {"0", "-1", "x"}) {
    r = Check(db, "stockpost", {"--limit", bad});
    EXPECT_EQ(r.exit_code, kExitUsage) << bad << r.output;
  }
  // Calls fandhost directly, because Check would pass the name through BinPath and here the path
  // must reach the command as it stands.
  r = Fandhost({"check", db.path(), "/nonexistent/program"});
  EXPECT_EQ(r.exit_code, kExitCannotExec) << r.output;
}

// Where a run would be refused or would find a stop standing, check goes on and names it.
TEST(HostCheck, NamesTheStandingRunInsteadOfBeingRefused) {
  // The first run posts the input and the second is refused because of it, which leaves run 1 as
  // the standing run that the check has to name. The refused attempt takes no run number: the next
  // run that starts, further down, is number 2.
  HostDb db;
  db.LoadExamples();
  ASSERT_EQ(Fandhost({"run", "-q", db.path(), BinPath("stockpost")}).exit_code, kExitOk);
  ASSERT_EQ(Fandhost({"run", "-q", db.path(), BinPath("stockpost")}).exit_code, kExitPostedAlready);
  std::string started = db.Query("SELECT started FROM _runs WHERE run = 1");
  RunResult r = Check(db, "stockpost");
  // A standing run does not alter the verdict: the records themselves are sound, so the check ends
  // with kExitOk although a run would be refused.
  EXPECT_EQ(r.exit_code, kExitOk) << r.output;
  EXPECT_EQ(r.output, "standing: run 1 of " + host::query::LocalTime(started) +
                          " ended normally over these same BQ1121 records and is not "
                          "reverted: fandhost run would refuse this input (--again posts it once "
                          "more)\n"
                          "check of stockpost over BQ1121: no record of 29 would stop the run; "
                          "nothing was kept\n");

  // Run 1 has to be taken back first, or the next run would be refused as posted already and would
  // never reach the missing account. The account is deleted after that, so that run 2 starts and
  // ends in an error stop.
  ASSERT_EQ(Fandhost({"revert", db.path(), "--run", "1"}).exit_code, kExitOk);
  db.Exec("DELETE FROM BS1006 WHERE SuAu = '501200'");
  ASSERT_EQ(Fandhost({"run", "-q", db.path(), BinPath("stockpost")}).exit_code, kExitErrorStop);
  started = db.Query("SELECT started FROM _runs WHERE run = 2");
  r = Check(db, "stockpost");
  EXPECT_EQ(r.exit_code, kExitWouldStop) << r.output;
  // Compares the first line alone, its newline included; the listing of the stopping records
  // follows it and is covered by the tests above. Output without a newline would give an empty
  // string here (npos + 1 is 0) and fail the comparison.
  EXPECT_EQ(r.output.substr(0, r.output.find('\n') + 1),
            "standing: run 2 of " + host::query::LocalTime(started) +
                " stopped over BQ1121 (error stop) and is not reverted; what the run "
                "appended stays until it is taken back: fandhost revert " +
                db.path() + " --run 2\n");
  // Another program's runs stand in nobody's way.
  EXPECT_EQ(Check(db, "accrualpost").output.find("standing"), std::string::npos);
}

}  // namespace
}  // namespace fand::host

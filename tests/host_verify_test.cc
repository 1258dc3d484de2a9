// The books cannot change unseen: the digest of what each run appended, the chain of the
// run log, and `fandhost verify` naming what was changed, deleted or inserted.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "host/storage/chain.h"
#include "host/storage/run_log_store.h"
#include "host/storage/schema.h"
#include "host/storage/sql.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand::host {
namespace {

using fand::testing::BinPath;
using fand::testing::HostDb;
using fand::testing::RunCommand;
using fand::testing::RunResult;

using fand::testing::Fandhost;

RunResult Run(HostDb& db, const std::string& program) {
  return Fandhost({"run", "--quiet", db.path(), BinPath(program)});
}

// The example installation after run 1 of stockpost (84 journal lines, rowids 1-84 of
// BC00S06W, 8 records of BC06W06) and run 2 of accrualpost (17 lines of BC00S06V).
void TwoRuns(HostDb& db) {
  db.LoadExamples();
  ASSERT_EQ(Run(db, "stockpost").exit_code, kExitOk);
  ASSERT_EQ(Run(db, "accrualpost").exit_code, kExitOk);
}

TEST(HostVerify, TwoRunsAndARevertHold) {
  HostDb db;
  TwoRuns(db);
  {
    // The digest taken as the records were appended is the one the input's digest
    // would take of the same records: the run was the first to append to BC00S06W.
    Connection c(db.path(), Connection::Mode::kExisting);
    std::vector<FileSchema> schema = ReadSchema(c);
    std::optional<RunEntry> run = ReadRun(c, 1);
    ASSERT_TRUE(run);
    for (const char* name : {"BC00S06W", "BC06W06"}) {
      const RunFile* f = run->File(name);
      ASSERT_NE(f, nullptr) << name;
      for (const FileSchema& s : schema) {
        if (s.name == name) {
          EXPECT_EQ(f->appended_digest, FileDigest(c, s)) << name;
        }
      }
    }
  }
  // A dry run and a check add no link.
  ASSERT_EQ(Fandhost({"run", "--dry-run", "--again", db.path(), BinPath("accrualpost")}).exit_code,
            kExitOk);
  EXPECT_EQ(db.Query("SELECT count(*) FROM _run_events"), "2");

  RunResult r = Fandhost({"revert", db.path(), "--run", "1"});
  ASSERT_EQ(r.exit_code, kExitOk) << r.output;
  for (const auto& [event, link] : {std::pair{1, "run 1"}, {2, "run 2"}, {3, "revert 1"}}) {
    EXPECT_EQ(db.Query("SELECT kind || ' ' || run FROM _run_events WHERE event = " +
                       std::to_string(event)),
              link);
  }
  EXPECT_EQ(db.Query("SELECT count(*) FROM _run_events"), "3");
  EXPECT_EQ(db.Query("SELECT at FROM _run_events WHERE event = 3"),
            db.Query("SELECT reverted FROM _runs WHERE run = 1"));

  const std::string before = db.Dump();
  r = Fandhost({"verify", db.path()});
  EXPECT_EQ(r.exit_code, kExitOk) << r.output;
  EXPECT_NE(r.output.find(": all holds: 2 runs and 17 records of standing runs, the chain of 3 "
                          "links"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(db.Dump(), before);  // verify changes nothing

  // `runs` shows the head: the last link's digest.
  const std::string head = db.Query("SELECT digest FROM _run_events WHERE event = 3");
  r = Fandhost({"runs", db.path()});
  EXPECT_NE(r.output.find("chain head: link 3 (revert of run 1, "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(") " + head + "\n"), std::string::npos) << r.output;
  r = Fandhost({"runs", "--format", "json", db.path()});
  EXPECT_NE(r.output.find("\"chain_head\": \"" + head + "\""), std::string::npos) << r.output;
}

// A line inserted into the middle of run 1's journal: the lines after it move one
// rowid on, the new line takes the place after line 10.
constexpr const char* kInsertLine =
    "UPDATE \"BC00S06W\" SET rowid = rowid + 1000000 WHERE rowid > 10;"
    "UPDATE \"BC00S06W\" SET rowid = rowid - 999999 WHERE rowid > 1000000;"
    "INSERT INTO \"BC00S06W\" (rowid, \"Doklad\", \"SuAuRid\", \"SuAuSvz\", \"KcsMD\", "
    "\"KcsDal\", _run) SELECT 11, \"Doklad\", \"SuAuRid\", \"SuAuSvz\", 500, 0, 1 FROM "
    "\"BC00S06W\" WHERE rowid = 10";

TEST(HostVerify, NamesTheRunWhoseRecordsOrLogRowsChanged) {
  struct Case {
    const char* what;
    const char* sql;
    std::vector<const char*> said;  // each in the output of verify
  };
  const Case cases[] = {
      {"a changed amount",
       "UPDATE \"BC00S06W\" SET \"KcsMD\" = \"KcsMD\" + 0.01 WHERE rowid = 4",
       {"run 1 (stockpost, ",
        "BC00S06W (rowids 1-84, records 0-83): the records are not those "
        "the run appended"}},
      {"a deleted line",
       "DELETE FROM \"BC00S06W\" WHERE rowid = 30",
       {"run 1 (stockpost, ",
        "BC00S06W (rowids 1-84, records 0-83) holds 83 records where the "
        "run appended 84: records deleted since"}},
      {"a line inserted into the range",
       kInsertLine,
       {"run 1 (stockpost, ",
        "BC00S06W (rowids 1-84, records 0-83): the records are not those "
        "the run appended"}},
      {"a line deleted and the range shrunk to hide it",
       "DELETE FROM \"BC00S06W\" WHERE rowid = 84; UPDATE _run_files SET appended = 83, "
       "last_rowid = 83, last_rec = 82 WHERE run = 1 AND file = 'BC00S06W'",
       {"run 1 (stockpost, ",
        "): its rows in the run log (_runs, _run_files, _run_records) are "
        "not as link 1 (run 1) of the chain holds them"}},
      {"an edited run-log row",
       "UPDATE _runs SET records_read = 28 WHERE run = 2",
       {"run 2 (accrualpost, ", "its rows in the run log", "not as link 2 (run 2)"}},
      {"an edited digest of the input's records",
       "UPDATE _run_records SET records = substr(records, 1, 20)",
       {"run 1 (stockpost, ", "run 2 (accrualpost, ", "its rows in the run log"}},
      {"a deleted run-log row",
       "DELETE FROM _run_files WHERE run = 1; DELETE FROM _run_records WHERE run = 1; "
       "DELETE FROM _runs WHERE run = 1",
       {"run 1: its row in the run log is gone (deleted), but link 1 (run 1) of the chain "
        "holds it"}},
      {"a run-log row deleted with its link",
       "DELETE FROM _run_files WHERE run = 1; DELETE FROM _run_records WHERE run = 1; "
       "DELETE FROM _runs WHERE run = 1; DELETE FROM _run_events WHERE run = 1",
       {"run 1 is missing from the run log and from the chain (deleted)",
        "the chain breaks before link 2 (run 2): link 1 is missing (deleted)"}},
      {"an inserted run-log row",
       "INSERT INTO _runs (run, program, command, started, ended, exit_code, outcome, "
       "records_read) VALUES (3, 'stockpost', 'stockpost', '2026-01-01 00:00:00', "
       "'2026-01-01 00:00:01', 0, 'normal end', 0)",
       {"run 3 (stockpost, ", "): it is in the run log but not in the chain"}},
      {"a revert mark forged to hide a run's records from the check",
       "UPDATE _runs SET reverted = '2026-01-01 00:00:00' WHERE run = 1;"
       "UPDATE \"BC00S06W\" SET \"KcsDal\" = 1 WHERE rowid = 5",
       {"run 1 (stockpost, ", "marked as reverted (", "), but the chain holds no revert of it",
        "BC00S06W (rowids 1-84, records 0-83): the records are not those the run appended"}},
      {"a changed link",
       "UPDATE _run_events SET at = '2026-01-01 00:00:00' WHERE event = 1",
       {"run 1 (stockpost, ", "its rows in the run log", "not as link 1 (run 1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostDb db;
    TwoRuns(db);
    ASSERT_EQ(Fandhost({"verify", db.path()}).exit_code, kExitOk);
    db.Exec(c.sql);
    RunResult r = Fandhost({"verify", db.path()});
    EXPECT_EQ(r.exit_code, kExitFailure) << r.output;
    for (const char* said : c.said) EXPECT_NE(r.output.find(said), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("does not hold as its runs left it"), std::string::npos) << r.output;
  }
}

TEST(HostVerify, RevertRefusesRecordsWhoseValuesChanged) {
  HostDb db;
  TwoRuns(db);
  db.Exec("UPDATE \"BC00S06V\" SET \"KcsMD\" = \"KcsMD\" + 100 WHERE rowid = 3");
  const std::string before = db.Dump();
  RunResult r = Fandhost({"revert", db.path(), "--run", "2"});
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_NE(r.output.find("cannot revert: BC00S06V no longer holds the records that run 2 "
                          "appended: their values were changed since"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(db.Dump(), before);
}

// A database whose runs were logged before the log kept digests: verify names them as
// not checked, checks the runs after them, and holds when nothing else is wrong.
TEST(HostVerify, RunsLoggedBeforeTheDigestsAreNamedAndTheRestChecked) {
  HostDb db;
  TwoRuns(db);
  db.Exec("DROP TABLE _run_events; ALTER TABLE _run_files DROP COLUMN appended_digest");
  RunResult r = Fandhost({"verify", db.path()});
  EXPECT_EQ(r.exit_code, kExitOk) << r.output;
  EXPECT_NE(r.output.find("cannot check run 1 (stockpost, "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("cannot check run 2 (accrualpost, "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("logged before the run log kept digests"), std::string::npos);
  EXPECT_NE(r.output.find("all holds: 0 runs"), std::string::npos) << r.output;

  ASSERT_EQ(Fandhost({"run", "--quiet", "--again", db.path(), BinPath("accrualpost")}).exit_code,
            kExitOk);
  r = Fandhost({"verify", db.path()});
  EXPECT_EQ(r.exit_code, kExitOk) << r.output;
  EXPECT_NE(r.output.find("all holds: 1 run and 17 records"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("2 not checked"), std::string::npos) << r.output;

  // An old run taken back: its revert is chained, and the rest still holds.
  ASSERT_EQ(Fandhost({"revert", db.path(), "--run", "1"}).exit_code, kExitOk);
  r = Fandhost({"verify", db.path()});
  EXPECT_EQ(r.exit_code, kExitOk) << r.output;
  EXPECT_NE(r.output.find("the chain of 2 links"), std::string::npos) << r.output;

  // The second run's records changed: nothing can tell; run 3's: verify names it.
  db.Exec("UPDATE \"BC00S06V\" SET \"KcsMD\" = 1 WHERE rowid = 1");
  EXPECT_EQ(Fandhost({"verify", db.path()}).exit_code, kExitOk);
  db.Exec("UPDATE \"BC00S06V\" SET \"KcsMD\" = 1 WHERE rowid = 20");
  r = Fandhost({"verify", db.path()});
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_NE(r.output.find("run 3 (accrualpost, "), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(": run 2 ("), std::string::npos) << r.output;
}

// The chain shows changes to the log, not a rewrite of the whole chain; a head kept
// elsewhere shows that too.
TEST(HostVerify, AHeadKeptElsewhereShowsARunCutFromTheEnd) {
  HostDb db;
  TwoRuns(db);
  const std::string head = db.Query("SELECT digest FROM _run_events WHERE event = 2");
  db.Exec(
      "DELETE FROM \"BC00S06V\"; DELETE FROM _run_files WHERE run = 2; DELETE FROM _run_records "
      "WHERE run = 2; DELETE FROM _runs WHERE run = 2; DELETE FROM _run_events WHERE run = 2");
  EXPECT_EQ(Fandhost({"verify", db.path()}).exit_code, kExitOk);
  RunResult r = Fandhost({"verify", "--head", head, db.path()});
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_NE(r.output.find("the chain holds no link with the head " + head), std::string::npos)
      << r.output;
  const std::string first = db.Query("SELECT digest FROM _run_events WHERE event = 1");
  EXPECT_EQ(Fandhost({"verify", "--head", first, db.path()}).exit_code, kExitOk);
  EXPECT_EQ(Fandhost({"verify", "--head", "abc", db.path()}).exit_code, kExitUsage);
}

}  // namespace
}  // namespace fand::host

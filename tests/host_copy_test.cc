// fandhost copy between SQLite files: the example installation with its runs and a revert
// copied table for table and row for row (rowids, the run log and its chain), verify and
// revert on the copy, an installation laid out otherwise than init makes it, the TOs and
// FROMs that are refused, and a copy that fails halfway leaving nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/storage/sql.h"
#include "host/transfer/transfer.h"
#include "tests/support/dump.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand::testing {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A folder of its own for the copies, removed at the end.
class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/fand-copy-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string In(const std::string& name) const { return dir_ + "/" + name; }

  // The example installation after a run of each program, the second taken back.
  void MakeExampleRuns() {
    db_.LoadExamples();
    ASSERT_EQ(RunThroughHost(db_, "stockpost").exit_code, 0);
    ASSERT_EQ(RunThroughHost(db_, "accrualpost").exit_code, 0);
    RunResult r = Fandhost({"revert", db_.path(), "--run", "2"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }

  // The example movements `times` over into BQ1121 (29 each time, about 150 bytes each).
  void AddMovements(int times) {
    std::ifstream in(FAND_SOURCE_DIR "/examples/BQ1121.csv", std::ios::binary);
    std::string header, line, body;
    std::getline(in, header);
    while (std::getline(in, line)) body += line + "\n";
    std::string csv = header + "\n";
    for (int i = 0; i < times; ++i) csv += body;
    host::ImportCsv(db_.path(), "BQ1121", csv);
  }

  HostDb db_;
  std::string dir_;
};

TEST_F(CopyTest, ExampleInstallationIsCopiedExactlyAndHoldsOnTheCopy) {
  MakeExampleRuns();
  const std::string before = DumpFile(db_.path());
  const std::string to = In("copy.db");
  RunResult r = Fandhost({"copy", db_.path(), to});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("copied " + db_.path() + " to " + to + ": 20 host files ("),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("the run log (2 runs, 3 links of its chain)"), std::string::npos)
      << r.output;
  EXPECT_EQ(DumpFile(db_.path()), before) << "FROM was changed";
  EXPECT_EQ(DumpFile(to), before);
  struct stat st {};
  ASSERT_EQ(stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a copy of the books is private as init makes them";

  RunResult v = Fandhost({"verify", to});
  EXPECT_EQ(v.exit_code, 0) << v.output;
  // The record ranges of the log still name the copy's records.
  RunResult back = Fandhost({"revert", to, "--run", "1"});
  EXPECT_EQ(back.exit_code, 0) << back.output;
  EXPECT_EQ(Fandhost({"verify", to}).exit_code, 0);
  host::Connection copy(to, host::Connection::Mode::kReadOnly);
  host::Statement n = copy.Prepare("SELECT count(*) FROM \"BC00S06W\"");
  n.Step();
  EXPECT_EQ(n.ColumnInt(0), 0);
}

// What init would not make is copied as FROM has it: a host file of the user's own, a
// file without the trace columns, gaps in the rowids, a run log older than this host's.
// Tables that are no host files are named and left out.
TEST_F(CopyTest, InstallationLaidOutOtherwiseIsCopiedAsItIs) {
  db_.Exec(
      "CREATE TABLE \"XF01\" (\"Kód\" CHAR(5), \"Cena\" REAL, \"Ok\" BOOLEAN);"
      "CREATE INDEX \"XF01:\" ON \"XF01\" (\"Kód\");"
      "INSERT INTO \"XF01\" (rowid, \"Kód\", \"Cena\", \"Ok\") VALUES "
      "(5, 'Příj', 1.25, 1), (9, 'ab  ', -0.0, 0), (10, NULL, 1e300, NULL);"
      "ALTER TABLE \"BS1201\" DROP COLUMN _run; ALTER TABLE \"BS1201\" DROP COLUMN _input_rec;"
      "INSERT INTO \"BS1201\" (rowid, \"MatSkup\") VALUES (3, '01'), (7, '02');"
      "ALTER TABLE \"_runs\" DROP COLUMN host_message;"
      "INSERT INTO \"_runs\" (run, program, command, started, ended, exit_code, outcome, "
      "records_read) VALUES (1, 'stockpost', 'stockpost', '2025-01-01 10:00:00', "
      "'2025-01-01 10:00:01', 0, 'normal end', 0);"
      "CREATE TABLE my_notes (note TEXT); INSERT INTO my_notes VALUES ('keep me');"
      "CREATE TABLE \"_mine\" (x INTEGER);");
  const std::string to = In("copy.db");
  RunResult r = Fandhost({"copy", db_.path(), to});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("not copied: table my_notes is no host file"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("not copied: table _mine"), std::string::npos) << r.output;
  // _runs gains the column that this host's log has (NULL for the old run), as a run
  // on FROM would add it.
  std::string from = DumpFile(db_.path(), {"my_notes", "_mine", "_runs"});
  EXPECT_EQ(DumpFile(to, {"_runs"}), from);
  host::Connection copy(to, host::Connection::Mode::kReadOnly);
  host::Statement st = copy.Prepare("SELECT run, program, host_message IS NULL FROM \"_runs\"");
  ASSERT_TRUE(st.Step());
  EXPECT_EQ(st.ColumnInt(0), 1);
  EXPECT_EQ(st.ColumnText(1), "stockpost");
  EXPECT_EQ(st.ColumnInt(2), 1);
}

// The comparison before the commit: a log whose column FROM declares otherwise than init
// does (poradi as TEXT) would change its values on the way (to REAL), and the copy fails
// with the place, keeping nothing.
TEST_F(CopyTest, ValueChangedOnTheWayFailsTheCopy) {
  db_.Exec(
      "DROP TABLE \"_runs\"; CREATE TABLE \"_runs\" (run INTEGER PRIMARY KEY, program TEXT, "
      "command TEXT, started TEXT, ended TEXT, exit_code INTEGER, outcome TEXT, poradi TEXT, "
      "records_read INTEGER);"
      "INSERT INTO \"_runs\" VALUES (1, 'stockpost', 'stockpost', '2025-01-01 10:00:00', "
      "'2025-01-01 10:00:01', 210, 'error stop', '6', 0);");
  const std::string to = In("copy.db");
  RunResult r = Fandhost({"copy", db_.path(), to});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("table _runs of " + to + " differs from that of " + db_.path() +
                          " after the copy: row 0, column poradi: the text \"6\" was copied as "
                          "the real 6; nothing was copied"),
            std::string::npos)
      << r.output;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(Exists(to + suffix)) << to + suffix;
  }
}

TEST_F(CopyTest, RefusedCopiesWriteNothing) {
  db_.LoadExamples();
  const std::string other = In("other.db");
  host::CreateDatabase(other);
  const std::string empty = In("empty.db");
  std::ofstream(empty).flush();
  const std::string notes = In("notes.db");
  {
    host::Connection n(notes, host::Connection::Mode::kCreateNew);
    n.Exec("CREATE TABLE my_notes (note TEXT)");
  }
  const std::string before = DumpFile(other);
  struct Case {
    std::string from, to, says;
    int code;
  } cases[] = {
      {db_.path(), other, "database " + other + " exists already", 1},
      {db_.path(), empty, "exists already", 1},
      {db_.path(), db_.path(), "exists already", 1},
      {db_.path(), db_.path() + "-wal", "SQLite keeps the write-ahead log", 1},
      {notes, In("new1.db"), "holds no installation", 1},
      {In("missing.db"), In("new2.db"), "does not exist", 1},
      {empty, In("new3.db"), "is an empty file", 1},
      {db_.path(), "", "TO is empty", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    RunResult r = Fandhost({"copy", c.from, c.to});
    EXPECT_EQ(r.exit_code, c.code) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
  EXPECT_EQ(DumpFile(other), before);
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);
  for (const char* name : {"new1.db", "new2.db", "new3.db"}) EXPECT_FALSE(Exists(In(name)));
  EXPECT_FALSE(Exists(db_.path() + "-wal-wal"));
  EXPECT_EQ(Fandhost({"copy", db_.path()}).exit_code, 2);
}

// A write that fails halfway through (here: the file size limit) leaves no TO behind,
// neither the file nor SQLite's files beside it.
TEST_F(CopyTest, FailureHalfwayLeavesNothing) {
  AddMovements(1000);  // about 30,000 movements, 4 MB
  const std::string to = In("copy.db");
  // A limit of 1 MB (dash counts in blocks of 512 bytes): init's tables fit, the records not.
  RunResult r = RunCommand({"/bin/sh", "-c", "ulimit -f 2048; exec \"$0\" copy \"$1\" \"$2\"",
                            BinPath("fandhost"), db_.path(), to});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("BQ1121"), std::string::npos) << r.output;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(Exists(to + suffix)) << to + suffix;
  }
  // Without the limit the same copy goes through.
  RunResult ok = Fandhost({"copy", db_.path(), to});
  EXPECT_EQ(ok.exit_code, 0) << ok.output;
  EXPECT_EQ(DumpFile(to), DumpFile(db_.path()));
}

// Ctrl-C or SIGTERM during the copy: it stops at the next batch of rows, says so, ends
// with 128 + the signal, and leaves no TO behind.
TEST_F(CopyTest, InterruptedCopyKeepsNothing) {
  AddMovements(3500);  // about 100,000 movements: a copy of a second or more
  const std::string to = In("copy.db");
  const std::string said = In("said.txt");
  const std::string fandhost = BinPath("fandhost");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int out = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, STDERR_FILENO);
      execl(fandhost.c_str(), "fandhost", "copy", db_.path().c_str(), to.c_str(), nullptr);
      _exit(127);
    }
    // TO is made once the copy has begun (its signals taken), and the records take long.
    for (int i = 0; i < 10000 && !Exists(to); ++i) usleep(1000);
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal, not by the copy's own end";
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    std::ifstream in(said);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find(std::string("fandhost: interrupted by ") +
                              (sig == SIGINT ? "SIGINT" : "SIGTERM") + ": nothing was copied"),
              std::string::npos)
        << text.str();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      EXPECT_FALSE(Exists(to + suffix)) << to + suffix;
    }
  }
}

}  // namespace
}  // namespace fand::testing

// fandhost copy to and from a PostgreSQL server: the example installation with its runs
// and a revert round-tripped SQLite -> server -> server -> SQLite gives exactly the
// tables it began with, and verify and revert hold on the server's copies; a schema that
// holds an installation is refused; values that the other storage cannot hold fail the
// copy with their place, and nothing is left behind in the schema or as a file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "host/storage/postgres/pq.h"
#include "host/storage/sql.h"
#include "tests/support/dump.h"
#include "tests/support/fixture.h"
#include "tests/support/pg_fixture.h"
#include "tests/support/program_run.h"

namespace fand::testing {
namespace {

class PgCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestCluster()) GTEST_SKIP() << "no PostgreSQL cluster (FAND_TEST_PG)";
    char dir[] = "/tmp/fand-pgcopy-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    a_ = std::make_unique<PgSchema>();
    b_ = std::make_unique<PgSchema>();
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string In(const std::string& name) const { return dir_ + "/" + name; }

  // The example installation after a run of each program, the second taken back.
  void MakeExampleRuns() {
    db_.LoadExamples();
    ASSERT_EQ(RunThroughHost(db_, "stockpost").exit_code, 0);
    ASSERT_EQ(RunThroughHost(db_, "accrualpost").exit_code, 0);
    RunResult r = Fandhost({"revert", db_.path(), "--run", "2"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }

  // The tables in a schema.
  long long Tables(const PgSchema& s) {
    host::pg::Connection c(s.conninfo());
    return c.Query("SELECT count(*) FROM pg_tables WHERE schemaname = $1", {s.name()}).Int(0, 0);
  }

  HostDb db_;
  std::string dir_;
  std::unique_ptr<PgSchema> a_, b_;
};

TEST_F(PgCopyTest, ExampleInstallationRoundTripsExactly) {
  MakeExampleRuns();
  const std::string before = DumpFile(db_.path());
  RunResult r = Fandhost({"copy", db_.path(), a_->conninfo()});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("20 host files"), std::string::npos) << r.output;
  RunResult to_b = Fandhost({"copy", a_->conninfo(), b_->conninfo()});
  ASSERT_EQ(to_b.exit_code, 0) << to_b.output;
  const std::string back = In("back.db");
  RunResult r2 = Fandhost({"copy", b_->conninfo(), back});
  ASSERT_EQ(r2.exit_code, 0) << r2.output;
  EXPECT_EQ(DumpFile(back), before);
  EXPECT_EQ(DumpFile(db_.path()), before);

  // A schema that holds an installation is refused, and stays as it was.
  RunResult again = Fandhost({"copy", db_.path(), a_->conninfo()});
  EXPECT_EQ(again.exit_code, 1) << again.output;
  EXPECT_NE(again.output.find("schema " + a_->name() + " of database"), std::string::npos)
      << again.output;
  EXPECT_NE(again.output.find("holds an installation already; nothing was copied"),
            std::string::npos)
      << again.output;
  const std::string still = In("still.db");
  ASSERT_EQ(Fandhost({"copy", a_->conninfo(), still}).exit_code, 0);
  EXPECT_EQ(DumpFile(still), before);
}

TEST_F(PgCopyTest, VerifyAndRevertHoldOnTheServersCopies) {
  MakeExampleRuns();
  ASSERT_EQ(Fandhost({"copy", db_.path(), a_->conninfo()}).exit_code, 0);
  ASSERT_EQ(Fandhost({"copy", a_->conninfo(), b_->conninfo()}).exit_code, 0);
  // The digests and the chain hold on the server's copy, with the original's head.
  RunResult head = Fandhost({"verify", db_.path()});
  std::string line = head.output.substr(head.output.find("(head "));
  RunResult v = Fandhost({"verify", a_->conninfo()});
  EXPECT_EQ(v.exit_code, 0) << v.output;
  EXPECT_NE(v.output.find(line), std::string::npos) << v.output;
  // The run log's record ranges name the records there: run 1 comes back off.
  RunResult rev = Fandhost({"revert", b_->conninfo(), "--run", "1"});
  EXPECT_EQ(rev.exit_code, 0) << rev.output;
  EXPECT_NE(rev.output.find("records removed: 84 from BC00S06W"), std::string::npos) << rev.output;
  EXPECT_EQ(Fandhost({"verify", b_->conninfo()}).exit_code, 0);
}

// Values that another tool stored in a SQLite file and that the server's types cannot
// hold, each in a file after others were copied already: the copy fails with the
// value's place, and the schema holds nothing afterwards.
TEST_F(PgCopyTest, ValueTheServerCannotHoldLeavesTheSchemaEmpty) {
  db_.LoadExamples();
  struct Case {
    const char* sql;
    const char* says;
  } cases[] = {
      {"UPDATE \"BQ1121\" SET \"CenaU\" = 'abc' WHERE rowid = 5",
       "table BQ1121, rowid 5, column CenaU: the text \"abc\" is no number"},
      {"UPDATE \"BS1203\" SET \"ZavStrSkl\" = 'Přerov1' WHERE rowid = 2",
       "table BS1203, rowid 2, column ZavStrSkl: the text \"Přerov1\" is longer than the "
       "field's 5 characters"},
      {"UPDATE \"BS1261\" SET \"IM\" = x'00ff' WHERE rowid = 1",
       "table BS1261, rowid 1, column IM: a blob of 2 bytes is no text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string path = In("bad.db");
    std::filesystem::copy_file(db_.path(), path);
    {
      host::Connection bad(path, host::Connection::Mode::kExisting);
      bad.Exec(c.sql);
    }
    RunResult r = Fandhost({"copy", path, a_->conninfo()});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("nothing was copied"), std::string::npos) << r.output;
    EXPECT_EQ(Tables(*a_), 0);
    std::filesystem::remove(path);
  }
}

// The other way: NaN, which a server's double precision holds and a SQLite file cannot
// (it would read back as NULL), fails the copy, and no file is left.
TEST_F(PgCopyTest, NanFailsTheCopyIntoAFile) {
  db_.LoadExamples();
  ASSERT_EQ(Fandhost({"copy", db_.path(), a_->conninfo()}).exit_code, 0);
  {
    host::pg::Connection c(a_->conninfo());
    c.Exec("UPDATE \"BQ1121\" SET \"CenaU\" = 'NaN' WHERE _rec = 3");
  }
  const std::string to = In("nan.db");
  RunResult r = Fandhost({"copy", a_->conninfo(), to});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("table BQ1121, rowid 3, column CenaU: the real nan cannot be stored"),
            std::string::npos)
      << r.output;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    struct stat st {};
    EXPECT_NE(lstat((to + suffix).c_str(), &st), 0) << to + suffix;
  }
}

}  // namespace
}  // namespace fand::testing

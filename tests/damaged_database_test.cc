// A damaged database: a page of a host file that the run does not read is broken.
// `fandhost verify` finds it; `fandhost run` refuses to write into the database
// (before, it posted into it); a command that meets the damage names `fandhost verify`.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "common/exit_codes.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand {
namespace {

using testing::HostDb;

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Breaks the root page of `table`: a cell count far beyond what the page holds.
void Damage(HostDb& db, const std::string& table) {
  long page =
      std::stol(db.Query("SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'"));
  long size = std::stol(db.Query("PRAGMA page_size"));
  std::fstream f(db.path(), std::ios::binary | std::ios::in | std::ios::out);
  f.seekp((page - 1) * size + 3);
  f.write("\xFF\xFF", 2);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(DamagedDatabase, VerifyFindsTheDamageAndRunRefusesToWriteIntoIt) {
  if (testing::ChannelUnderTest() == testing::TestChannel::kProcess)
    GTEST_SKIP() << "channel-independent";
  HostDb db;
  db.LoadExamples();
  std::string fandhost = testing::BinPath("fandhost");
  testing::RunResult sound = testing::RunCommand({fandhost, "verify", db.path()});
  EXPECT_EQ(sound.exit_code, kExitOk) << sound.output;
  EXPECT_TRUE(Contains(sound.output, db.path() + ": no damage found (SQLite's quick check)"))
      << sound.output;

  Damage(db, "BC04D02");  // accrualpost's input: stockpost never reads it
  std::string before = Bytes(db.path());
  for (bool full : {false, true}) {
    std::vector<std::string> argv = {fandhost, "verify", db.path()};
    if (full) argv.insert(argv.begin() + 2, "--full");
    testing::RunResult v = testing::RunCommand(argv);
    EXPECT_EQ(v.exit_code, kExitFailure) << v.output;
    EXPECT_TRUE(Contains(v.output, db.path() + ": Page ")) << v.output;
    EXPECT_TRUE(Contains(v.output, "fandhost: database " + db.path() + " is damaged: SQLite's "))
        << v.output;
  }

  // With threads the check runs beside the program and its run is not kept; with one,
  // the program is not started.
  for (const char* threads : {"4", "1"}) {
    SCOPED_TRACE(std::string("FANDHOST_THREADS=") + threads);
    testing::RunResult r =
        testing::RunCommand({fandhost, "run", db.path(), testing::BinPath("stockpost")},
                            {{"FANDHOST_THREADS", threads}});
    EXPECT_EQ(r.exit_code, kExitHostFailure) << r.output;
    EXPECT_TRUE(Contains(r.output, "fandhost: database " + db.path() + " is damaged (Page "))
        << r.output;
    const std::string outcome = std::string(threads) == "1"
                                    ? "nothing was started (fandhost verify "
                                    : "nothing of the run of stockpost was kept (fandhost verify ";
    EXPECT_TRUE(Contains(r.output, outcome + db.path())) << r.output;
    EXPECT_EQ(Bytes(db.path()), before) << "the run wrote into the damaged database";
  }
}

// An import into the damaged file itself meets the damage: SQLite's message, and the
// command that tells more. Nothing is imported.
TEST(DamagedDatabase, ACommandThatMeetsTheDamageNamesVerify) {
  if (testing::ChannelUnderTest() == testing::TestChannel::kProcess)
    GTEST_SKIP() << "channel-independent";
  HostDb db;
  db.LoadExamples();
  Damage(db, "BC04D02");
  std::string before = Bytes(db.path());
  std::string csv = db.path() + ".csv";
  std::ofstream(csv) << "Doklad\n1\n";
  testing::RunResult r =
      testing::RunCommand({testing::BinPath("fandhost"), "import", db.path(), "BC04D02", csv});
  EXPECT_EQ(r.exit_code, kExitFailure) << r.output;
  EXPECT_TRUE(Contains(r.output,
                       "database disk image is malformed (the database is damaged; "
                       "fandhost verify " +
                           db.path() + " checks it)"))
      << r.output;
  EXPECT_EQ(Bytes(db.path()), before);
}

}  // namespace
}  // namespace fand

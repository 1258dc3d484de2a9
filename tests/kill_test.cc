// Kill tests: stockpost under `fandhost run` on the example installation, the program
// or the host killed with SIGKILL after n operations, for n spread over the whole run.
// When the program dies, the host keeps exactly a prefix of a full run's output; when
// the host dies, nothing of the run. The database passes its integrity check, and the
// files the run reads are unchanged.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand {
namespace {

namespace fs = std::filesystem;
using testing::HostDb;

const std::vector<std::string> kOutputs = {"BC00S06W", "BC06W06", "KodChyba"};

// Every table but the run's outputs and the run log, as one text.
std::string Inputs(const HostDb& db) {
  std::string dump = db.Dump(/*host_tables=*/false);
  std::string out;
  bool skip = false;
  std::size_t at = 0;
  while (at < dump.size()) {
    std::size_t end = dump.find('\n', at);
    std::string line = dump.substr(at, end - at);
    at = end == std::string::npos ? dump.size() : end + 1;
    if (line.starts_with("CREATE ")) {
      skip = false;
      for (const std::string& f : kOutputs) {
        if (line.find("\"" + f + "\"") != std::string::npos ||
            line.find(" " + f + " ") != std::string::npos ||
            line.find(" " + f + "(") != std::string::npos) {
          skip = true;
        }
      }
    }
    if (!skip) out += line + "\n";
  }
  return out;
}

TEST(Kill, AProgramOrHostKilledAtAnyPointKeepsAPrefixOrNothing) {
  if (testing::ChannelUnderTest() == testing::TestChannel::kProcess)
    GTEST_SKIP() << "always a process";
  HostDb db;
  db.LoadExamples();
  const std::string pristine = db.path() + ".pristine";
  fs::copy_file(db.path(), pristine);
  const std::string inputs = Inputs(db);
  auto reset = [&] {
    for (const char* suffix : {"-journal", "-wal", "-shm"}) fs::remove(db.path() + suffix);
    fs::copy_file(pristine, db.path(), fs::copy_options::overwrite_existing);
  };
  auto run = [&](const char* variable, unsigned long n) {
    return testing::RunCommand(
        {testing::BinPath("fandhost"), "run", "--quiet", db.path(), testing::BinPath("stockpost")},
        {{variable, std::to_string(n)}});
  };

  // The full run: its output, and how many operations it takes (it kills itself after
  // as many as there are only when n is below the count).
  testing::RunResult full = testing::RunThroughHost(db, "stockpost");
  ASSERT_EQ(full.exit_code, 0) << full.output;
  std::map<std::string, std::vector<std::map<std::string, std::string>>> rows;
  for (const std::string& f : kOutputs) rows[f] = db.Rows(f);
  ASSERT_GT(rows["BC00S06W"].size(), 10u);
  // The operations of the run: about the largest n at which the program still dies.
  unsigned long total = 1;
  while (true) {
    reset();
    if (run("FAND_PROGRAM_KILL_AFTER", total * 2).exit_code != 128 + SIGKILL) break;
    total *= 2;
  }
  ASSERT_GE(total, 256u);
  for (unsigned long hi = total * 2; hi - total > 32;) {
    unsigned long mid = (total + hi) / 2;
    reset();
    (run("FAND_PROGRAM_KILL_AFTER", mid).exit_code == 128 + SIGKILL ? total : hi) = mid;
  }

  std::size_t points = 0, killed = 0;
  std::size_t kept_before = 0;  // rows kept at the last program kill point: never fewer later
  for (const char* who : {"FAND_PROGRAM_KILL_AFTER", "FANDHOST_KILL_AFTER"}) {
    const bool program = std::string(who) == "FAND_PROGRAM_KILL_AFTER";
    for (unsigned long i = 0; i <= 12; ++i) {
      unsigned long n = 1 + total * i / 12;  // the last lies beyond the run's end
      reset();
      testing::RunResult r = run(who, n);
      ++points;
      std::string where =
          std::string(program ? "program" : "host") + " killed after " + std::to_string(n);
      EXPECT_EQ(db.Query("PRAGMA integrity_check"), "ok") << where;
      EXPECT_EQ(Inputs(db), inputs) << where;
      if (r.exit_code != 0) ++killed;
      if (r.exit_code == 0) {
        // Beyond the end of the run: the whole output.
        for (const std::string& f : kOutputs) EXPECT_EQ(db.Rows(f), rows[f]) << where;
        continue;
      }
      if (program) {
        EXPECT_EQ(r.exit_code, 128 + SIGKILL) << where << ": " << r.output;
        std::size_t kept_now = 0;
        for (const std::string& f : kOutputs) {
          auto kept = db.Rows(f);
          ASSERT_LE(kept.size(), rows[f].size()) << where;
          for (std::size_t k = 0; k < kept.size(); ++k)
            EXPECT_EQ(kept[k], rows[f][k]) << where << ", " << f;
          kept_now += kept.size();
        }
        EXPECT_GE(kept_now, kept_before) << where;
        kept_before = kept_now;
        EXPECT_EQ(db.Query("SELECT outcome FROM _runs"), "killed") << where;
      } else {
        EXPECT_EQ(r.exit_code, 128 + SIGKILL) << where << ": " << r.output;
        for (const std::string& f : kOutputs) EXPECT_EQ(db.Count(f), 0u) << where << ", " << f;
        EXPECT_EQ(db.Query("SELECT count(*) FROM _runs"), "0") << where;
        // The program saw its host go and said so once.
        EXPECT_NE(r.output.find("the host cannot be reached: the host has gone"), std::string::npos)
            << where << ": " << r.output;
      }
    }
  }
  std::printf("kill tests: %zu kill points (%zu killed) over a run of about %lu operations\n",
              points, killed, total);
  fs::remove(pristine);
}

}  // namespace
}  // namespace fand

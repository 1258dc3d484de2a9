// accrualpost over the example installation in examples/: six estimated purchases, two
// of them passed over by NovyMes, posting account pairs, price differences against a
// store account (one completed from "XXX000"), "998" natural units with their mirror
// line and a quantity line.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "accrualpost/accrualpost.h"
#include "common/exit_codes.h"
#include "host/transfer.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand {
namespace {

void LoadExamples(testing::HostDb& db) {
  for (const auto& entry : std::filesystem::directory_iterator(FAND_SOURCE_DIR "/examples")) {
    if (entry.path().extension() != ".csv") continue;
    std::ifstream in(entry.path());
    std::stringstream csv;
    csv << in.rdbuf();
    host::ImportCsv(db.path(), entry.path().stem().string(), csv.str());
  }
}

TEST(AccrualExample, PostsTheExampleInstallation) {
  testing::HostDb db;
  LoadExamples(db);
  ASSERT_EQ(db.Count("BC04D02"), 6u);

  testing::RunResult run =
      testing::RunInProcess(db, [](Dml& d, Console& c) { AccrualPost(d, c).Run(); });
  EXPECT_EQ(run.exit_code, kExitOk);
  EXPECT_EQ(db.Count("KodChyba"), 0u);

  auto journal = db.Rows("BC00S06V");
  EXPECT_EQ(journal.size(), 17u);
  std::set<std::string> documents;
  for (const auto& line : journal) documents.insert(line.at("Doklad"));
  // Records 2 and 5 are passed over.
  EXPECT_EQ(documents, (std::set<std::string>{"2301000501", "2302000503", "2301000504",
                                              "2301000506"}));
  EXPECT_EQ(run.draws.back(), "►P 100 %◄");
}

TEST(AccrualExample, RunsAsAProcessUnderTheHost) {
  testing::HostDb db;
  LoadExamples(db);
  testing::RunResult run = testing::RunThroughHost(db, "accrualpost");
  EXPECT_EQ(run.exit_code, kExitOk) << run.output;
  EXPECT_EQ(db.Count("BC00S06V"), 17u);
}

}  // namespace
}  // namespace fand

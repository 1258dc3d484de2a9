// stockpost over the example installation of examples/: imported with `fandhost
// import`, run under `fandhost run`. The run ends normally and every movement's
// journal lines balance.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand {
namespace {

namespace fs = std::filesystem;

double Amount(const std::map<std::string, std::string>& row, const std::string& field) {
  auto it = row.find(field);
  return it == row.end() || it->second.empty() ? 0 : std::stod(it->second);
}

TEST(StockpostExample, PostsBalancedJournal) {
  testing::HostDb db;
  int imported = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(FAND_SOURCE_DIR) / "examples")) {
    if (entry.path().extension() != ".csv") continue;
    testing::RunResult r = testing::RunCommand({testing::BinPath("fandhost"), "import", db.path(),
                                                entry.path().stem().string(),
                                                entry.path().string()});
    ASSERT_EQ(r.exit_code, 0) << entry.path() << ": " << r.output;
    ++imported;
  }
  ASSERT_GT(imported, 0);
  ASSERT_GT(db.Count("BQ1121"), 0u);

  testing::RunResult run = testing::RunThroughHost(db, "stockpost");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(db.Count("KodChyba"), 0u);

  // Each movement has its own document number, the last six characters of the
  // journal's Doklad (prefix, movement type, number). The type in between is not the
  // movement's on every line: the counter line of a transfer's price difference is
  // booked under the type of the transfer's other side.
  auto journal = db.Rows("BC00S06W");
  ASSERT_FALSE(journal.empty());
  std::map<std::string, std::pair<double, double>> totals;
  for (const auto& line : journal) {
    const std::string& doklad = line.at("Doklad");
    auto& [debit, credit] = totals[doklad.substr(doklad.size() < 6 ? 0 : doklad.size() - 6)];
    debit += Amount(line, "KcsMD");
    credit += Amount(line, "KcsDal");
  }
  for (const auto& [doklad, t] : totals) {
    EXPECT_NEAR(t.first, t.second, 1e-6) << "movement " << doklad;
  }
}

}  // namespace
}  // namespace fand

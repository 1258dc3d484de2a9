// stockpost over the example installation of examples/: imported with `fandhost
// import`, run under `fandhost run`. The run ends normally and every movement's
// journal lines with amounts balance.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "common/exit_codes.h"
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
    testing::RunResult r =
        testing::RunCommand({testing::BinPath("fandhost"), "import", db.path(),
                             entry.path().stem().string(), entry.path().string()});
    ASSERT_EQ(r.exit_code, kExitOk) << entry.path() << ": " << r.output;
    ++imported;
  }
  ASSERT_GT(imported, 0);
  ASSERT_GT(db.Count("BQ1121"), 0u);

  testing::RunResult run = testing::RunThroughHost(db, "stockpost");
  ASSERT_EQ(run.exit_code, kExitOk) << run.output;
  EXPECT_EQ(db.Count("KodChyba"), 0u);

  // Natural-unit lines carry quantities, not money: they are told apart by their
  // account, a natural-unit account of some posting rule.
  std::set<std::string> natural_accounts;
  for (const auto& rule : db.Rows("BS1202P")) {
    if (rule.at("SuAuNatur") != "000000") natural_accounts.insert(rule.at("SuAuNatur"));
  }

  // Each movement has its own document number, the last six characters of the
  // journal's Doklad (prefix, movement type, number). The prefix and the type may
  // change between the lines of one movement (the receiving side of a transfer and
  // the transfer between own-production stores post under the re-posted type, and so
  // does the counter line of a transfer's price difference).
  auto journal = db.Rows("BC00S06W");
  ASSERT_FALSE(journal.empty());
  std::map<std::string, std::pair<double, double>> totals;
  std::set<std::string> types;
  int natural_lines = 0;
  for (const auto& line : journal) {
    const std::string& doklad = line.at("Doklad");
    types.insert(doklad.substr(1, 3));
    if (natural_accounts.count(line.at("SuAuRid")) != 0) {
      ++natural_lines;
      continue;
    }
    auto& [debit, credit] = totals[doklad.substr(doklad.size() - 6)];
    debit += Amount(line, "KcsMD");
    credit += Amount(line, "KcsDal");
  }
  for (const auto& [number, t] : totals) {
    EXPECT_NEAR(t.first, t.second, 1e-6) << "movement " << number;
  }
  // The example covers natural units, a receiving side (402) and a transfer between
  // own-production stores (502).
  EXPECT_GT(natural_lines, 0);
  EXPECT_EQ(types.count("402"), 1u);
  EXPECT_EQ(types.count("502"), 1u);

  // Every other kind of line appears too, told by its account: the overhead account
  // (overhead and remainder lines), the stores' rule-9 account, the second account of
  // the second posting, the revenue account of the price differences.
  std::set<std::string> accounts;
  for (const auto& line : journal) accounts.insert(line.at("SuAuRid"));
  for (const char* a : {"111900", "112000", "504000", "648100"}) {
    EXPECT_EQ(accounts.count(a), 1u) << a;
  }
  // Price-difference records of an issue, a transfer (both sides) and own production.
  std::set<std::string> record_types;
  for (const auto& record : db.Rows("BC06W06")) record_types.insert(record.at("DP"));
  EXPECT_EQ(record_types, (std::set<std::string>{"201", "401", "402", "501"}));
}

}  // namespace
}  // namespace fand

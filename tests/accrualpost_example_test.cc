// accrualpost over the example installation in examples/: six estimated purchases, two
// of them passed over by NovyMes, posting account pairs, price differences against a
// store account (one completed from "XXX000"), "998" natural units with their mirror
// line and a quantity line. The run ends normally, every posted record's journal lines
// with amounts balance, and each carries its invoiced amount and its price difference.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "accrualpost/accrualpost.h"
#include "common/exit_codes.h"
#include "host/transfer/transfer.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand {
namespace {

using TestRow = std::map<std::string, std::string>;

// The amount of a row as a number ("" counts as 0).
double Amount(const TestRow& row, const std::string& field) {
  auto it = row.find(field);
  return it == row.end() || it->second.empty() ? 0 : std::stod(it->second);
}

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
  EXPECT_EQ(documents,
            (std::set<std::string>{"2301000501", "2302000503", "2301000504", "2301000506"}));
  EXPECT_EQ(run.draws.back(), "►P 100 %◄");

  // Natural-unit lines carry quantities, not money: they are told apart by their
  // account, a natural-unit account of some posting rule or the "998000" of a mirror
  // line.
  std::set<std::string> natural_accounts{"998000"};
  for (const auto& rule : db.Rows("BS1202P")) {
    if (rule.at("SuAuNatur") != "000000") natural_accounts.insert(rule.at("SuAuNatur"));
  }

  // The money lines of each record, by its document ("2", movement type, Doklad).
  std::map<std::string, std::vector<TestRow>> money;
  int natural_lines = 0;
  std::set<std::string> accounts;
  for (const auto& line : journal) {
    accounts.insert(line.at("SuAuRid"));
    if (natural_accounts.count(line.at("SuAuRid")) != 0) {
      ++natural_lines;
      continue;
    }
    money[line.at("Doklad")].push_back(line);
  }
  for (const auto& [document, lines] : money) {
    double debit = 0, credit = 0;
    for (const auto& line : lines) {
      debit += Amount(line, "KcsMD");
      credit += Amount(line, "KcsDal");
    }
    EXPECT_NEAR(debit, credit, 1e-6) << "document " << document;
  }

  // Each posted record's first line debits its invoiced amount FaktCast; where the
  // amount received Kc differs, a line credits the difference to the store's account.
  for (const auto& record : db.Rows("BC04D02")) {
    auto it = money.find("2" + record.at("DP") + record.at("Doklad"));
    if (it == money.end()) continue;  // passed over
    const std::vector<TestRow>& lines = it->second;
    const double invoiced = Amount(record, "FaktCast");
    EXPECT_NEAR(Amount(lines.front(), "KcsMD"), invoiced, 1e-6) << it->first;
    const double difference = invoiced - Amount(record, "Kc");
    if (difference == 0) continue;
    int difference_lines = 0;
    for (const auto& line : lines) {
      if (std::fabs(Amount(line, "KcsDal") - difference) < 1e-6 &&
          line.at("SklPol") == "000000000000000") {
        ++difference_lines;
      }
    }
    EXPECT_EQ(difference_lines, 1) << it->first;
  }

  // Every kind of line appears: the quantity line (911000), the "998" natural units
  // with their mirror, the second pair of a rule (321000) and the store account
  // completed from "XXX000" (112000).
  EXPECT_GT(natural_lines, 0);
  for (const char* a : {"911000", "998100", "998000", "321000", "112000"}) {
    EXPECT_EQ(accounts.count(a), 1u) << a;
  }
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

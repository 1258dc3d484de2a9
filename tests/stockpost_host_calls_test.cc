// stockpost seen from the host: which searches and reads a run makes on a code list,
// where the journal contents cannot tell them apart.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "tests/stockpost_testing.h"
#include "tests/support/program_run.h"

namespace fand {
namespace {

// The host operations of a run over the installation, in order.
struct Traced {
  int exit_code = -1;
  std::vector<std::string> trace;
};

Traced PostTraced(const Installation& inst) {
  testing::HostDb db;
  inst.Fill(db);
  testing::RunResult r = testing::RunInProcess(
      db, [](Dml& d, Console& c) { StockPost(d, c).Run(); }, std::string("7"), /*trace=*/true);
  return {r.exit_code, r.trace};
}

// The searches and reads of one file, in order: "search <parts>" and "read".
std::vector<std::string> SearchesAndReads(const std::vector<std::string>& trace,
                                          const std::string& file) {
  std::vector<std::string> seen;
  for (const std::string& line : trace) {
    if (line.rfind("KeySearch " + file + " ", 0) == 0) {
      std::string parts = line.substr(("KeySearch " + file + " ").size());
      for (char& c : parts) c = c == '|' ? ' ' : c;
      seen.push_back("search " + parts);
    } else if (line == "ReadRecord " + file) {
      seen.push_back("read");
    }
  }
  return seen;
}

struct RuleReadCase {
  std::string name;
  std::function<void(Installation&)> change;
  std::vector<std::string> bs1202p;
};

class PostingRuleOfTheIntake : public ::testing::TestWithParam<RuleReadCase> {};

// The intake always searches the posting rule. It reads a found rule for an item with
// a number, posted by value or not; a blank or zero item leaves BS1202P unread.
TEST_P(PostingRuleOfTheIntake, IsSearchedAndReadOnlyForAnItem) {
  Installation inst;
  GetParam().change(inst);
  Traced out = PostTraced(inst);
  ASSERT_EQ(out.exit_code, kExitOk);
  EXPECT_EQ(SearchesAndReads(out.trace, "BS1202P"), GetParam().bs1202p);
}

const std::string kRuleSearch = "search 201 01 0100";

INSTANTIATE_TEST_SUITE_P(
    Stockpost, PostingRuleOfTheIntake,
    ::testing::Values(
        RuleReadCase{"PostedItem", [](Installation&) {}, {kRuleSearch, "read"}},
        RuleReadCase{"InventoryItem",
                     [](Installation& i) {
                       i.bs1261 = {{{"SklPol", "100200"}, {"IM", "I"}, {"MJ1", "01"}}};
                     },
                     {kRuleSearch, "read"}},
        RuleReadCase{"BlankItem",
                     [](Installation& i) { i.movements[0]["SklPolA"] = "               "; },
                     {kRuleSearch}},
        RuleReadCase{"ZeroItem",
                     [](Installation& i) { i.movements[0]["SklPolA"] = "000000000000000"; },
                     {kRuleSearch}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace fand

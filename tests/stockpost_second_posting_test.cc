// stockpost second posting by rule: the amount and cost centre of each tax code DanSP,
// the analytics by account kind and the rule's performance code, what it leaves for
// the lines after it, and its stops.

#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "tests/stockpost_testing.h"

namespace fand {
namespace {

// The installation with a second posting on the rules of 201 and 301: 501200 (a
// profit-and-loss account) against 112300 (an ordinary one), by default.
Installation WithSecondPosting(const std::string& dan_sp) {
  Installation inst;
  for (int i : {0, 3}) {
    inst.bs1202p[i] = With(
        inst.bs1202p[i], {{"SuAuRidIIUc", "501200"}, {"SuAuSvzIIUc", "112300"}, {"DanSP", dan_sp}});
  }
  inst.accounts["501200"] = "2";
  inst.accounts["112300"] = "1";
  inst.accounts["112000"] = "1";  // the store's account of the rule-9 lines
  inst.movements[0] = With(inst.movements[0], {{"Pozemek", "00123"}, {"Zakazka", "Z000000001"}});
  // The transfers go into a store of another node: their second posting stays the
  // movement's last two lines.
  inst.PutInOtherNode("10200");
  return inst;
}

struct AmountCase {
  std::string name;
  std::string dan_sp;
  TestRow movement;  // changes to the issue of the installation
  double amount;     // debit of the first line, credit of the second
  std::string first_centre, second_centre;
};

class SecondPostingAmount : public ::testing::TestWithParam<AmountCase> {};

TEST_P(SecondPostingAmount, ByTaxCode) {
  const AmountCase& c = GetParam();
  Installation inst = WithSecondPosting(c.dan_sp);
  inst.movements[0] = With(inst.movements[0], c.movement);
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  ASSERT_GE(out.journal.size(), 4u);
  // The second posting's lines are the last two.
  TestRow first = out.journal[out.journal.size() - 2];
  TestRow second = out.journal.back();
  EXPECT_EQ(first["SuAuRid"], "501200");
  EXPECT_EQ(first["SuAuSvz"], "112300");
  EXPECT_AMOUNT(first, "KcsMD", c.amount);
  EXPECT_AMOUNT(first, "KcsDal", 0);
  EXPECT_EQ(first["ZavStr"], c.first_centre);
  EXPECT_EQ(second["SuAuRid"], "112300");
  EXPECT_EQ(second["SuAuSvz"], "501200");
  EXPECT_AMOUNT(second, "KcsDal", c.amount);
  EXPECT_AMOUNT(second, "KcsMD", 0);
  EXPECT_EQ(second["ZavStr"], c.second_centre);
}

// Issue 201: store A's cost centre 50100, ZavStrB 20100; the first line's account is
// a profit-and-loss account (filled with ZavStrB), the second's an ordinary one
// (filled with ZavStrA). Transfer 301: ZavStrB 10200, store B's cost centre 50200.
const TestRow kTransfer{{"DP", "301"}, {"ZavStrB", "10200"}, {"MnozMatB", "4"}};

INSTANTIATE_TEST_SUITE_P(
    Stockpost, SecondPostingAmount,
    ::testing::Values(
        AmountCase{"NineTakesCProd", "9", {{"C_Prod", "12.5"}}, 12.5, "20100", "50100"},
        AmountCase{"EightUnitPriceEqualsSideB",
                   "8",
                   {{"MnozMatA", "4"}, {"CenaJedB", "25"}},
                   100,
                   "20100",
                   "20100"},
        AmountCase{
            "EightSideBPrice", "8", {{"MnozMatA", "4"}, {"CenaJedB", "30"}}, 120, "20100", "20100"},
        AmountCase{"EightCProd", "8", {{"MnozMatA", "4"}, {"C_Prod", "2.5"}}, 10, "20100", "20100"},
        // No quantity, no unit price to compare: the value stands.
        AmountCase{"EightWithoutQuantity",
                   "8",
                   {{"MnozMatA", "0"}, {"CenaJedB", "30"}},
                   100,
                   "20100",
                   "20100"},
        AmountCase{"EightOnATransfer", "8",
                   With(kTransfer, {{"MnozMatA", "4"}, {"CenaJedB", "25"}, {"CenaJed", "25"}}), 100,
                   "50200", "50200"},
        // A negative debit, and a credit of the same negative amount.
        AmountCase{"FiveOnATransfer", "5",
                   With(kTransfer, {{"MnozMatA", "4"}, {"CenaJedB", "20"}, {"CenaJed", "20"}}), -20,
                   "50100", "50100"},
        AmountCase{"FiveOutsideTransfers",
                   "5",
                   {{"MnozMatA", "4"}, {"C_Prod", "30"}},
                   20,
                   "50100",
                   "50100"},
        AmountCase{"SixOutsideTransfers",
                   "6",
                   {{"MnozMatA", "4"}, {"C_Prod", "30"}},
                   20,
                   "20100",
                   "20100"},
        AmountCase{"SevenCProdWithoutSideBPrice",
                   "7",
                   {{"MnozMatA", "2"}, {"C_Prod", "3"}},
                   6,
                   "50100",
                   "50100"},
        AmountCase{
            "SevenSideBPrice", "7", {{"MnozMatA", "2"}, {"CenaJedB", "4"}}, 8, "50100", "50100"},
        AmountCase{"OtherCodeTakesTheValue", "1", {}, 100, "20100", "50100"}),
    [](const auto& param_info) { return param_info.param.name; });

struct LineAnalytics {
  std::string zav_str, vykon, spec_vyk, pozemek, stroj, zakazka;
};
struct AnalyticsCase {
  std::string name;
  std::string first_account, second_account, rule_code, aut_prev;
  LineAnalytics first, second;
};

class SecondPostingAnalytics : public ::testing::TestWithParam<AnalyticsCase> {};

TEST_P(SecondPostingAnalytics, ByAccountKind) {
  const AnalyticsCase& c = GetParam();
  Installation inst = WithSecondPosting("0");
  inst.bs1202p[0] = With(inst.bs1202p[0], {{"SuAuRidIIUc", c.first_account},
                                           {"SuAuSvzIIUc", c.second_account},
                                           {"VykonB", c.rule_code}});
  if (!c.aut_prev.empty()) {
    inst.bs1206[0]["AutPřev"] = c.aut_prev;
    inst.movements[0]["ZavStrB"] = "10200";
  }
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  ASSERT_EQ(out.journal.size(), 4u);
  for (int i = 0; i < 2; ++i) {
    const LineAnalytics& e = i == 0 ? c.first : c.second;
    TestRow line = out.journal[2 + i];
    SCOPED_TRACE(i);
    EXPECT_EQ(line["ZavStr"], e.zav_str);
    EXPECT_EQ(line["Vykon"], e.vykon);
    EXPECT_EQ(line["SpecVyk"], e.spec_vyk);
    EXPECT_EQ(line["Pozemek"], e.pozemek);
    EXPECT_EQ(line["Stroj"], e.stroj);
    EXPECT_EQ(line["Zakazka"], e.zakazka);
    EXPECT_AMOUNT(line, "MnozMat", 10);
    EXPECT_EQ(line["SklPol"], Installation::kItem);  // an order makes the item a technology item
  }
}

const LineAnalytics kMovements{"20100", "0100", "01", "00123", "T00001", "Z000000001"};
const LineAnalytics kNone{"50100", "0000", "00", "00000", "000000", "00000"};

INSTANTIATE_TEST_SUITE_P(
    Stockpost, SecondPostingAnalytics,
    ::testing::Values(AnalyticsCase{"MovementsCodeOnProfitAndLoss", "501200", "112300", "0000", "",
                                    kMovements, kNone},
                      AnalyticsCase{"RulesCodeClearsThePlot",
                                    "501200",
                                    "112300",
                                    "0900",
                                    "",
                                    {"20100", "0900", "00", "00000", "000000", "00000"},
                                    kNone},
                      // The second line puts back what the first one cleared.
                      AnalyticsCase{"CounterLineRestoresThePlot", "112300", "501200", "0000", "",
                                    kNone, kMovements},
                      AnalyticsCase{"AutomaticTransferOnStoreA",
                                    "501200",
                                    "112300",
                                    "0000",
                                    "A",
                                    {"50100", "0100", "01", "00123", "T00001", "Z000000001"},
                                    kNone}),
    [](const auto& param_info) { return param_info.param.name; });

// The overhead lines that follow see the movement's plot, machine and order, and no
// quantity.
TEST(StockpostSecondPosting, LeavesTheMovementsValues) {
  Installation inst = WithSecondPosting("0");
  inst.bs1202p[2] = With(
      inst.bs1202p[2], {{"SuAuRidIIUc", "501200"}, {"SuAuSvzIIUc", "112300"}, {"VykonB", "0900"}});
  inst.bs1203[0]["ProcRozvrNP"] = "10";
  inst.movements = {With(Installation::Receipt(), {{"DP", "110"},
                                                   {"ZavStrB", "20100"},
                                                   {"CenaU", "121"},
                                                   {"Pozemek", "00123"},
                                                   {"Zakazka", "Z000000001"}})};
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  ASSERT_EQ(out.journal.size(), 6u);
  EXPECT_EQ(out.journal[2]["Pozemek"], "00000");
  for (int i : {4, 5}) {
    EXPECT_EQ(out.journal[i]["Pozemek"], "00123");
    EXPECT_EQ(out.journal[i]["Stroj"], "T00001");
    EXPECT_AMOUNT(out.journal[i], "MnozMat", 0);
  }
}

TEST(StockpostSecondPosting, ZeroCounterAccountStops) {
  Installation inst = WithSecondPosting("0");
  inst.bs1202p[0]["SuAuSvzIIUc"] = "000000";
  Outcome out = Post(inst);
  EXPECT_EQ(out.run.exit_code, kExitErrorStop);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0]["Hlaseni"], "Nulovy ucet u druheho uctovani - ucet SuAuSvzIIUc v BS1202");
  EXPECT_EQ(out.errors[0]["Poradi"], "17");
  EXPECT_EQ(out.journal.size(), 2u);  // the value lines stay
}

// An amount beyond the range of a Real stops the run; the lines before stay.
TEST(StockpostSecondPosting, AmountOutOfRangeStops) {
  Installation inst = WithSecondPosting("8");
  inst.bs1202p[1] =
      With(inst.bs1202p[1], {{"SuAuRidIIUc", "501200"}, {"SuAuSvzIIUc", "112300"}, {"DanSP", "8"}});
  inst.movements = {With(Installation::Receipt(), {{"C_Prod", "1e30"}, {"MnozMatA", "1e10"}})};
  Outcome out = Post(inst);
  EXPECT_EQ(out.run.exit_code, kExitErrorStop);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0]["Hlaseni"], "Hodnota mimo rozsah Real");
  EXPECT_EQ(out.errors[0]["Poradi"], "18");
  EXPECT_EQ(out.journal.size(), 2u);
}

// The rule must be that of the movement's type; a rule without a second account is
// not looked at at all.
TEST(StockpostSecondPosting, RuleOfAnotherType) {
  for (const char* second : {"501200", "000000"}) {
    SCOPED_TRACE(second);
    Installation inst = WithSecondPosting("0");
    inst.bs1202p[1]["SuAuRidIIUc"] = second;
    Outcome out = Drive(inst, "201", [](StockPostTestAccess& a) {
      a.Read("BS1202P", {"101", "01", "0000"});
      a.DP() = "201"_k;
      a.RecPoradi() = Real(17);
      a.PostSecondPosting();
    });
    EXPECT_TRUE(out.journal.empty());
    if (std::string(second) == "000000") {
      EXPECT_EQ(out.run.exit_code, kExitOk);
      EXPECT_TRUE(out.errors.empty());
    } else {
      EXPECT_EQ(out.run.exit_code, kExitErrorStop);
      ASSERT_EQ(out.errors.size(), 1u);
      EXPECT_EQ(out.errors[0]["Hlaseni"], "### chyba BS1202 DP 201");
      EXPECT_EQ(out.errors[0]["Poradi"], "17");
    }
  }
}

}  // namespace
}  // namespace fand

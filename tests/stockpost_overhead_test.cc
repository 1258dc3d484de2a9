// stockpost lines after the value posting: the rule-9 lines on the store's account,
// the overhead distribution of a purchase with its remainder lines, the store whose
// overhead account and cost centre they use, and their stops.

#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "tests/stockpost_testing.h"

namespace fand {
namespace {

// --- rule-9 lines

struct RuleNineCase {
  std::string name;
  std::string store_account;  // BS1203.SuAu of store 10100
  std::string account;        // the line's account after completion
  bool overhead;              // a purchase of 121.00 at 10 % instead of a receipt of 100.00
  double amount;
};

class RuleNine : public ::testing::TestWithParam<RuleNineCase> {};

TEST_P(RuleNine, CProdAgainstTheValue) {
  const RuleNineCase& c = GetParam();
  Installation inst;
  inst.bs1202p[1]["DanSP"] = "9";
  inst.bs1202p[2]["DanSP"] = "9";
  inst.bs1203[0] = With(inst.bs1203[0], {{"SuAu", c.store_account}, {"VykonB", "0500"}});
  inst.accounts[c.account] = "1";
  TestRow receipt = With(Installation::Receipt(), {{"C_Prod", "150"}});
  if (c.overhead) {
    inst.bs1203[0]["ProcRozvrNP"] = "10";
    receipt = With(receipt, {{"DP", "110"}, {"CenaU", "121"}});
  }
  inst.movements = {receipt};
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  ASSERT_EQ(out.journal.size(), c.overhead ? 6u : 4u);
  TestRow first = out.journal[2];
  EXPECT_EQ(first["SuAuRid"], c.account);
  EXPECT_EQ(first["SuAuSvz"], "321000");
  EXPECT_AMOUNT(first, "KcsMD", c.amount);
  EXPECT_AMOUNT(first, "KcsDal", 0);
  EXPECT_EQ(first["ZavStr"], "50100");
  EXPECT_EQ(first["Vykon"], "0500");  // the store's code
  TestRow second = out.journal[3];
  EXPECT_EQ(second["SuAuRid"], "321000");
  EXPECT_EQ(second["SuAuSvz"], c.account);
  EXPECT_AMOUNT(second, "KcsMD", 0);
  EXPECT_AMOUNT(second, "KcsDal", c.amount);
  EXPECT_EQ(second["ZavStr"], "50100");
  EXPECT_EQ(second["Vykon"], "0000");  // the movement's code
}

INSTANTIATE_TEST_SUITE_P(
    Stockpost, RuleNine,
    ::testing::Values(
        RuleNineCase{"StoreAccount", "112000", "112000", false, 50},
        // An "X" among the first three characters: those of the material account 112100.
        RuleNineCase{"FirstCharacterX", "X00900", "112900", false, 50},
        RuleNineCase{"ThirdCharacterX", "00X900", "112900", false, 50},
        RuleNineCase{"XOnlyLater", "1120X0", "1120X0", false, 50},
        // With overhead C_Prod is set against the value without it.
        RuleNineCase{"AgainstTheValueWithoutOverhead", "112000", "112000", true, 40}),
    [](const auto& param_info) { return param_info.param.name; });

// --- overhead and remainder lines

struct OverheadCase {
  std::string name;
  std::function<void(Installation&)> change;
  double overhead, remainder;  // remainder 0: no remainder lines
  std::string account;         // the overhead account
  std::string store_centre;    // cost centre of the current BS1203 record
};

class OverheadLines : public ::testing::TestWithParam<OverheadCase> {};

TEST_P(OverheadLines, AfterTheValueLines) {
  const OverheadCase& c = GetParam();
  Installation inst;
  inst.bs1203[0]["ProcRozvrNP"] = "10";
  inst.accounts["118800"] = "1";
  inst.accounts["111800"] = "1";
  inst.movements = {With(Installation::Receipt(), {{"DP", "110"}, {"CenaU", "121"}})};
  c.change(inst);
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  ASSERT_EQ(out.journal.size(), c.remainder == 0 ? 4u : 6u);

  TestRow first = out.journal[2];
  EXPECT_EQ(first["SuAuRid"], "112100");
  EXPECT_EQ(first["SuAuSvz"], c.account);
  EXPECT_AMOUNT(first, "KcsMD", c.overhead);
  EXPECT_AMOUNT(first, "KcsDal", 0);
  EXPECT_EQ(first["ZavStr"], "50100");
  TestRow second = out.journal[3];
  EXPECT_EQ(second["SuAuRid"], c.account);
  EXPECT_EQ(second["SuAuSvz"], "112100");
  EXPECT_AMOUNT(second, "KcsMD", 0);
  EXPECT_AMOUNT(second, "KcsDal", c.overhead);
  EXPECT_EQ(second["ZavStr"], c.store_centre);
  for (std::size_t i = 2; i < out.journal.size(); ++i) {
    TestRow line = out.journal[i];
    EXPECT_EQ(line["Vykon"], "0000");
    EXPECT_EQ(line["SpecVyk"], "00");
    EXPECT_EQ(line["SklPol"], "000000000000000");
  }
  if (c.remainder == 0) return;
  TestRow third = out.journal[4];
  EXPECT_EQ(third["SuAuRid"], c.account);
  EXPECT_EQ(third["SuAuSvz"], "112100");
  EXPECT_AMOUNT(third, "KcsDal", c.remainder);
  EXPECT_AMOUNT(third, "KcsMD", 0);
  EXPECT_EQ(third["ZavStr"], c.store_centre);
  TestRow fourth = out.journal[5];
  EXPECT_EQ(fourth["SuAuRid"], "112100");
  EXPECT_EQ(fourth["SuAuSvz"], c.account);
  EXPECT_AMOUNT(fourth, "KcsMD", c.remainder);
  EXPECT_AMOUNT(fourth, "KcsDal", 0);
  EXPECT_EQ(fourth["ZavStr"], "50100");
}

INSTANTIATE_TEST_SUITE_P(
    Stockpost, OverheadLines,
    ::testing::Values(
        // 110.00 on the first value line and 11.00 overhead make up the 121.00.
        OverheadCase{"Receipt", [](Installation&) {}, 11, 0, "111900", "50100"},
        OverheadCase{"MovementTypePercentage",
                     [](Installation& i) {
                       i.bs1203[0]["ProcRozvrNP"] = "0";
                       i.bs1206[2]["ProcRozvrNP"] = "21";
                     },
                     21, 0, "111900", "50100"},
        // The first value line of an issue is a credit: the value without overhead is
        // left over.
        OverheadCase{"Issue", [](Installation& i) { i.bs1206[2]["Příj_výdej"] = "V"; }, 11, 110,
                     "111900", "50100"},
        // "XX": the first two characters of the material account 112100.
        OverheadCase{"AccountFromTheMaterialAccount",
                     [](Installation& i) { i.bs1203[0]["UcetRozvrNP"] = "XX8800"; }, 11, 0,
                     "118800", "50100"},
        OverheadCase{"SecondCharacterX",
                     [](Installation& i) { i.bs1203[0]["UcetRozvrNP"] = "1X8800"; }, 11, 0,
                     "118800", "50100"},
        // A transfer leaves store B current: its percentage, account and cost centre.
        // Store B lies in another node, so no receiving side follows.
        OverheadCase{
            "TransferIntoStoreB",
            [](Installation& i) {
              i.PutInOtherNode("10200");
              i.bs1203[0]["ProcRozvrNP"] = "0";
              i.bs1203[1] = With(i.bs1203[1], {{"ProcRozvrNP", "10"}, {"UcetRozvrNP", "111800"}});
              i.bs1206[4]["Nákup"] = "1";
              i.movements[0] = With(i.movements[0], {{"DP", "301"},
                                                     {"ZavStrB", "10200"},
                                                     {"VykonB", "0100"},
                                                     {"CenaJed", "12.1"},
                                                     {"CenaJedB", "12.1"},
                                                     {"MnozMatB", "10"}});
            },
            11, 121 - 11, "111800", "50200"}),
    [](const auto& param_info) { return param_info.param.name; });

// A manual transfer takes its percentage from store A, but the value posting leaves
// store B current, which has none: no overhead lines, and remainder lines of the
// overhead left out, with the counter account, codes and item of the value's counter
// line.
TEST(StockpostOverhead, RemainderWithoutOverheadLines) {
  Installation inst;
  inst.bs1206.push_back(With(Installation::Type("120", "P"), {{"Nákup", "1"}, {"RucPrev", "1"}}));
  inst.bs1202p.push_back(Installation::Rule("120", "0000", "321000"));
  inst.bs1203[0]["ProcRozvrNP"] = "10";
  inst.bs1203[1]["UcetRozvrNP"] = "111800";
  inst.accounts["111800"] = "1";
  inst.movements = {
      With(Installation::Receipt(),
           {{"DP", "120"}, {"ZavStrB", "10200"}, {"CenaU", "121"}, {"Zakazka", "Z000000001"}})};
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  ASSERT_EQ(out.journal.size(), 4u);
  EXPECT_AMOUNT(out.journal[0], "KcsMD", 110);
  EXPECT_AMOUNT(out.journal[1], "KcsDal", 110);
  TestRow first = out.journal[2];
  EXPECT_EQ(first["SuAuRid"], "111800");
  EXPECT_EQ(first["SuAuSvz"], "112100");
  EXPECT_AMOUNT(first, "KcsDal", 11);
  EXPECT_EQ(first["ZavStr"], "50200");
  EXPECT_EQ(first["SklPol"], Installation::kItem);
  TestRow second = out.journal[3];
  EXPECT_EQ(second["SuAuRid"], "112100");
  EXPECT_EQ(second["SuAuSvz"], "111800");
  EXPECT_AMOUNT(second, "KcsMD", 11);
  EXPECT_EQ(second["ZavStr"], "50100");
}

TEST(StockpostOverhead, NotAPurchase) {
  Installation inst;
  inst.bs1203[0]["ProcRozvrNP"] = "10";
  inst.bs1206[1]["ProcRozvrNP"] = "10";
  inst.movements = {With(Installation::Receipt(), {{"CenaU", "121"}})};
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk);
  EXPECT_EQ(out.journal.size(), 2u);
}

TEST(StockpostOverhead, ZeroOverheadAccountStops) {
  Installation inst;
  inst.bs1203[0] = With(inst.bs1203[0], {{"ProcRozvrNP", "10"}, {"UcetRozvrNP", "000000"}});
  inst.movements = {With(Installation::Receipt(), {{"DP", "110"}, {"CenaU", "121"}})};
  Outcome out = Post(inst);
  EXPECT_EQ(out.run.exit_code, kExitErrorStop);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0]["Hlaseni"], "Nulovy ucet BS1203");
  EXPECT_EQ(out.errors[0]["Poradi"], "18");
  EXPECT_EQ(out.journal.size(), 2u);  // the value lines stay
}

// The value posting refuses a zero material account before; the overhead lines check
// it again on their own.
TEST(StockpostOverhead, ZeroMaterialAccountStops) {
  Installation inst;
  inst.bs1201.push_back({{"MatSkup", "02"}, {"SuAuRid", "000000"}, {"Druh_MS", "01"}});
  inst.bs1203[0]["ProcRozvrNP"] = "10";
  Outcome out = Drive(inst, "110", [](StockPostTestAccess& a) {
    a.Read("BS1201", {"02"});
    a.Read("BS1203", {"10100"});
    a.Read("BS1202P", {"110", "01", "0000"});
    a.RecPoradi() = Real(18);
    a.PostRuleNineAndOverhead();
  });
  EXPECT_EQ(out.run.exit_code, kExitErrorStop);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0]["Hlaseni"], "Nulovy ucet BS1201");
  EXPECT_EQ(out.errors[0]["Poradi"], "18");
}

}  // namespace
}  // namespace fand

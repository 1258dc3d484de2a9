// stockpost natural-unit lines: the quantities by direction code and unit for both
// sides, what each side leaves behind, and which movements get a line of side A.

#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "tests/stockpost_testing.h"

namespace fand {
namespace {

constexpr const char* kNatur = "998100";

struct QuantityCase {
  std::string name;
  char side;            // 'A' or 'B'
  std::string code;     // Priz1211
  std::string unit;     // MJ1 of the item in BS1261; "" when BS1261 does not hold it
  std::string kd = "";  // BS1206.KD of the movement type
  std::string item_b = Installation::kItem;
  bool written = true;  // false: both quantities 0, the line is dropped
  double md = 0, dal = 0;
};

class NaturalUnitQuantities : public ::testing::TestWithParam<QuantityCase> {};

// MnozMatA 10, MnozMatB 4: the line shows which quantity went to which side.
TEST_P(NaturalUnitQuantities, FollowTheCodeAndTheUnit) {
  const QuantityCase& c = GetParam();
  Installation inst;
  inst.accounts[kNatur] = "9";
  inst.bs1206[0]["KD"] = c.kd;
  if (!c.unit.empty()) inst.bs1261 = {{{"SklPol", "100200"}, {"IM", "M"}, {"MJ1", c.unit}}};
  // BS1261 holds the six zeros too: a zero item of side B must still count as none.
  inst.bs1261.push_back({{"SklPol", "000000"}, {"IM", "M"}, {"MJ1", "40"}});

  const bool found = !c.unit.empty() && (c.side == 'A' || c.item_b != "000000000000000");
  bool in_bs1261 = !found;  // the procedure must set it
  std::string svz_after;
  double mnoz_after = -1;
  Outcome out = Drive(inst, "201", [&](StockPostTestAccess& a) {
    a.Priz1211() = c.code;
    a.SuAuNatur() = kNatur;
    a.SklPolA() = Installation::kItem;
    a.SklPolB() = c.item_b;
    a.SklPolTech() = "000000000000000";
    a.MnozMatA() = Real(10);
    a.MnozMatB() = Real(4);
    a.ZavStrB() = "20100";
    a.RecVykon() = "0100";
    a.RecSpecVyk() = "01";
    a.SuAuSvz() = "112200";
    a.DP() = "201";
    a.Doklad() = "000042";
    a.InBS1261() = in_bs1261;
    if (c.side == 'A') {
      a.PostNaturalUnitsA();
    } else {
      a.PostNaturalUnitsB();
    }
    in_bs1261 = a.InBS1261();
    svz_after = a.SuAuSvz().str();
    mnoz_after = a.MnozMat().value();
  });
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);

  EXPECT_EQ(in_bs1261, found);
  // Side A writes against no counter account and puts SuAuSvz back; side B keeps it.
  EXPECT_EQ(svz_after, "112200");
  EXPECT_EQ(mnoz_after, c.side == 'A' ? 10 : 0);

  if (!c.written) {
    EXPECT_TRUE(out.journal.empty());
    return;
  }
  ASSERT_EQ(out.journal.size(), 1u);
  TestRow line = out.journal[0];
  EXPECT_AMOUNT(line, "KcsMD", c.md);
  EXPECT_AMOUNT(line, "KcsDal", c.dal);
  EXPECT_AMOUNT(line, "MnozMat", c.side == 'A' ? 10 : 4);
  EXPECT_EQ(line["SuAuRid"], kNatur);
  EXPECT_EQ(line["SuAuSvz"], c.side == 'A' ? "000000" : "112200");
  EXPECT_EQ(line["ZavStr"], "20100");
  EXPECT_EQ(line["Vykon"], "0100");
  EXPECT_EQ(line["SpecVyk"], "01");
  EXPECT_EQ(line["SklPol"], "000000000000000");
  EXPECT_EQ(line["Doklad"], std::string(found ? "3" : "2") + "201000042");
}

INSTANTIATE_TEST_SUITE_P(
    Stockpost, NaturalUnitQuantities,
    ::testing::Values(
        // Side A, item outside BS1261: its own quantity, and nothing for "3".
        QuantityCase{"A_NotFound_Debit0", 'A', "0", "", "", Installation::kItem, true, 10, 0},
        QuantityCase{"A_NotFound_Debit2", 'A', "2", "", "", Installation::kItem, true, 10, 0},
        QuantityCase{"A_NotFound_Credit", 'A', "1", "", "", Installation::kItem, true, 0, 10},
        QuantityCase{"A_NotFound_Both", 'A', "3", "", "", Installation::kItem, false},
        // Side A, item of BS1261: unit "40" debits A and credits B, any other unit
        // the other way round.
        QuantityCase{"A_Unit40_Debit", 'A', "0", "40", "", Installation::kItem, true, 10, 0},
        QuantityCase{"A_Unit15_Debit", 'A', "2", "15", "", Installation::kItem, true, 4, 0},
        QuantityCase{"A_Unit40_Credit", 'A', "1", "40", "", Installation::kItem, true, 0, 4},
        QuantityCase{"A_Unit11_Credit", 'A', "1", "11", "", Installation::kItem, true, 0, 10},
        QuantityCase{"A_Unit40_Both", 'A', "3", "40", "", Installation::kItem, true, 10, 4},
        QuantityCase{"A_Unit15_Both", 'A', "3", "15", "", Installation::kItem, true, 4, 10},
        QuantityCase{"A_OtherCode", 'A', "7", "40", "", Installation::kItem, false},
        // Movement type "A": a side with a quantity takes that of side B.
        QuantityCase{"A_KdA_Unit40_Debit", 'A', "0", "40", "A", Installation::kItem, true, 4, 0},
        QuantityCase{"A_KdA_Unit15_Both", 'A', "3", "15", "A", Installation::kItem, true, 4, 4},
        QuantityCase{"A_KdA_NotFound", 'A', "0", "", "A", Installation::kItem, true, 10, 0},
        // Side B.
        QuantityCase{"B_NotFound_Debit", 'B', "0", "", "", Installation::kItem, true, 4, 0},
        QuantityCase{"B_NotFound_Credit", 'B', "1", "", "", Installation::kItem, true, 0, 4},
        QuantityCase{"B_NotFound_Both", 'B', "3", "", "", Installation::kItem, false},
        QuantityCase{"B_Unit40_Both", 'B', "3", "40", "", Installation::kItem, true, 10, 4},
        QuantityCase{"B_Unit15_Credit", 'B', "1", "15", "", Installation::kItem, true, 0, 10},
        QuantityCase{"B_KdAIsNotLookedAt", 'B', "0", "40", "A", Installation::kItem, true, 10, 0},
        // A zero item of side B is none, although BS1261 holds "000000" with unit 40.
        QuantityCase{"B_ZeroItem", 'B', "0", "40", "", "000000000000000", true, 4, 0},
        QuantityCase{"B_ZeroItem_Both", 'B', "3", "40", "", "000000000000000", false}),
    [](const auto& param_info) { return param_info.param.name; });

// An issue whose rule has a natural-unit account, with MnozMatA 10.
Installation IssueWithNaturalUnits() {
  Installation inst;
  inst.accounts[kNatur] = "9";
  inst.bs1202p[0]["SuAuNatur"] = kNatur;
  inst.bs1202p[0]["Priz1211"] = "1";
  return inst;
}

// The line of side A follows the value lines, carries the movement's performance code
// and store B's cost centre, and is left out of nothing else: the next movement's
// lines are as before.
TEST(StockpostNaturalUnits, SideALineAfterTheValueLines) {
  Installation inst = IssueWithNaturalUnits();
  inst.movements.push_back(With(Installation::Issue(), {{"Doklad", "000043"}, {"poradi", "18"}}));
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  ASSERT_EQ(out.journal.size(), 6u);
  for (int i : {2, 5}) {
    TestRow line = out.journal[i];
    EXPECT_EQ(line["SuAuRid"], kNatur);
    EXPECT_EQ(line["SuAuSvz"], "000000");
    EXPECT_AMOUNT(line, "KcsDal", 10);
    EXPECT_AMOUNT(line, "KcsMD", 0);
    EXPECT_AMOUNT(line, "MnozMat", 10);
    EXPECT_EQ(line["ZavStr"], "20100");
    EXPECT_EQ(line["Vykon"], "0100");
    EXPECT_EQ(line["Stroj"], "T00001");
  }
  EXPECT_EQ(out.journal[3]["SuAuRid"], "112100");
  EXPECT_AMOUNT(out.journal[3], "MnozMat", 10);
  EXPECT_EQ(out.journal[5]["Doklad"], "2201000043");
}

struct SideACase {
  std::string name;
  std::function<void(Installation&)> change;
  std::vector<std::string> accounts;  // SuAuRid of the second movement's lines
};

class SideALine : public ::testing::TestWithParam<SideACase> {};

// The first movement is a plain issue with natural units; the second one is changed.
// An item not posted by value takes its natural-unit line from its own rule when
// there is one, and gets none (and no error) when there is none: it never takes the
// rule that an earlier movement left.
TEST_P(SideALine, ComesFromTheMovementsOwnRule) {
  Installation inst = IssueWithNaturalUnits();
  TestRow second = With(Installation::Issue(), {{"Doklad", "000043"}, {"poradi", "18"}});
  inst.movements.push_back(second);
  GetParam().change(inst);
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  std::vector<std::string> accounts;
  for (TestRow line : out.journal) {
    if (line["Doklad"].substr(4) == "000043") accounts.push_back(line["SuAuRid"]);
  }
  EXPECT_EQ(accounts, GetParam().accounts);
}

INSTANTIATE_TEST_SUITE_P(
    Stockpost, SideALine,
    ::testing::Values(SideACase{"PostedItem", [](Installation&) {}, {"112100", "501100", kNatur}},
                      SideACase{"InventoryItemWithItsRule",
                                [](Installation& i) {
                                  i.bs1261 = {{{"SklPol", "300400"}, {"IM", "I"}, {"MJ1", "01"}}};
                                  i.movements[1]["SklPolA"] = "300400999999999";
                                },
                                {kNatur}},
                      SideACase{"InventoryItemWithoutARule",
                                [](Installation& i) {
                                  i.bs1261 = {{{"SklPol", "300400"}, {"IM", "S"}, {"MJ1", "01"}}};
                                  i.movements[1]["SklPolA"] = "300400999999999";
                                  i.movements[1]["VykonB"] = "0999";
                                },
                                {}},
                      SideACase{
                          "BlankItem",
                          [](Installation& i) { i.movements[1]["SklPolA"] = "               "; },
                          {}},
                      SideACase{"RuleWithoutNaturalUnits",
                                [](Installation& i) {
                                  i.bs1202p.push_back(
                                      With(Installation::Rule("201", "0200", "501100"),
                                           {{"SuAuNatur", "000000"}}));
                                  i.movements[1]["VykonB"] = "0200";
                                },
                                {"112100", "501100"}}),
    [](const auto& param_info) { return param_info.param.name; });

// Without a cost centre on side B the natural-unit line stops the run like any line:
// a receipt's value lines are on store A, its natural-unit line on ZavStrB "00000".
TEST(StockpostNaturalUnits, SideALineNeedsACostCentre) {
  Installation inst;
  inst.accounts[kNatur] = "9";
  inst.bs1202p[1]["SuAuNatur"] = kNatur;
  inst.movements = {Installation::Receipt()};
  Outcome out = Post(inst);
  EXPECT_EQ(out.run.exit_code, kExitErrorStop);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0]["Hlaseni"], "ZavStr je 00000");
  EXPECT_EQ(out.errors[0]["Poradi"], "18");
  EXPECT_EQ(out.journal.size(), 2u);
}

}  // namespace
}  // namespace fand

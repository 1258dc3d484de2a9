// stockpost value posting: the material line and its counter line, their analytics by
// account kind and Ucto, the overhead of a purchase, and store B of a transfer.

#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "tests/stockpost_testing.h"

namespace fand {
namespace {

TEST(StockpostValuePosting, Receipt) {
  Installation inst;
  inst.movements = {Installation::Receipt()};
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk);
  ASSERT_EQ(out.journal.size(), 2u);
  TestRow first = out.journal[0];
  EXPECT_EQ(first["SuAuRid"], "112100");
  EXPECT_EQ(first["SuAuSvz"], "321000");
  EXPECT_AMOUNT(first, "KcsMD", 100);
  EXPECT_AMOUNT(first, "KcsDal", 0);
  EXPECT_AMOUNT(first, "MnozMat", 10);
  TestRow second = out.journal[1];
  EXPECT_EQ(second["SuAuRid"], "321000");
  EXPECT_EQ(second["SuAuSvz"], "112100");
  EXPECT_AMOUNT(second, "KcsDal", 100);
  EXPECT_AMOUNT(second, "KcsMD", 0);
  EXPECT_AMOUNT(second, "MnozMat", 10);
  // Both accounts are ordinary: store A's cost centre, no analytics.
  for (TestRow r : out.journal) {
    EXPECT_EQ(r["ZavStr"], "50100");
    EXPECT_EQ(r["Vykon"], "0000");
    EXPECT_EQ(r["SpecVyk"], "00");
    EXPECT_EQ(r["Stroj"], "0000");
    EXPECT_EQ(r["Pozemek"], "00000");
    EXPECT_EQ(r["Zakazka"], "00000");
    EXPECT_EQ(r["Doklad"], "2101000042");
  }
}

TEST(StockpostValuePosting, Issue) {
  Installation inst;
  inst.movements[0] = With(inst.movements[0], {{"Pozemek", "00123"}, {"Zakazka", "Z000000001"}});
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk);
  ASSERT_EQ(out.journal.size(), 2u);
  TestRow first = out.journal[0];
  EXPECT_EQ(first["SuAuRid"], "112100");
  EXPECT_AMOUNT(first, "KcsDal", 100);
  EXPECT_EQ(first["ZavStr"], "50100");
  EXPECT_EQ(first["Vykon"], "0000");
  EXPECT_EQ(first["Stroj"], "0000");
  EXPECT_EQ(first["Pozemek"], "00000");
  EXPECT_EQ(first["Zakazka"], "00000");
  // The counter account is a profit-and-loss account: the movement's analytics.
  TestRow second = out.journal[1];
  EXPECT_EQ(second["SuAuRid"], "501100");
  EXPECT_AMOUNT(second, "KcsMD", 100);
  EXPECT_EQ(second["ZavStr"], "20100");
  EXPECT_EQ(second["Vykon"], "0100");
  EXPECT_EQ(second["SpecVyk"], "01");
  EXPECT_EQ(second["Stroj"], "T00001");
  EXPECT_EQ(second["Pozemek"], "00123");
  EXPECT_EQ(second["Zakazka"], "Z000000001");
}

// With Ucto "C" the SpecVyk "09" shows which side Spec09 marks: the credit line of an
// issue, the debit line of a receipt.
TEST(StockpostValuePosting, Spec09MarksTheStoreSide) {
  Installation inst;
  inst.bc00a02["Ucto"] = "C";
  inst.movements = {Installation::Issue(), Installation::Receipt()};
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk);
  ASSERT_EQ(out.journal.size(), 4u);
  EXPECT_EQ(out.journal[0]["SpecVyk"], "09");
  EXPECT_EQ(out.journal[1]["SpecVyk"], "00");
  EXPECT_EQ(out.journal[2]["SpecVyk"], "00");
  EXPECT_EQ(out.journal[3]["SpecVyk"], "09");
}

struct OverheadCase {
  std::string name;
  std::string prij_vydej, nakup, doucet;
  std::string type_pct, store_pct;
  double cena_u;
  double first_md, first_dal;  // the second line carries them exchanged
  std::size_t lines;           // with the overhead and remainder lines that follow
};

class Overhead : public ::testing::TestWithParam<OverheadCase> {};

TEST_P(Overhead, TakenOutOfTheFirstLine) {
  const OverheadCase& c = GetParam();
  Installation inst;
  inst.bs1206[2] = With(inst.bs1206[2], {{"Příj_výdej", c.prij_vydej},
                                         {"Nákup", c.nakup},
                                         {"DoúčtCeny", c.doucet},
                                         {"ProcRozvrNP", c.type_pct}});
  inst.bs1203[0]["ProcRozvrNP"] = c.store_pct;
  inst.movements = {
      With(Installation::Receipt(), {{"DP", "110"}, {"CenaU", std::to_string(c.cena_u)}})};
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  ASSERT_EQ(out.journal.size(), c.lines);
  EXPECT_AMOUNT(out.journal[0], "KcsMD", c.first_md);
  EXPECT_AMOUNT(out.journal[0], "KcsDal", c.first_dal);
  EXPECT_AMOUNT(out.journal[1], "KcsMD", c.first_dal);
  EXPECT_AMOUNT(out.journal[1], "KcsDal", c.first_md);
}

INSTANTIATE_TEST_SUITE_P(
    Stockpost, Overhead,
    ::testing::Values(
        OverheadCase{"StorePercentage", "P", "1", "0", "0", "10", 121, 110, 0, 4},
        OverheadCase{"TypePercentageWins", "P", "1", "0", "21", "10", 121, 100, 0, 4},
        OverheadCase{"NegativeTypePercentage", "P", "2", "0", "-5", "10", 121, 110, 0, 4},
        // The whole form of rounding: 100 / 1.1 = 90.909...
        OverheadCase{"RoundedToHundredths", "P", "1", "0", "0", "10", 100, 90.91, 0, 4},
        OverheadCase{"NotAPurchase", "P", "0", "0", "21", "10", 121, 121, 0, 2},
        OverheadCase{"NoPercentage", "P", "1", "0", "0", "0", 121, 121, 0, 2},
        // A credit first line has no debit to reduce.
        OverheadCase{"PurchaseIssue", "V", "1", "0", "0", "10", 121, 0, 121, 6},
        OverheadCase{"PriceCompletionIssue", "V", "1", "1", "0", "10", 121, 110, 0, 4}),
    [](const auto& param_info) { return param_info.param.name; });

// Ucto "B" puts the stores in the plot: store B on lines against ordinary accounts,
// store A's cost centre on profit-and-loss lines.
TEST(StockpostValuePosting, UctoBPlots) {
  Installation inst;
  inst.bc00a02["Ucto"] = "B";
  inst.movements = {With(Installation::Receipt(), {{"ZavStrB", "20100"}}),
                    With(Installation::Issue(), {{"Pozemek", "00123"}})};
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk);
  ASSERT_EQ(out.journal.size(), 4u);
  // Receipt: a kind-0 counter account.
  TestRow counter = out.journal[1];
  EXPECT_EQ(counter["SuAuRid"], "321000");
  EXPECT_EQ(counter["Vykon"], "0000");
  EXPECT_EQ(counter["SpecVyk"], "00");
  EXPECT_EQ(counter["Stroj"], "0000");
  EXPECT_EQ(counter["Pozemek"], "20100");
  EXPECT_EQ(counter["Zakazka"], "00000");
  EXPECT_EQ(out.journal[0]["Pozemek"], "20100");
  // Issue: the profit-and-loss counter line takes store A's cost centre as its plot.
  EXPECT_EQ(out.journal[2]["Pozemek"], "20100");
  EXPECT_EQ(out.journal[3]["Pozemek"], "50100");
}

// A material account of profit-and-loss kind takes the movement's analytics on the
// first line, and with Ucto "B" store A's cost centre as its plot.
TEST(StockpostValuePosting, ProfitAndLossMaterialAccount) {
  Installation inst;
  inst.bc00a02["Ucto"] = "B";
  inst.bs1201[0]["SuAuRid"] = "501100";
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk);
  TestRow first = out.journal[0];
  EXPECT_EQ(first["ZavStr"], "20100");
  EXPECT_EQ(first["Vykon"], "0100");
  EXPECT_EQ(first["Stroj"], "T00001");
  EXPECT_EQ(first["Pozemek"], "50100");
}

// A transfer books its counter line on store B's cost centre. Store 10200 lies in the
// own node, so the receiving side's two lines follow the value lines.
TEST(StockpostValuePosting, TransferCounterLineOnStoreB) {
  Installation inst;
  inst.bs1202p.push_back(Installation::Rule("302", "0100", "112200"));
  inst.bc03n05.push_back({{"ZavStr", "10200"}, {"SklPol", Installation::kItem}});
  inst.movements[0] = With(inst.movements[0], {{"DP", "301"},
                                               {"ZavStrB", "10200"},
                                               {"SklPolB", Installation::kItem},
                                               {"MSB", "01"},
                                               {"CenaJedB", "10"},
                                               {"MnozMatB", "10"}});
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  ASSERT_EQ(out.journal.size(), 4u);
  EXPECT_EQ(out.journal[0]["ZavStr"], "50100");
  EXPECT_EQ(out.journal[1]["ZavStr"], "50200");
  EXPECT_EQ(out.journal[1]["SuAuRid"], "112200");
  EXPECT_AMOUNT(out.journal[1], "KcsMD", 100);
}

// A manual transfer looks store B up in the value posting itself.
TEST(StockpostValuePosting, ManualTransferWithUnknownStoreBStops) {
  Installation inst;
  inst.bs1206[0]["RucPrev"] = "1";
  inst.movements[0]["ZavStrB"] = "10999";
  Outcome out = Post(inst);
  EXPECT_EQ(out.run.exit_code, kExitErrorStop);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0]["Hlaseni"], "Sklad 10999 neni v BS1203");
  EXPECT_EQ(out.errors[0]["Poradi"], "17");
  EXPECT_EQ(out.journal.size(), 1u);  // the material line stays
}

TEST(StockpostValuePosting, ManualTransferCounterLineOnStoreB) {
  Installation inst;
  inst.bs1206[0]["RucPrev"] = "1";
  inst.movements[0]["ZavStrB"] = "10200";
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk);
  ASSERT_EQ(out.journal.size(), 2u);
  EXPECT_EQ(out.journal[1]["ZavStr"], "50200");
}

TEST(StockpostValuePosting, ZeroMaterialAccountStops) {
  Installation inst;
  inst.bs1201[0]["SuAuRid"] = "000000";
  Outcome out = Post(inst);
  EXPECT_EQ(out.run.exit_code, kExitErrorStop);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0]["Hlaseni"], "Nulovy ucet v bs1201");
  EXPECT_TRUE(out.journal.empty());
}

// Own production re-posted under AutPřev "1" books the material line on ZavStrB. The
// two cost centres differ, so the four lines of the transfer between them follow.
TEST(StockpostValuePosting, OwnProductionOnStoreB) {
  Installation inst;
  inst.bs1206.push_back(
      With(Installation::Type("402", "P"), {{"VlVyr", "1"}, {"AutPřev", "1"}, {"PřevDP", "403"}}));
  inst.bs1202p.push_back(Installation::Rule("402", "0000", "321000"));
  inst.bs1202p.push_back(Installation::Rule("403", "0000", "112200"));
  inst.movements = {With(Installation::Receipt(), {{"DP", "402"}, {"ZavStrB", "20100"}})};
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  ASSERT_EQ(out.journal.size(), 6u);
  EXPECT_EQ(out.journal[0]["ZavStr"], "20100");
  EXPECT_EQ(out.journal[1]["ZavStr"], "50100");
}

}  // namespace
}  // namespace fand

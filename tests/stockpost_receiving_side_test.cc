// stockpost receiving side of a transfer into a store of the own node, the natural
// units of side B, the transfer between own-production stores, and their stops.

#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "tests/stockpost_testing.h"

namespace fand {
namespace {

constexpr const char* kItemB = "200300400500600";
constexpr const char* kNatur = "998100";

// The installation with transfer 301 (AutPřev "S") from store 10100 into store 10200
// of the own node, re-posted on side B as 302. Side B's item belongs to group 02
// (material account 112200, an ordinary account); the receiving rule's counter
// account 501100 is a profit-and-loss account.
Installation TransferInstallation() {
  Installation inst;
  inst.accounts[kNatur] = "9";
  inst.bs1206.push_back(Installation::Type("302", "P"));
  inst.bs1201.push_back({{"MatSkup", "02"}, {"SuAuRid", "112200"}, {"Druh_MS", "02"}});
  inst.bs1202p.push_back(With(Installation::Rule("302", "0100", "501100"), {{"MatSkup", "02"}}));
  inst.bc03n05.push_back({{"ZavStr", "10200"}, {"SklPol", kItemB}});
  // Value 80.00: 10 units at 8.00 on both sides, so there is no price difference.
  inst.movements = {With(Installation::Issue(), {{"DP", "301"},
                                                 {"ZavStrB", "10200"},
                                                 {"SklPolB", kItemB},
                                                 {"MSB", "02"},
                                                 {"CenaU", "80"},
                                                 {"CenaJed", "8"},
                                                 {"CenaJedB", "8"},
                                                 {"MnozMatB", "10"},
                                                 {"Pozemek", "00123"},
                                                 {"Zakazka", "Z000000001"}})};
  return inst;
}

// The lines of the movement type `dp` (characters 2 to 4 of Doklad).
TestRows LinesOf(const Outcome& out, const std::string& dp) {
  TestRows lines;
  for (const TestRow& line : out.journal) {
    if (line.at("Doklad").substr(1, 3) == dp) lines.push_back(line);
  }
  return lines;
}

std::string Error(const Outcome& out) {
  return out.errors.empty() ? "" : out.errors[0].at("Hlaseni");
}

TEST(StockpostReceivingSide, TransferOfEighty) {
  Outcome out = Post(TransferInstallation());
  ASSERT_EQ(out.run.exit_code, kExitOk) << Error(out);
  ASSERT_EQ(out.journal.size(), 4u);
  EXPECT_EQ(LinesOf(out, "301").size(), 2u);  // the value lines come first
  TestRows side_b = LinesOf(out, "302");
  ASSERT_EQ(side_b.size(), 2u);

  // Store B's material account, of ordinary kind: no analytics.
  TestRow first = side_b[0];
  EXPECT_EQ(first["Doklad"], "2302000042");
  EXPECT_EQ(first["ZavStr"], "50200");
  EXPECT_EQ(first["SuAuRid"], "112200");
  EXPECT_EQ(first["SuAuSvz"], "501100");
  EXPECT_AMOUNT(first, "KcsMD", 80);
  EXPECT_AMOUNT(first, "KcsDal", 0);
  EXPECT_AMOUNT(first, "MnozMat", 10);
  EXPECT_EQ(first["SklPol"], "000000000000000");
  EXPECT_EQ(first["Vykon"], "0000");
  EXPECT_EQ(first["SpecVyk"], "00");
  EXPECT_EQ(first["Stroj"], "0000");
  EXPECT_EQ(first["Pozemek"], "00000");
  EXPECT_EQ(first["Zakazka"], "00000");

  // The receiving rule's profit-and-loss account: the movement's analytics again.
  TestRow second = side_b[1];
  EXPECT_EQ(second["ZavStr"], "50200");
  EXPECT_EQ(second["SuAuRid"], "501100");
  EXPECT_EQ(second["SuAuSvz"], "112200");
  EXPECT_AMOUNT(second, "KcsMD", 0);
  EXPECT_AMOUNT(second, "KcsDal", 80);
  EXPECT_AMOUNT(second, "MnozMat", 10);
  EXPECT_EQ(second["Vykon"], "0100");
  EXPECT_EQ(second["SpecVyk"], "01");
  EXPECT_EQ(second["Stroj"], "T00001");
  EXPECT_EQ(second["Pozemek"], "00123");
  EXPECT_EQ(second["Zakazka"], "Z000000001");
}

// With Ucto "C" the debit line on store B's material account carries "00", its
// counter line "09".
TEST(StockpostReceivingSide, Spec09OnTheCounterLine) {
  Installation inst = TransferInstallation();
  inst.bc00a02["Ucto"] = "C";
  TestRows side_b = LinesOf(Post(inst), "302");
  ASSERT_EQ(side_b.size(), 2u);
  EXPECT_EQ(side_b[0]["SpecVyk"], "00");
  EXPECT_EQ(side_b[1]["SpecVyk"], "09");
}

struct AmountCase {
  std::string name;
  std::string aut_prev, obj, cena_jed_b;
  double amount;
};

class ReceivingAmount : public ::testing::TestWithParam<AmountCase> {};

// CenaU 80, MnozMatA 4, MnozMatB 10.
TEST_P(ReceivingAmount, ByOrderAndTransferKind) {
  const AmountCase& c = GetParam();
  Installation inst = TransferInstallation();
  inst.bs1206[4]["AutPřev"] = c.aut_prev;
  inst.bs1206[4]["OBJ"] = c.obj;
  inst.movements[0]["MnozMatA"] = "4";
  inst.movements[0]["CenaJedB"] = c.cena_jed_b;
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << Error(out);
  TestRows side_b = LinesOf(out, "302");
  ASSERT_EQ(side_b.size(), 2u);
  EXPECT_AMOUNT(side_b[0], "KcsMD", c.amount);
  EXPECT_AMOUNT(side_b[1], "KcsDal", c.amount);
}

INSTANTIATE_TEST_SUITE_P(Stockpost, ReceivingAmount,
                         ::testing::Values(AmountCase{"TransferTakesTheValue", "S", "N", "8", 80},
                                           AmountCase{"JTransferPricesSideB", "J", "N", "2.5", 25},
                                           AmountCase{"OrderPricesSideAQuantity", "J", "J", "2.5",
                                                      10},
                                           AmountCase{"OrderOfATransfer", "S", "J", "8", 32}),
                         [](const auto& param_info) { return param_info.param.name; });

struct TechCase {
  std::string name;
  TestRows bs1012;
  std::string sklpol;
};

class ReceivingItem : public ::testing::TestWithParam<TechCase> {};

// Side B's technology item counts only where BS1012 holds a range ending at it.
TEST_P(ReceivingItem, FromTheTechnologyRanges) {
  Installation inst = TransferInstallation();
  inst.bs1012 = GetParam().bs1012;
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << Error(out);
  TestRows side_b = LinesOf(out, "302");
  ASSERT_EQ(side_b.size(), 2u);
  EXPECT_EQ(side_b[0]["SklPol"], GetParam().sklpol);
  EXPECT_EQ(side_b[1]["SklPol"], GetParam().sklpol);
}

INSTANTIATE_TEST_SUITE_P(
    Stockpost, ReceivingItem,
    ::testing::Values(
        TechCase{"NoRanges", {}, "000000000000000"},
        TechCase{"OutsideEveryRange",
                 {{{"TechOd", "300000000000000"}, {"TechDo", "399999999999999"}, {"OblZaj", "0"}}},
                 "000000000000000"},
        TechCase{"RangeEndingAtTheItem",
                 {{{"TechOd", "200000000000000"}, {"TechDo", kItemB}, {"OblZaj", "1"}}},
                 kItemB},
        TechCase{"InsideARangeEndingElsewhere",
                 {{{"TechOd", "200000000000000"}, {"TechDo", "299999999999999"}, {"OblZaj", "0"}}},
                 "000000000000000"}),
    [](const auto& param_info) { return param_info.param.name; });

// Store B in another node: no price-list or rule check for side B (neither exists
// here), no receiving lines and no natural-unit line of side B, although the rules of
// both sides have a natural-unit account.
TEST(StockpostReceivingSide, StoreOfAnotherNode) {
  Installation inst = TransferInstallation();
  inst.bc00w01 = {{{"ZavStr", "10200"}, {"UzelFyz", "002"}}};
  inst.bc03n05.pop_back();
  inst.bs1202p[3]["SuAuNatur"] = kNatur;
  inst.bs1202p.back()["SuAuNatur"] = "998200";  // would not exist in BS1006
  inst.bs1202p.back()["DP"] = "399";
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << Error(out);
  ASSERT_EQ(out.journal.size(), 3u);
  EXPECT_EQ(out.journal[2]["SuAuRid"], kNatur);  // side A's natural units only
  EXPECT_TRUE(LinesOf(out, "302").empty());
}

// An item of side B that is not posted by value: its price list and rule are checked,
// but only its natural-unit line follows, from the receiving rule.
TEST(StockpostReceivingSide, InventoryItemOfSideB) {
  Installation inst = TransferInstallation();
  inst.bs1261 = {{{"SklPol", "200300"}, {"IM", "I"}, {"MJ1", "40"}}};
  inst.bs1202p.back()["SuAuNatur"] = kNatur;
  inst.bs1202p.back()["Priz1211"] = "0";
  inst.movements[0]["MnozMatA"] = "4";
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << Error(out);
  ASSERT_EQ(out.journal.size(), 3u);
  TestRow line = out.journal[2];
  EXPECT_EQ(line["SuAuRid"], kNatur);
  EXPECT_EQ(line["Doklad"], "3301000042");  // item B is in BS1261; DP not re-posted
  EXPECT_EQ(line["ZavStr"], "10200");       // store B as the movement gives it
  EXPECT_AMOUNT(line, "KcsMD", 4);          // unit 40: the debit is MnozMatA
  EXPECT_AMOUNT(line, "MnozMat", 10);
}

// Side B's natural-unit line after the receiving lines: the re-posted type, store B's
// economic cost centre and store B's material account as counter account.
TEST(StockpostReceivingSide, SideBNaturalUnitsAfterTheReceivingLines) {
  Installation inst = TransferInstallation();
  inst.bs1202p.back()["SuAuNatur"] = kNatur;
  inst.bs1202p.back()["Priz1211"] = "0";
  inst.movements[0]["MnozMatA"] = "4";
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << Error(out);
  TestRows side_b = LinesOf(out, "302");
  ASSERT_EQ(side_b.size(), 3u);
  TestRow line = side_b[2];
  EXPECT_EQ(line["SuAuRid"], kNatur);
  EXPECT_EQ(line["SuAuSvz"], "112200");
  EXPECT_EQ(line["ZavStr"], "50200");
  EXPECT_AMOUNT(line, "KcsMD", 10);  // item B outside BS1261: its own quantity
  EXPECT_AMOUNT(line, "KcsDal", 0);
  EXPECT_AMOUNT(line, "MnozMat", 10);
  EXPECT_EQ(line["Doklad"], "2302000042");
  EXPECT_EQ(line["Vykon"], "0100");
}

// Own node is asked a third time of the economic cost centre that the receiving lines
// put into ZavStrB: under a node of logical node 98 there is no line of side B.
TEST(StockpostReceivingSide, SideBNaturalUnitsAskTheEconomicCostCentre) {
  Installation inst = TransferInstallation();
  inst.bs1202p.back()["SuAuNatur"] = kNatur;
  inst.bc00w01 = {{{"ZavStr", "10200"}, {"UzelFyz", "001"}},
                  {{"ZavStr", "50200"}, {"UzelFyz", "098"}}};
  inst.bc00d01 = {{{"UzelFyz", "001"}, {"UzelLog", "01"}}, {{"UzelFyz", "098"}, {"UzelLog", "98"}}};
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << Error(out);
  EXPECT_EQ(LinesOf(out, "302").size(), 2u);
}

// A movement that the skip rule passes over gets no line of side B, although the
// movement before it left everything such a line would need.
TEST(StockpostReceivingSide, SkippedMovementGetsNoSideBLine) {
  Installation inst = TransferInstallation();
  inst.bs1202p.back()["SuAuNatur"] = kNatur;
  inst.movements.push_back(
      With(inst.movements[0], {{"Znak", "9"}, {"Doklad", "000043"}, {"poradi", "18"}}));
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << Error(out);
  EXPECT_EQ(out.journal.size(), 5u);
  for (TestRow line : out.journal) EXPECT_EQ(line["Doklad"].substr(4), "000042");
}

struct StopCase {
  std::string name;
  std::function<void(Installation&)> change;
  std::string message;
  size_t lines_kept;
};

class ReceivingStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(ReceivingStop, EndsTheRun) {
  const StopCase& c = GetParam();
  Installation inst = TransferInstallation();
  c.change(inst);
  Outcome out = Post(inst);
  EXPECT_EQ(out.run.exit_code, kExitErrorStop);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0]["Hlaseni"], c.message);
  EXPECT_EQ(out.errors[0]["Poradi"], "17");
  EXPECT_EQ(out.journal.size(), c.lines_kept);
}

INSTANTIATE_TEST_SUITE_P(
    Stockpost, ReceivingStop,
    ::testing::Values(StopCase{"NoPriceOfItemB", [](Installation& i) { i.bc03n05.pop_back(); },
                               "PolozkaB neni v ceniku", 2},
                      StopCase{"NoPriceOfAnInventoryItemB",
                               [](Installation& i) {
                                 i.bc03n05.pop_back();
                                 i.bs1261 = {{{"SklPol", "200300"}, {"IM", "I"}, {"MJ1", "01"}}};
                               },
                               "PolozkaB neni v ceniku", 2},
                      StopCase{"NoReceivingRule", [](Installation& i) { i.bs1202p.pop_back(); },
                               "#### neni BS1202PB", 2},
                      StopCase{"UnknownGroupB",
                               [](Installation& i) {
                                 i.movements[0]["MSB"] = "05";
                                 i.bs1202p.back()["MatSkup"] = "05";
                               },
                               "neni v BS1201", 2},
                      StopCase{"ZeroMaterialAccountB",
                               [](Installation& i) { i.bs1201.back()["SuAuRid"] = "000000"; },
                               "Nulovy ucet u DP40 BS1201", 2},
                      StopCase{"ZeroReceivingCounterAccount",
                               [](Installation& i) { i.bs1202p.back()["SuAuSvz"] = "000000"; },
                               "Nulovy ucet u SuAuSvz BS1202", 2},
                      // The counter line's account is checked when it is written: the first
                      // receiving line stays.
                      StopCase{"UnknownReceivingCounterAccount",
                               [](Installation& i) { i.bs1202p.back()["SuAuSvz"] = "777000"; },
                               "Ucet 777000 neexistuje v ciselniku BS1006", 3}),
    [](const auto& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------- store transfer

// Own production 402 (AutPřev "1") from store 10100 to cost centre 20100, re-posted
// as 403 whose rule has the transfer account 501100 (profit-and-loss); the material
// account 112100 is of ordinary kind. MnozMatA 10, MnozMatB 8.
Installation OwnProductionInstallation() {
  Installation inst;
  inst.bs1206.push_back(
      With(Installation::Type("402", "P"), {{"VlVyr", "1"}, {"AutPřev", "1"}, {"PřevDP", "403"}}));
  inst.bs1202p.push_back(Installation::Rule("402", "0100", "321000"));
  inst.bs1202p.push_back(Installation::Rule("403", "0100", "501100"));
  inst.movements = {
      With(Installation::Issue(),
           {{"DP", "402"}, {"MnozMatB", "8"}, {"Pozemek", "00123"}, {"Zakazka", "Z000000001"}})};
  return inst;
}

TEST(StockpostStoreTransfer, FourLinesThroughTheTransferAccount) {
  Outcome out = Post(OwnProductionInstallation());
  ASSERT_EQ(out.run.exit_code, kExitOk) << Error(out);
  ASSERT_EQ(out.journal.size(), 6u);
  EXPECT_EQ(LinesOf(out, "402").size(), 2u);
  TestRows lines = LinesOf(out, "403");
  ASSERT_EQ(lines.size(), 4u);

  struct Expected {
    const char *zav_str, *rid, *svz;
    double md, dal, mnoz;
    bool analytics;  // the movement's performance code, plot, machine and order
  };
  const Expected expected[] = {{"20100", "112100", "501100", 0, 100, 10, false},
                               {"20100", "501100", "112100", 100, 0, 10, true},
                               {"50100", "112100", "501100", 100, 0, 8, false},
                               {"50100", "501100", "112100", 0, 100, 8, true}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    TestRow line = lines[i];
    const Expected& e = expected[i];
    EXPECT_EQ(line["ZavStr"], e.zav_str);
    EXPECT_EQ(line["SuAuRid"], e.rid);
    EXPECT_EQ(line["SuAuSvz"], e.svz);
    EXPECT_AMOUNT(line, "KcsMD", e.md);
    EXPECT_AMOUNT(line, "KcsDal", e.dal);
    EXPECT_AMOUNT(line, "MnozMat", e.mnoz);
    EXPECT_EQ(line["SklPol"], Installation::kItem);  // the order makes it the item
    EXPECT_EQ(line["Doklad"], "2403000042");
    EXPECT_EQ(line["Vykon"], e.analytics ? "0100" : "0000");
    EXPECT_EQ(line["SpecVyk"], e.analytics ? "01" : "00");
    EXPECT_EQ(line["Stroj"], e.analytics ? "T00001" : "0000");
    EXPECT_EQ(line["Pozemek"], e.analytics ? "00123" : "00000");
    EXPECT_EQ(line["Zakazka"], e.analytics ? "Z000000001" : "00000");
  }
}

struct TransferRunsCase {
  std::string name;
  std::string aut_prev, vl_vyr, zav_str_b;
  bool runs;
};

class StoreTransferRuns : public ::testing::TestWithParam<TransferRunsCase> {};

TEST_P(StoreTransferRuns, ForOwnProductionBetweenTwoCostCentres) {
  const TransferRunsCase& c = GetParam();
  Installation inst = OwnProductionInstallation();
  inst.bs1206.back()["AutPřev"] = c.aut_prev;
  inst.bs1206.back()["VlVyr"] = c.vl_vyr;
  inst.movements[0]["ZavStrB"] = c.zav_str_b;
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << Error(out);
  EXPECT_EQ(LinesOf(out, "403").size(), c.runs ? 4u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Stockpost, StoreTransferRuns,
    ::testing::Values(TransferRunsCase{"AutPrev1", "1", "1", "20100", true},
                      TransferRunsCase{"AutPrev3", "3", "1", "20100", true},
                      TransferRunsCase{"AutPrev2", "2", "1", "20100", false},
                      TransferRunsCase{"NotOwnProduction", "1", "0", "20100", false},
                      // Store A's economic cost centre is the cost centre of side B.
                      TransferRunsCase{"SameCostCentre", "1", "1", "50100", false}),
    [](const auto& param_info) { return param_info.param.name; });

// The kind of each line's deciding account is asked while that line is filled, so
// BS1006 is searched for it right before the writer searches the line's account.
TEST(StockpostStoreTransfer, AsksTheAccountKindForEveryLine) {
  testing::HostDb db;
  OwnProductionInstallation().Fill(db);
  testing::RunResult run = testing::RunInProcess(
      db, [](Dml& d, Console& c) { StockPost(d, c).Run(); }, std::string("7"), /*trace=*/true);
  ASSERT_EQ(run.exit_code, kExitOk);
  std::vector<std::string> searched;
  for (const std::string& line : run.trace) {
    if (line.rfind("KeySearch BS1006 ", 0) == 0) searched.push_back(line.substr(17));
  }
  ASSERT_GE(searched.size(), 8u);
  const std::vector<std::string> tail(searched.end() - 8, searched.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"112100", "112100", "501100", "501100", "112100",
                                            "112100", "501100", "501100"}));
}

TEST(StockpostStoreTransfer, MissingTransferRuleStops) {
  Installation inst = OwnProductionInstallation();
  inst.bs1202p.pop_back();
  Outcome out = Post(inst);
  EXPECT_EQ(out.run.exit_code, kExitErrorStop);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0]["Hlaseni"], "#### neni BS1202PD19az21");
  EXPECT_EQ(out.errors[0]["Poradi"], "17");
  EXPECT_EQ(out.journal.size(), 2u);
}

// An item not posted by value still moves its value between the cost centres.
TEST(StockpostStoreTransfer, AlsoForAnItemNotPostedByValue) {
  Installation inst = OwnProductionInstallation();
  inst.bs1261 = {{{"SklPol", "100200"}, {"IM", "S"}, {"MJ1", "01"}}};
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << Error(out);
  EXPECT_TRUE(LinesOf(out, "402").empty());
  EXPECT_EQ(LinesOf(out, "403").size(), 4u);
}

}  // namespace
}  // namespace fand

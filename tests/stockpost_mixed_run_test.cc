// stockpost over a longer run that mixes every kind of movement: what one movement
// leaves behind and a later one reads, how many lines each movement gets, that the
// money lines of every movement balance, and a stop on a late movement.

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "tests/stockpost_testing.h"

namespace fand {
namespace {

constexpr const char* kItemB = "700800900000001";      // not in BS1261
constexpr const char* kInventory = "900100000000001";  // IM "I": not posted by value

TestRow Rule(const std::string& dp, const std::string& vykon, const std::string& counter,
             const TestRow& changes = {}) {
  return With(Installation::Rule(dp, vykon, counter), changes);
}

TestRow DifferenceRule(const std::string& dp, const std::string& store) {
  return {{"DP", dp},
          {"MatSkup", "01"},
          {"ZaStrSklOd", store},
          {"ZaStrSklDo", store},
          {"ZavStrHosp", "XXXXX"},
          {"VykDodav", "0000"},
          {"VykOdber", "0000"},
          {"SpecVykDodav", "00"},
          {"SpecVykOdb", "00"},
          {"SuAuNakl", "548100"},
          {"SuAuVyn", "648100"}};
}

// The movement `n` (poradi n, document 00000n) of type `dp`: by default an issue of 10
// units of the item at 10.00 from store 10100 for cost centre 20100.
TestRow Movement(int n, const std::string& dp, const TestRow& changes) {
  char doc[7];
  std::snprintf(doc, sizeof doc, "%06d", n);
  return With(Installation::Issue(),
              With({{"DP", dp}, {"poradi", std::to_string(n)}, {"Doklad", doc}}, changes));
}

// Stores 10100 (50100, 10 % overhead), 10200 (50200) and 10400 (50400, rule-9 account
// "XXX000" with code 0150) in the own node, 10300 (50300) in node 002. The item of
// side A is in BS1261 (unit 15), so its lines carry the prefix "3".
Installation MixedRun() {
  Installation inst;
  inst.bs1206 = {
      With(Installation::Type("110", "P"), {{"Nákup", "1"}}),
      Installation::Type("201", "V"),
      With(Installation::Type("301", "V"), {{"AutPřev", "S"}, {"PřevDP", "302"}}),
      Installation::Type("302", "P"),
      With(Installation::Type("402", "P"), {{"VlVyr", "1"}, {"AutPřev", "1"}, {"PřevDP", "403"}}),
      With(Installation::Type("404", "P"), {{"VlVyr", "1"}, {"AutPřev", "3"}, {"PřevDP", "405"}}),
      Installation::Type("211", "V"),
      Installation::Type("121", "P"),
      With(Installation::Type("131", "V"), {{"Nákup", "1"}}),
      With(Installation::Type("299", "V"), {{"KD", "J"}}),
  };
  inst.bs1202p = {
      Rule("110", "0000", "321000"),
      Rule("201", "0100", "501100", {{"SuAuNatur", "998100"}, {"Priz1211", "1"}}),
      Rule("301", "0100", "112200", {{"SuAuNatur", "998100"}, {"Priz1211", "1"}}),
      Rule("302", "0100", "389000", {{"SuAuNatur", "998200"}, {"Priz1211", "0"}}),
      Rule("402", "0100", "321000"),
      Rule("403", "0100", "389000"),
      Rule("404", "0100", "321000"),
      Rule("405", "0100", "389000"),
      Rule("211", "0100", "501100",
           {{"SuAuRidIIUc", "504000"}, {"SuAuSvzIIUc", "389000"}, {"DanSP", "8"}}),
      Rule("121", "0000", "321000", {{"DanSP", "9"}}),
      Rule("131", "0100", "501100"),
  };
  inst.bs1203 = {
      With(Installation::Store("10100", "50100"), {{"ProcRozvrNP", "10"}}),
      Installation::Store("10200", "50200"),
      Installation::Store("10300", "50300"),
      With(Installation::Store("10400", "50400"), {{"SuAu", "XXX000"}, {"VykonB", "0150"}}),
  };
  inst.bs1204p = {DifferenceRule("201", "10100"), DifferenceRule("301", "10100"),
                  DifferenceRule("301", "10200"), DifferenceRule("301", "10300"),
                  DifferenceRule("403", "10100"), DifferenceRule("404", "10100")};
  inst.accounts = {{"111900", "1"}, {"112000", "1"}, {"112100", "1"}, {"112200", "1"},
                   {"321000", "1"}, {"389000", "1"}, {"501100", "2"}, {"504000", "2"},
                   {"548100", "2"}, {"648100", "2"}, {"998100", "9"}, {"998200", "9"}};
  inst.bs1261 = {{{"SklPol", "100200"}, {"IM", "M"}, {"MJ1", "15"}},
                 {{"SklPol", "900100"}, {"IM", "I"}, {"MJ1", "15"}}};
  inst.bc03n05 = {{{"ZavStr", "10100"}, {"SklPol", Installation::kItem}},
                  {{"ZavStr", "10400"}, {"SklPol", Installation::kItem}},
                  {{"ZavStr", "10200"}, {"SklPol", kItemB}}};
  inst.PutInOtherNode("10300");

  const TestRow transfer{{"ZavStrB", "10200"},
                         {"SklPolB", kItemB},
                         {"MSB", "01"},
                         {"MnozMatB", "10"},
                         {"CenaJedB", "10"}};
  inst.movements = {
      // 1: purchase receipt of 121.00 with 10 % overhead.
      Movement(1, "110", {{"ZavStrB", "00000"}, {"VykonB", "0000"}, {"CenaU", "121"}}),
      // 2: issue priced at 10.50: difference 5.00, natural units of side A.
      Movement(2, "201", {{"C_Prod", "10.5"}}),
      // 3: passed over (Znak "9").
      Movement(3, "201", {{"Znak", "9"}}),
      // 4: transfer into store 10200 of the own node, side B at 10.50: difference
      // 5.00, receiving side, natural units of both sides.
      Movement(4, "301", With(transfer, {{"CenaJedB", "10.5"}})),
      // 5: own production of an item not posted by value from a store missing from
      // BS1203: store A's cost centre is that of the store read last (10200, by 4).
      Movement(5, "402", {{"SklPolA", kInventory}, {"ZavStrA", "10999"}}),
      // 6: own production at 25.00 (difference 150.00) between 50100 and 20345.
      Movement(6, "402", {{"ZavStrB", "20345"}, {"C_Prod", "25"}}),
      // 7: own production with code "3" at 8.00 (difference -20.00).
      Movement(7, "404", {{"C_Prod", "8"}}),
      // 8: second posting "8": side B's unit price 12.00 against 10.00, 120.00.
      Movement(8, "211", {{"CenaJedB", "12"}}),
      // 9: passed over (KD "J").
      Movement(9, "299", {}),
      // 10: rule-9 receipt into store 10400: C_Prod 130.00 against 110.00.
      Movement(10, "121",
               {{"ZavStrA", "10400"},
                {"ZavStrB", "00000"},
                {"VykonB", "0000"},
                {"CenaU", "110"},
                {"C_Prod", "130"}}),
      // 11: purchase issue of 121.00: overhead 11.00 and remainder 110.00.
      Movement(11, "131", {{"CenaU", "121"}}),
      // 12: transfer into store 10300 of another node at 9.50: difference -5.00.
      Movement(12, "301", With(transfer, {{"ZavStrB", "10300"}, {"CenaJedB", "9.5"}})),
      // 13: transfer whose item of side B is missing from store 10200's price list.
      Movement(13, "301", With(transfer, {{"SklPolB", "700800900000099"}})),
      // 14: never reached.
      Movement(14, "201", {}),
  };
  return inst;
}

// The lines of each movement, by the document number (the last six characters of
// Doklad).
std::map<int, TestRows> ByMovement(const TestRows& rows, const std::string& field) {
  std::map<int, TestRows> by;
  for (const TestRow& row : rows) {
    const std::string& doklad = row.at(field);
    by[std::stoi(doklad.substr(doklad.size() - 6))].push_back(row);
  }
  return by;
}

// One run for all the checks below.
class StockpostMixedRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    out_ = Post(MixedRun());
    lines_ = ByMovement(out_.journal, "Doklad");
    records_ = ByMovement(out_.differences, "Doklad");
  }
  static inline Outcome out_;
  static inline std::map<int, TestRows> lines_, records_;
};

TEST_F(StockpostMixedRun, EachMovementGetsItsLinesAndTheLateStopKeepsThem) {
  EXPECT_EQ(out_.run.exit_code, kExitErrorStop);
  ASSERT_EQ(out_.errors.size(), 1u);
  EXPECT_EQ(out_.errors[0]["Hlaseni"], "PolozkaB neni v ceniku");
  EXPECT_EQ(out_.errors[0]["Poradi"], "13");

  // Lines per movement: value 2, overhead 2, remainder 2, difference 2, natural units
  // 1 per side, receiving side 2, transfer between cost centres 4, second posting 2,
  // rule 9 2. Movement 13 keeps its value lines and side A's natural units.
  const std::map<int, std::size_t> expected{{1, 4}, {2, 5},  {4, 8},  {5, 4},  {6, 8}, {7, 8},
                                            {8, 4}, {10, 4}, {11, 6}, {12, 5}, {13, 3}};
  std::map<int, std::size_t> counts;
  for (const auto& [n, rows] : lines_) counts[n] = rows.size();
  EXPECT_EQ(counts, expected);
  std::map<int, std::size_t> record_counts;
  for (const auto& [n, rows] : records_) record_counts[n] = rows.size();
  EXPECT_EQ(record_counts, (std::map<int, std::size_t>{{2, 2}, {4, 2}, {6, 2}, {7, 2}, {12, 2}}));
}

TEST_F(StockpostMixedRun, MoneyLinesBalancePerMovement) {
  for (const auto& [n, rows] : lines_) {
    double debit = 0, credit = 0;
    for (const TestRow& line : rows) {
      if (line.at("SuAuRid") == "998100" || line.at("SuAuRid") == "998200") continue;
      debit += Amount(line, "KcsMD");
      credit += Amount(line, "KcsDal");
    }
    EXPECT_NEAR(debit, credit, 1e-6) << "movement " << n;
    EXPECT_GT(debit, 0) << "movement " << n;
  }
}

// Transfer 4 into the own node: the difference lines, the value lines, side A's
// natural units, the receiving side, side B's natural units.
TEST_F(StockpostMixedRun, TransferIntoTheOwnNode) {
  TestRows t = lines_[4];
  ASSERT_EQ(t.size(), 8u);
  // The counter line of the difference is booked under the other side's type.
  EXPECT_EQ(t[0]["Doklad"], "3301000004");
  EXPECT_AMOUNT(t[0], "KcsDal", 5);
  EXPECT_EQ(t[1]["Doklad"], "3302000004");
  EXPECT_EQ(t[1]["ZavStr"], "50200");
  EXPECT_AMOUNT(t[1], "KcsMD", 5);
  // Back under the movement's own type for the value lines.
  EXPECT_EQ(t[2]["Doklad"], "3301000004");
  EXPECT_EQ(t[3]["ZavStr"], "50200");
  // Side A's natural units on store B as the movement gives it.
  EXPECT_EQ(t[4]["SuAuRid"], "998100");
  EXPECT_EQ(t[4]["SuAuSvz"], "000000");
  EXPECT_EQ(t[4]["ZavStr"], "10200");
  EXPECT_AMOUNT(t[4], "KcsDal", 10);
  // The receiving side: item B is not in BS1261, so from here the prefix is "2"; the
  // re-posted type 302 and store B's cost centre stay for the rest of the movement.
  EXPECT_EQ(t[5]["Doklad"], "2302000004");
  EXPECT_EQ(t[5]["ZavStr"], "50200");
  EXPECT_EQ(t[5]["SuAuRid"], "112100");
  EXPECT_EQ(t[5]["SuAuSvz"], "389000");
  EXPECT_AMOUNT(t[5], "KcsMD", 100);
  EXPECT_AMOUNT(t[5], "MnozMat", 10);
  EXPECT_EQ(t[6]["SuAuRid"], "389000");
  EXPECT_AMOUNT(t[6], "KcsDal", 100);
  // Side B's natural units from the receiving rule, against the material account
  // that the receiving side left.
  EXPECT_EQ(t[7]["Doklad"], "2302000004");
  EXPECT_EQ(t[7]["ZavStr"], "50200");
  EXPECT_EQ(t[7]["SuAuRid"], "998200");
  EXPECT_EQ(t[7]["SuAuSvz"], "112100");
  EXPECT_AMOUNT(t[7], "KcsMD", 10);
  EXPECT_AMOUNT(t[7], "MnozMat", 10);

  // Both records carry side B's unit price as C_Prod, the movement's own being 0.
  TestRows r = records_[4];
  ASSERT_EQ(r.size(), 2u);
  EXPECT_AMOUNT(r[0], "C_Prod", 10.5);
  EXPECT_AMOUNT(r[1], "C_Prod", 10.5);
  EXPECT_EQ(r[0]["DP"], "301");
  EXPECT_EQ(r[1]["DP"], "302");
  EXPECT_EQ(r[1]["ZavStrSkl"], "10200");
}

// Movement 5 reads what movement 4 left: its store A is not in BS1203 and its item is
// not posted by value, so store A's cost centre is that of store 10200, read last.
TEST_F(StockpostMixedRun, StaleStoreOfThePreviousMovement) {
  TestRows t = lines_[5];
  ASSERT_EQ(t.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t[i]["Doklad"], "2403000005");
    EXPECT_EQ(t[i]["ZavStr"], i < 2 ? "20100" : "50200");
    EXPECT_AMOUNT(t[i], i == 0 || i == 3 ? "KcsDal" : "KcsMD", 100);
  }
}

// Own production: the difference, the value lines, then the value between the cost
// centres under the re-posted type, which takes the prefix of the blank item B.
TEST_F(StockpostMixedRun, OwnProductionBetweenCostCentres) {
  TestRows t = lines_[6];
  ASSERT_EQ(t.size(), 8u);
  EXPECT_EQ(t[0]["Doklad"], "3402000006");
  EXPECT_EQ(t[0]["ZavStr"], "20345");
  EXPECT_AMOUNT(t[0], "KcsDal", 150);
  EXPECT_EQ(t[1]["ZavStr"], "50100");  // the rule's "XXXXX": store A's cost centre
  EXPECT_EQ(t[2]["ZavStr"], "20345");  // code "1": the value line on ZavStrB
  for (int i = 4; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t[i]["Doklad"], "2403000006");
    EXPECT_EQ(t[i]["ZavStr"], i < 6 ? "20345" : "50100");
  }
  ASSERT_EQ(records_[6].size(), 2u);
  EXPECT_EQ(records_[6][0]["Priznak"], "1");
  EXPECT_EQ(records_[6][1]["Priznak"], "0");

  // Code "3": the rule of the movement's own type, both lines on ZavStrB; the transfer
  // between the cost centres through the rule of 405.
  TestRows three = lines_[7];
  ASSERT_EQ(three.size(), 8u);
  EXPECT_AMOUNT(three[0], "KcsMD", 20);
  EXPECT_EQ(three[0]["SuAuRid"], "548100");
  EXPECT_EQ(three[1]["ZavStr"], "20100");
  EXPECT_EQ(three[4]["Doklad"], "2405000007");
  EXPECT_EQ(records_[7][0]["DP"], "404");
}

TEST_F(StockpostMixedRun, SecondPostingRuleNineOverheadAndAnotherNode) {
  // Second posting "8": 12.00 × 10 on the rule's second accounts.
  TestRows second = lines_[8];
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[2]["SuAuRid"], "504000");
  EXPECT_EQ(second[2]["SuAuSvz"], "389000");
  EXPECT_AMOUNT(second[2], "KcsMD", 120);
  EXPECT_EQ(second[2]["ZavStr"], "20100");

  // Rule 9: 20.00 on the store's account, completed from the material account.
  TestRows nine = lines_[10];
  ASSERT_EQ(nine.size(), 4u);
  EXPECT_EQ(nine[2]["SuAuRid"], "112000");
  EXPECT_EQ(nine[2]["Vykon"], "0150");
  EXPECT_EQ(nine[2]["ZavStr"], "50400");
  EXPECT_AMOUNT(nine[2], "KcsMD", 20);

  // Purchase issue: the first value line is a credit, so 110.00 are left over.
  TestRows overhead = lines_[11];
  ASSERT_EQ(overhead.size(), 6u);
  EXPECT_EQ(overhead[2]["SuAuSvz"], "111900");
  EXPECT_AMOUNT(overhead[2], "KcsMD", 11);
  EXPECT_EQ(overhead[4]["SuAuRid"], "111900");
  EXPECT_AMOUNT(overhead[4], "KcsDal", 110);

  // Another node's store: no receiving side and no natural units of side B.
  TestRows other = lines_[12];
  ASSERT_EQ(other.size(), 5u);
  EXPECT_EQ(other[0]["ZavStr"], "50300");  // a loss starts on the receiving side
  EXPECT_EQ(other[1]["Doklad"], "3302000012");
  EXPECT_EQ(other[4]["SuAuRid"], "998100");
  EXPECT_EQ(other[4]["ZavStr"], "10300");
}

// A dropped line leaves the "09" mark for the next line written, also for the next
// movement: the receipt of value 0 drops both value lines, the counter line's mark
// stays, and the first difference line of the following issue (which sets no mark of
// its own) carries "09" under Ucto "C".
TEST(StockpostMixedRunCarry, Spec09OfADroppedLineReachesTheNextMovement) {
  Installation inst;
  inst.bc00a02["Ucto"] = "C";
  inst.movements = {With(Installation::Receipt(), {{"CenaU", "0"}, {"Doklad", "000001"}}),
                    With(Installation::Issue(), {{"C_Prod", "10.5"}})};
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  ASSERT_EQ(out.journal.size(), 4u);  // nothing of the receipt; difference and value lines
  const char* spec_vyk[] = {"09", "00", "09", "00"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out.journal[i]["Doklad"], "2201000042");
    EXPECT_EQ(out.journal[i]["SpecVyk"], spec_vyk[i]);
  }
}

}  // namespace
}  // namespace fand

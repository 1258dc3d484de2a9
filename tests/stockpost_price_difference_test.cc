// stockpost price difference of an issue: Rozdil, the value gate, the two issue lines
// with their BC06W06 records, and the completion of an account with a cost centre.

#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "tests/stockpost_testing.h"

namespace fand {
namespace {

// The issue of the installation priced at C_Prod 10.00 against a unit price `cena_jed`.
Installation PricedIssue(const std::string& cena_jed, const std::string& cena_u) {
  // cena_u is passed on its own and not worked out here, so a caller must keep it at four times
  // cena_jed: 9.5 gives 38, 10.5 gives 42.
  Installation inst;
  // The expected difference follows from these fields as (C_Prod - CenaJed) * MnozMatA: (10 - 9.5)
  // * 4 = 2. Plot and order are filled so that a line which clears them can be told from one which
  // keeps them.
  inst.movements[0] = With(inst.movements[0], {{"C_Prod", "10"},
                                               {"CenaJed", cena_jed},
                                               {"MnozMatA", "4"},
                                               {"CenaU", cena_u},
                                               {"Pozemek", "00123"},
                                               {"Zakazka", "Z000000001"}});
  return inst;
}

// With C_Prod above the unit price the difference is +2. The first line credits 648100 on store
// A's side, the second debits 548100 on store B's side, and each names the other's account as its
// counter account.
TEST(StockpostPriceDifference, PositiveDifferenceOfAnIssue) {
  Outcome out = Post(PricedIssue("9.5", "38"));
  ASSERT_EQ(out.run.exit_code, kExitOk);
  ASSERT_EQ(out.journal.size(), 4u);  // two difference lines, then the value lines
  TestRow first = out.journal[0];
  EXPECT_EQ(first["ZavStr"], "50100");  // the rule's "XXXXX": store A's cost centre
  EXPECT_EQ(first["SuAuRid"], "648100");
  EXPECT_EQ(first["SuAuSvz"], "548100");
  EXPECT_AMOUNT(first, "KcsDal", 2);
  EXPECT_AMOUNT(first, "KcsMD", 0);
  EXPECT_EQ(first["Vykon"], "0100");  // the rule has no code: the movement's
  EXPECT_EQ(first["SpecVyk"], "01");
  EXPECT_EQ(first["Pozemek"], "00123");
  EXPECT_EQ(first["Zakazka"], "Z000000001");
  // The movement has an item and a quantity of 4, but a difference line carries an amount without
  // either.
  EXPECT_EQ(first["SklPol"], "000000000000000");
  EXPECT_AMOUNT(first, "MnozMat", 0);
  TestRow second = out.journal[1];
  EXPECT_EQ(second["ZavStr"], "20100");
  EXPECT_EQ(second["SuAuRid"], "548100");
  EXPECT_EQ(second["SuAuSvz"], "648100");
  EXPECT_AMOUNT(second, "KcsMD", 2);
  EXPECT_AMOUNT(second, "KcsDal", 0);
  // The value line still posts CenaU, 38, and not 4 * 10 = 40; the missing 2 is what the
  // difference lines hold.
  EXPECT_EQ(out.journal[2]["SuAuRid"], "112100");
  EXPECT_AMOUNT(out.journal[2], "KcsDal", 38);

  ASSERT_EQ(out.differences.size(), 2u);
  EXPECT_EQ(out.differences[0]["Priznak"], "1");
  EXPECT_EQ(out.differences[0]["ZavStrSkl"], "50100");
  EXPECT_EQ(out.differences[0]["SuAuVyn"], "648100");
  EXPECT_EQ(out.differences[1]["Priznak"], "0");
  EXPECT_EQ(out.differences[1]["ZavStrSkl"], "20100");
  EXPECT_EQ(out.differences[1]["SuAuVyn"], "548100");
  for (TestRow r : out.differences) {
    // Both records hold the same Rozdil, although one line is a credit and the other a debit.
    EXPECT_AMOUNT(r, "Rozdil", 2);
    EXPECT_AMOUNT(r, "CenaJed", 9.5);
    EXPECT_AMOUNT(r, "C_Prod", 10);
    EXPECT_EQ(r["DP"], "201");
  }
}

// Here (10 - 10.5) * 4 = -2. The two accounts change places and the first line becomes a debit, so
// the amounts in the journal stay positive.
TEST(StockpostPriceDifference, NegativeDifferenceOfAnIssue) {
  Outcome out = Post(PricedIssue("10.5", "42"));
  ASSERT_EQ(out.run.exit_code, kExitOk);
  ASSERT_EQ(out.journal.size(), 4u);
  EXPECT_EQ(out.journal[0]["SuAuRid"], "548100");
  EXPECT_EQ(out.journal[0]["SuAuSvz"], "648100");
  EXPECT_AMOUNT(out.journal[0], "KcsMD", 2);
  EXPECT_AMOUNT(out.journal[0], "KcsDal", 0);
  EXPECT_EQ(out.journal[1]["SuAuRid"], "648100");
  EXPECT_AMOUNT(out.journal[1], "KcsDal", 2);
  ASSERT_EQ(out.differences.size(), 2u);
  // The sign survives in Rozdil. Priznak goes by the position of the line and is the same as for a
  // positive difference.
  EXPECT_AMOUNT(out.differences[0], "Rozdil", -2);
  EXPECT_EQ(out.differences[0]["Priznak"], "1");
  EXPECT_EQ(out.differences[1]["Priznak"], "0");
}

// A change to the issue priced 9.5 against 10, and the number of journal lines expected after it.
struct NoLinesCase {
  std::string name;
  std::function<void(Installation&)> change;
  std::size_t value_lines;
};

class NoDifferenceLines : public ::testing::TestWithParam<NoLinesCase> {};

TEST_P(NoDifferenceLines, OnlyTheValueLines) {
  // Unchanged, this issue gets two difference lines, so their absence must come from the case's
  // change.
  Installation inst = PricedIssue("9.5", "38");
  GetParam().change(inst);
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  EXPECT_EQ(out.journal.size(), GetParam().value_lines);
  EXPECT_TRUE(out.differences.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Stockpost, NoDifferenceLines,
    ::testing::Values(
        // Prices within two hundredths count as equal.
        NoLinesCase{"WithinTwoHundredths",
                    [](Installation& i) { i.movements[0]["CenaJed"] = "10.01"; }, 2},
        NoLinesCase{"NoPrice", [](Installation& i) { i.movements[0]["C_Prod"] = "0"; }, 2},
        NoLinesCase{"Sale", [](Installation& i) { i.bs1206[0]["Prodej"] = "S"; }, 2},
        NoLinesCase{"RuleWithTax", [](Installation& i) { i.bs1202p[0]["DanSP"] = "5"; }, 2},
        NoLinesCase{"Receipt",
                    [](Installation& i) {
                      // The posting rule is looked up by movement type and performance code, so
                      // the code has to change together with the type or the run would stop for
                      // lack of a rule.
                      i.movements[0] = With(i.movements[0], {{"DP", "101"}, {"VykonB", "0000"}});
                    },
                    2},
        // An item not posted by value gets neither difference nor value lines.
        NoLinesCase{"InventoryItem",
                    [](Installation& i) {
                      // BS1261 is keyed by the first six characters of the item.
                      i.bs1261 = {{{"SklPol", "100200"}, {"IM", "I"}, {"MJ1", "01"}}};
                    },
                    0}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(StockpostPriceDifference, CompletesAccountsWithCostCentres) {
  Installation inst = PricedIssue("9.5", "38");
  inst.bs1204p[0] = With(inst.bs1204p[0], {{"SuAuVyn", "648XXX"}, {"SuAuNakl", "548XXX"}});
  // Store B normally has centre 20100 and store A 50100, which both end in 100. With 20345 the
  // result shows which centre filled the X's: 648XXX becomes 648345.
  inst.movements[0]["ZavStrB"] = "20345";
  // The completed account must be in the chart of accounts, otherwise the run stops before the
  // line is written.
  inst.accounts["648345"] = "2";
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  // The first line's account takes store B, its counter account the line's centre.
  EXPECT_EQ(out.journal[0]["SuAuRid"], "648345");
  EXPECT_EQ(out.journal[0]["SuAuSvz"], "548100");
}

// The two sides rank the codes differently: the supplier code of the rule replaces the movement's
// code, while the receiver code gives way to it. Both are set here so that the order of preference
// shows.
TEST(StockpostPriceDifference, RuleCostCentreAndCodes) {
  Installation inst = PricedIssue("9.5", "38");
  inst.bs1204p[0] = With(inst.bs1204p[0], {{"ZavStrHosp", "50777"},
                                           {"SuAuNakl", "548XXX"},
                                           {"VykDodav", "0700"},
                                           {"SpecVykDodav", "05"},
                                           {"VykOdber", "0800"},
                                           {"SpecVykOdb", "06"}});
  // The counter account is completed from the line's own cost centre, here the rule's 50777 and
  // not store A's 50100, hence 548777.
  inst.accounts["548777"] = "2";
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  TestRow first = out.journal[0];
  EXPECT_EQ(first["ZavStr"], "50777");
  EXPECT_EQ(first["SuAuSvz"], "548777");
  // The rule's supplier code clears plot, machine and order of the first line.
  EXPECT_EQ(first["Vykon"], "0700");
  EXPECT_EQ(first["SpecVyk"], "05");
  EXPECT_EQ(first["Pozemek"], "00000");
  EXPECT_EQ(first["Stroj"], "000000");
  EXPECT_EQ(first["Zakazka"], "00000");
  // The second line follows the movement's code, which is set, and keeps them.
  TestRow second = out.journal[1];
  EXPECT_EQ(second["Vykon"], "0100");
  EXPECT_EQ(second["SpecVyk"], "01");
  EXPECT_EQ(second["Pozemek"], "00123");
  EXPECT_EQ(second["Stroj"], "T00001");
  EXPECT_EQ(second["Zakazka"], "Z000000001");
}

TEST(StockpostPriceDifference, MovementWithoutCodeTakesTheReceiversCode) {
  Installation inst = PricedIssue("9.5", "38");
  inst.movements[0]["VykonB"] = "0000";
  // The value posting needs a rule for the code 0000 as well, or the run would stop.
  inst.bs1202p.push_back(Installation::Rule("201", "0000", "501100"));
  // The supplier code stays unset, so the first line keeps the movement's 0000 together with its
  // plot; the clearing on the second line comes from the receiver code.
  inst.bs1204p[0] = With(inst.bs1204p[0], {{"VykOdber", "0800"}, {"SpecVykOdb", "06"}});
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  EXPECT_EQ(out.journal[0]["Vykon"], "0000");
  EXPECT_EQ(out.journal[0]["Pozemek"], "00123");
  EXPECT_EQ(out.journal[1]["Vykon"], "0800");
  EXPECT_EQ(out.journal[1]["SpecVyk"], "06");
  EXPECT_EQ(out.journal[1]["Pozemek"], "00000");
  EXPECT_EQ(out.journal[1]["Stroj"], "000000");
  EXPECT_EQ(out.journal[1]["Zakazka"], "00000");
  // The value lines carry the movement's plot, machine and order again.
  EXPECT_EQ(out.journal[3]["Pozemek"], "00123");
  EXPECT_EQ(out.journal[3]["Stroj"], "T00001");
}

// Own production searches its difference rule under the type it is re-posted to, and
// its BC06W06 records carry Priznak inverted.
TEST(StockpostPriceDifference, OwnProductionIssue) {
  Installation inst = PricedIssue("9.5", "38");
  inst.bs1206.push_back(With(Installation::Type("401", "V"), {{"VlVyr", "1"}, {"PřevDP", "402"}}));
  // The value posting still searches under the movement's own type, 401.
  inst.bs1202p.push_back(Installation::Rule("401", "0100", "501100"));
  // The difference rule now exists under 402 alone, so a search under 401 would end with "####
  // neni v BS1204P".
  inst.bs1204p[0]["DP"] = "402";
  inst.movements[0]["DP"] = "401";
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  ASSERT_EQ(out.differences.size(), 2u);
  EXPECT_EQ(out.differences[0]["Priznak"], "0");
  EXPECT_EQ(out.differences[1]["Priznak"], "1");
  // The record names the movement's own type, not the 402 used for the search.
  EXPECT_EQ(out.differences[0]["DP"], "401");
}

// lines_kept counts the journal lines already written when the run stops; they are not taken back.
struct StopCase {
  std::string name;
  std::function<void(Installation&)> change;
  std::string message;
  std::size_t lines_kept;
};

class DifferenceStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(DifferenceStops, WithMessage) {
  Installation inst = PricedIssue("9.5", "38");
  GetParam().change(inst);
  Outcome out = Post(inst);
  EXPECT_EQ(out.run.exit_code, kExitErrorStop);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0]["Hlaseni"], GetParam().message);
  // The error row identifies the movement by its poradi.
  EXPECT_EQ(out.errors[0]["Poradi"], "17");
  EXPECT_EQ(out.journal.size(), GetParam().lines_kept);
}

// A rule that does not cover the issue's store gives the same message as no rule. A zero in either
// account is refused before the first line. An unknown 548100 passes as the first line's counter
// account and is refused when the second line is to be written on it.
INSTANTIATE_TEST_SUITE_P(
    Stockpost, DifferenceStops,
    ::testing::Values(
        StopCase{"NoRule", [](Installation& i) { i.bs1204p.clear(); }, "#### neni v BS1204P", 0},
        StopCase{"RuleOfOtherStore", [](Installation& i) { i.bs1204p[0]["ZaStrSklOd"] = "10200"; },
                 "#### neni v BS1204P", 0},
        StopCase{"ZeroAccount", [](Installation& i) { i.bs1204p[0]["SuAuVyn"] = "000000"; },
                 "Nulovy ucet BS1204", 0},
        StopCase{"ZeroCounterAccount", [](Installation& i) { i.bs1204p[0]["SuAuNakl"] = "000000"; },
                 "Nulovy ucet BS1204", 0},
        // The first line is written before the second one's account is refused.
        StopCase{"SecondLineAccountUnknown", [](Installation& i) { i.accounts.erase("548100"); },
                 "Ucet 548100 neexistuje v ciselniku BS1006", 1}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace fand

// stockpost price difference of a transfer between stores (both signs, the side-A and
// side-B rules, Priznak and DP of each BC06W06 record, C_Prod and DP afterwards) and
// the own-production difference between supplier and consumer.

#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "tests/stockpost_testing.h"

namespace fand {
namespace {

// Rule of `dp` for material group 01 in store `store`.
TestRow DifferenceRule(const std::string& dp, const std::string& store, const TestRow& changes) {
  return With({{"DP", dp},
               {"MatSkup", "01"},
               {"ZaStrSklOd", store},
               {"ZaStrSklDo", store},
               {"ZavStrHosp", "XXXXX"},
               {"VykDodav", "0000"},
               {"VykOdber", "0000"},
               {"SpecVykDodav", "00"},
               {"SpecVykOdb", "00"},
               {"SuAuNakl", "548100"},
               {"SuAuVyn", "648100"}},
              changes);
}

// A transfer of 10 units at 10.00 from store 10100 (cost centre 50100) to store 10200
// (cost centre 50200), side B priced at `cena_jed_b`. Side-A rule: revenue 648XXX,
// cost 548XXX, supplier SpecVyk 05. Side-B rule: revenue 649100, cost 549XXX,
// consumer code 0800/06. Store B lies in another node, so the movement gets no
// receiving side.
Installation Transfer(const std::string& cena_jed_b) {
  Installation inst;
  inst.PutInOtherNode("10200");
  inst.bs1204p = {
      DifferenceRule("301", "10100",
                     {{"SuAuVyn", "648XXX"}, {"SuAuNakl", "548XXX"}, {"SpecVykDodav", "05"}}),
      DifferenceRule("301", "10200",
                     {{"SuAuVyn", "649100"},
                      {"SuAuNakl", "549XXX"},
                      {"VykOdber", "0800"},
                      {"SpecVykOdb", "06"}}),
  };
  for (const char* a : {"648200", "548200", "649100", "549100"}) inst.accounts[a] = "2";
  inst.movements[0] = With(inst.movements[0], {{"DP", "301"},
                                               {"ZavStrB", "10200"},
                                               {"MSB", "01"},
                                               {"MnozMatB", "10"},
                                               {"CenaJedB", cena_jed_b}});
  return inst;
}

struct LineExpect {
  std::string rid, svz, zav_str, vykon, spec_vyk, doklad;
  double md, dal;
};
struct RecordExpect {
  std::string priznak, dp, store;
};
struct TransferCase {
  std::string name;
  std::string cena_jed_b;
  double rozdil;
  LineExpect first, second;
  RecordExpect first_record, second_record;
};

class TransferDifference : public ::testing::TestWithParam<TransferCase> {};

TEST_P(TransferDifference, LinesAndRecords) {
  const TransferCase& c = GetParam();
  Outcome out = Post(Transfer(c.cena_jed_b));
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  ASSERT_EQ(out.journal.size(), 4u);  // the two difference lines, then the value lines
  for (int i = 0; i < 2; ++i) {
    const LineExpect& e = i == 0 ? c.first : c.second;
    TestRow line = out.journal[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(line["SuAuRid"], e.rid);
    EXPECT_EQ(line["SuAuSvz"], e.svz);
    EXPECT_EQ(line["ZavStr"], e.zav_str);
    EXPECT_EQ(line["Vykon"], e.vykon);
    EXPECT_EQ(line["SpecVyk"], e.spec_vyk);
    EXPECT_EQ(line["Doklad"], e.doklad);
    EXPECT_EQ(line["SklPol"], "000000000000000");
    EXPECT_AMOUNT(line, "KcsMD", e.md);
    EXPECT_AMOUNT(line, "KcsDal", e.dal);
    EXPECT_AMOUNT(line, "MnozMat", 0);
    EXPECT_EQ(line["Stroj"], "T00001");  // plot, machine and order are not touched
  }
  // The value lines are booked under the movement's own type again.
  EXPECT_EQ(out.journal[2]["Doklad"], "2301000042");
  EXPECT_EQ(out.journal[3]["Doklad"], "2301000042");

  ASSERT_EQ(out.differences.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const RecordExpect& e = i == 0 ? c.first_record : c.second_record;
    TestRow record = out.differences[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(record["Priznak"], e.priznak);
    EXPECT_EQ(record["DP"], e.dp);
    EXPECT_EQ(record["ZavStrSkl"], e.store);
    EXPECT_AMOUNT(record, "Rozdil", c.rozdil);
    // C_Prod takes side B's unit price as soon as the first line is written.
    EXPECT_AMOUNT(record, "C_Prod", std::stod(c.cena_jed_b));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stockpost, TransferDifference,
    ::testing::Values(
        // Side-A revenue completed with store B's cost centre, side-B cost with the
        // supplying cost centre (the rule's "XXXXX": store A's).
        TransferCase{"Gain",
                     "10.5",
                     5,
                     {"648200", "549100", "50100", "0100", "05", "2301000042", 0, 5},
                     {"549100", "648200", "50200", "0800", "06", "2302000042", 5, 0},
                     {"1", "301", "50100"},
                     {"0", "302", "10200"}},
        TransferCase{"Loss",
                     "9.5",
                     -5,
                     {"548200", "649100", "50200", "0800", "06", "2301000042", 0, 5},
                     {"649100", "548200", "50100", "0100", "05", "2302000042", 5, 0},
                     {"0", "302", "10200"},
                     {"1", "301", "50100"}}),
    [](const auto& param_info) { return param_info.param.name; });

// Without a performance code on the movement the supplying side takes the side-A
// rule's; a placeholder cost centre of store B is replaced by store B itself.
TEST(StockpostTransferDifference, CodesFromTheRules) {
  Installation inst = Transfer("10.5");
  inst.bs1204p[0] = With(inst.bs1204p[0], {{"VykDodav", "0700"}, {"ZavStrHosp", "50777"}});
  inst.bs1203[1]["ZavStrHosp"] = "XXXXX";
  inst.bs1202p.push_back(Installation::Rule("301", "0000", "112200"));
  inst.movements[0]["VykonB"] = "0000";
  inst.accounts["549777"] = "2";
  inst.accounts["648XXX"] = "2";
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  ASSERT_GE(out.journal.size(), 2u);
  EXPECT_EQ(out.journal[0]["Vykon"], "0700");
  EXPECT_EQ(out.journal[0]["ZavStr"], "50777");
  EXPECT_EQ(out.journal[0]["SuAuSvz"], "549777");
  EXPECT_EQ(out.journal[0]["SuAuRid"], "648XXX");  // completed with "XXXXX"
  EXPECT_EQ(out.journal[1]["ZavStr"], "10200");
}

// A transfer of own production gets the own-production difference after its
// transfer lines; both take the rules of the type it is re-posted to, and the
// own-production records carry side B's unit price as C_Prod.
TEST(StockpostTransferDifference, OwnProductionAfterTheTransferLines) {
  Installation inst = Transfer("10.5");
  inst.bs1206[4]["VlVyr"] = "1";
  for (TestRow& r : inst.bs1204p) r["DP"] = "302";
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  ASSERT_EQ(out.journal.size(), 6u);
  TestRow supplier = out.journal[2];
  EXPECT_EQ(supplier["ZavStr"], "10200");    // store B as the movement gives it
  EXPECT_EQ(supplier["SuAuRid"], "648200");  // completed with it
  EXPECT_EQ(supplier["SuAuSvz"], "548100");  // the rule's "XXXXX": store A's centre
  EXPECT_AMOUNT(supplier, "KcsDal", 5);
  EXPECT_EQ(supplier["Doklad"], "2301000042");
  EXPECT_EQ(out.journal[3]["ZavStr"], "50100");
  ASSERT_EQ(out.differences.size(), 4u);
  // Own production inverts every Priznak, the transfer's too.
  const char* priznak[] = {"0", "1", "1", "0"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out.differences[i]["Priznak"], priznak[i]);
    EXPECT_AMOUNT(out.differences[i], "C_Prod", 10.5);
  }
}

struct NoTransferLinesCase {
  std::string name;
  std::function<void(Installation&)> change;
};

class NoTransferLines : public ::testing::TestWithParam<NoTransferLinesCase> {};

TEST_P(NoTransferLines, NoDifferenceRecords) {
  Installation inst = Transfer("10.5");
  GetParam().change(inst);
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  EXPECT_TRUE(out.differences.empty());
  for (TestRow line : out.journal) EXPECT_EQ(line["Doklad"], "2301000042");
}

INSTANTIATE_TEST_SUITE_P(Stockpost, NoTransferLines,
                         ::testing::Values(NoTransferLinesCase{"WithinTwoHundredths",
                                                               [](Installation& i) {
                                                                 i.movements[0]["CenaJedB"] =
                                                                     "10.01";
                                                               }},
                                           // The rule-9 lines deal with such a rule.
                                           NoTransferLinesCase{"RuleNine",
                                                               [](Installation& i) {
                                                                 i.bs1202p[3]["DanSP"] = "9";
                                                                 i.accounts["112000"] = "1";
                                                               }},
                                           NoTransferLinesCase{"ReceivingTransfer",
                                                               [](Installation& i) {
                                                                 i.bs1206[4]["AutPřev"] = "P";
                                                               }}),
                         [](const auto& param_info) { return param_info.param.name; });

struct StopCase {
  std::string name;
  std::string cena_jed_b;
  std::function<void(Installation&)> change;
  std::string message;
};

class TransferDifferenceStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(TransferDifferenceStops, WithMessage) {
  Installation inst = Transfer(GetParam().cena_jed_b);
  GetParam().change(inst);
  Outcome out = Post(inst);
  EXPECT_EQ(out.run.exit_code, kExitErrorStop);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0]["Hlaseni"], GetParam().message);
  EXPECT_EQ(out.errors[0]["Poradi"], "17");
  EXPECT_TRUE(out.journal.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Stockpost, TransferDifferenceStops,
    ::testing::Values(
        StopCase{"NoSideARule", "10.5", [](Installation& i) { i.bs1204p.erase(i.bs1204p.begin()); },
                 "#### neni BS1204"},
        StopCase{"NoSideBRule", "10.5", [](Installation& i) { i.bs1204p.pop_back(); },
                 "#### neni BS1204PB"},
        StopCase{"SideBRuleOfOtherGroup", "10.5",
                 [](Installation& i) { i.movements[0]["MSB"] = "02"; }, "#### neni BS1204PB"},
        // The side-A accounts are checked as they stand in the rule.
        StopCase{"ZeroSideARevenue", "10.5",
                 [](Installation& i) { i.bs1204p[0]["SuAuVyn"] = "000000"; }, "Nulovy ucet BS1204"},
        StopCase{"ZeroSideACost", "9.5",
                 [](Installation& i) { i.bs1204p[0]["SuAuNakl"] = "000000"; },
                 "Nulovy ucet BS1204"},
        StopCase{"ZeroSideBCostOfAGain", "10.5",
                 [](Installation& i) { i.bs1204p[1]["SuAuNakl"] = "000000"; },
                 "Nulovy ucet BS1204"},
        StopCase{"ZeroSideBRevenueOfALoss", "9.5",
                 [](Installation& i) { i.bs1204p[1]["SuAuVyn"] = "000000"; },
                 "Nulovy ucet BS1204"}),
    [](const auto& param_info) { return param_info.param.name; });

// --- own production

// Own production 402 (a receipt re-posted as 403 under code `aut_prev`) of 10 units
// into store 10100 for cost centre 20345, with plot, machine and order. Its rule for
// 403: cost centre 50777, revenue 648XXX, cost 548XXX, supplier code 0700/05,
// consumer code 0000/06. C_Prod 25 against a value of 100: Rozdil 150. Store A's
// cost centre 50100 differs from 20345, so with code "1" or "3" the value also moves
// between them through the transfer account 119900 of the rule of 403.
Installation OwnProduction(const std::string& aut_prev) {
  Installation inst;
  inst.bs1206.push_back(With(Installation::Type("402", "P"),
                             {{"VlVyr", "1"}, {"AutPřev", aut_prev}, {"PřevDP", "403"}}));
  inst.bs1202p.push_back(Installation::Rule("402", "0100", "501100"));
  inst.bs1202p.push_back(Installation::Rule("403", "0100", "119900"));
  inst.accounts["119900"] = "1";
  TestRow rule = DifferenceRule("403", "10100",
                                {{"ZavStrHosp", "50777"},
                                 {"SuAuVyn", "648XXX"},
                                 {"SuAuNakl", "548XXX"},
                                 {"VykDodav", "0700"},
                                 {"SpecVykDodav", "05"},
                                 {"SpecVykOdb", "06"}});
  inst.bs1204p = {rule, With(rule, {{"DP", "402"}})};
  for (const char* a : {"648345", "548345", "548777", "548100"}) inst.accounts[a] = "2";
  inst.movements[0] = With(inst.movements[0], {{"DP", "402"},
                                               {"ZavStrB", "20345"},
                                               {"C_Prod", "25"},
                                               {"Pozemek", "00123"},
                                               {"Zakazka", "Z000000001"}});
  return inst;
}

TEST(StockpostOwnProduction, GainPostedBetweenSupplierAndConsumer) {
  Outcome out = Post(OwnProduction("1"));
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  // The difference, the value lines, then the four lines between the cost centres.
  ASSERT_EQ(out.journal.size(), 8u);
  TestRow supplier = out.journal[0];
  EXPECT_EQ(supplier["ZavStr"], "20345");
  EXPECT_EQ(supplier["SuAuRid"], "648345");  // revenue completed with ZavStrB
  EXPECT_EQ(supplier["SuAuSvz"], "548777");  // cost completed with the rule's centre
  EXPECT_AMOUNT(supplier, "KcsDal", 150);
  EXPECT_AMOUNT(supplier, "KcsMD", 0);
  EXPECT_EQ(supplier["Vykon"], "0700");
  EXPECT_EQ(supplier["SpecVyk"], "05");
  EXPECT_EQ(supplier["Pozemek"], "00000");
  EXPECT_EQ(supplier["Stroj"], "000000");
  EXPECT_EQ(supplier["Zakazka"], "00000");
  EXPECT_EQ(supplier["SklPol"], "000000000000000");
  TestRow consumer = out.journal[1];
  EXPECT_EQ(consumer["ZavStr"], "50777");
  EXPECT_EQ(consumer["SuAuRid"], "548777");
  EXPECT_EQ(consumer["SuAuSvz"], "648345");
  EXPECT_AMOUNT(consumer, "KcsMD", 150);
  EXPECT_AMOUNT(consumer, "KcsDal", 0);
  EXPECT_EQ(consumer["Vykon"], "0100");  // the consumer's "0000": the movement's code
  EXPECT_EQ(consumer["SpecVyk"], "06");  // but the rule's SpecVykOdb
  EXPECT_EQ(consumer["Pozemek"], "00000");
  // The value posting finds the movement's plot, machine and order again.
  EXPECT_EQ(out.journal[3]["SuAuRid"], "501100");
  EXPECT_EQ(out.journal[3]["Pozemek"], "00123");
  EXPECT_EQ(out.journal[3]["Stroj"], "T00001");
  EXPECT_EQ(out.journal[3]["Zakazka"], "Z000000001");

  // The value through the transfer account: out of 20345 and into 50100, under the
  // re-posted type 403, all on ordinary accounts (no analytics). Side B's pair
  // carries MnozMatA, side A's MnozMatB (0).
  struct TransferLine {
    const char* zav_str;
    const char* rid;
    const char* svz;
    double md, dal, mnoz;
  };
  const TransferLine transfer[] = {{"20345", "112100", "119900", 0, 100, 10},
                                   {"20345", "119900", "112100", 100, 0, 10},
                                   {"50100", "112100", "119900", 100, 0, 0},
                                   {"50100", "119900", "112100", 0, 100, 0}};
  for (int i = 0; i < 4; ++i) {
    const TransferLine& e = transfer[i];
    TestRow line = out.journal[4 + i];
    SCOPED_TRACE(i);
    EXPECT_EQ(line["Doklad"], "2403000042");
    EXPECT_EQ(line["ZavStr"], e.zav_str);
    EXPECT_EQ(line["SuAuRid"], e.rid);
    EXPECT_EQ(line["SuAuSvz"], e.svz);
    EXPECT_AMOUNT(line, "KcsMD", e.md);
    EXPECT_AMOUNT(line, "KcsDal", e.dal);
    EXPECT_AMOUNT(line, "MnozMat", e.mnoz);
    EXPECT_EQ(line["SklPol"], Installation::kItem);  // the order asks for the item
    EXPECT_EQ(line["Vykon"], "0000");
    EXPECT_EQ(line["SpecVyk"], "00");
    EXPECT_EQ(line["Stroj"], "0000");
    EXPECT_EQ(line["Pozemek"], "00000");
    EXPECT_EQ(line["Zakazka"], "00000");
  }

  // Set "0" and "1", written inverted.
  ASSERT_EQ(out.differences.size(), 2u);
  EXPECT_EQ(out.differences[0]["Priznak"], "1");
  EXPECT_EQ(out.differences[0]["ZavStrSkl"], "20345");
  EXPECT_EQ(out.differences[1]["Priznak"], "0");
  EXPECT_EQ(out.differences[1]["ZavStrSkl"], "50100");
  for (TestRow r : out.differences) {
    EXPECT_EQ(r["DP"], "402");
    EXPECT_AMOUNT(r, "Rozdil", 150);
  }
}

TEST(StockpostOwnProduction, LossPostedTheOtherWayRound) {
  Installation inst = OwnProduction("1");
  inst.movements[0] =
      With(inst.movements[0], {{"C_Prod", "10"}, {"CenaJed", "25"}, {"CenaU", "250"}});
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  ASSERT_EQ(out.journal.size(), 8u);
  EXPECT_EQ(out.journal[0]["SuAuRid"], "548777");
  EXPECT_EQ(out.journal[0]["SuAuSvz"], "648345");
  EXPECT_AMOUNT(out.journal[0], "KcsMD", 150);
  EXPECT_EQ(out.journal[1]["SuAuRid"], "648345");
  EXPECT_AMOUNT(out.journal[1], "KcsDal", 150);
  ASSERT_EQ(out.differences.size(), 2u);
  EXPECT_AMOUNT(out.differences[0], "Rozdil", -150);
  EXPECT_EQ(out.differences[0]["Priznak"], "1");
  EXPECT_EQ(out.differences[1]["Priznak"], "0");
}

// Code "3" takes the rule of the movement's own type, completes with store B and
// books both lines with the movement's code, the consumer line on ZavStrB.
TEST(StockpostOwnProduction, RePostingCodeThree) {
  Installation inst = OwnProduction("3");
  inst.bs1204p[0]["SuAuVyn"] = "000000";  // the 403 rule must not be used
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  // The transfer between the cost centres still takes the posting rule of 403.
  ASSERT_EQ(out.journal.size(), 8u);
  EXPECT_EQ(out.journal[4]["Doklad"], "2403000042");
  EXPECT_EQ(out.journal[0]["SuAuRid"], "648345");
  EXPECT_EQ(out.journal[0]["SuAuSvz"], "548345");
  EXPECT_EQ(out.journal[0]["Vykon"], "0100");
  EXPECT_EQ(out.journal[0]["SpecVyk"], "05");
  EXPECT_EQ(out.journal[1]["ZavStr"], "20345");
  EXPECT_EQ(out.journal[1]["Vykon"], "0100");
}

// A placeholder cost centre in the rule: the cost account falls back on store A's
// cost centre, and so does the consumer line.
TEST(StockpostOwnProduction, PlaceholderCostCentreOfTheRule) {
  Installation inst = OwnProduction("1");
  inst.bs1204p[0]["ZavStrHosp"] = "XXXXX";
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  ASSERT_EQ(out.journal.size(), 8u);
  EXPECT_EQ(out.journal[0]["SuAuSvz"], "548100");
  EXPECT_EQ(out.journal[1]["ZavStr"], "50100");
}

// A supplier code "0000" keeps the movement's code, plot, machine and order.
TEST(StockpostOwnProduction, SupplierWithoutCode) {
  Installation inst = OwnProduction("1");
  inst.bs1204p[0]["VykDodav"] = "0000";
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  EXPECT_EQ(out.journal[0]["Vykon"], "0100");
  EXPECT_EQ(out.journal[0]["SpecVyk"], "01");
  EXPECT_EQ(out.journal[0]["Pozemek"], "00123");
  EXPECT_EQ(out.journal[0]["Zakazka"], "Z000000001");
}

// Without a re-posting code the difference is not posted again (nor the value moved
// between the cost centres). A difference that rounds to nothing drops both lines but
// keeps both records.
TEST(StockpostOwnProduction, WhenItIsPosted) {
  Outcome blank = Post(OwnProduction(" "));
  ASSERT_EQ(blank.run.exit_code, kExitOk);
  EXPECT_EQ(blank.journal.size(), 2u);
  EXPECT_TRUE(blank.differences.empty());

  Installation tiny = OwnProduction("1");
  tiny.movements[0] =
      With(tiny.movements[0], {{"C_Prod", "10.04"}, {"MnozMatA", "0.1"}, {"CenaU", "1"}});
  Outcome out = Post(tiny);
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  // The two value lines and the four transfer lines of 1.00, no difference lines.
  ASSERT_EQ(out.journal.size(), 6u);
  EXPECT_EQ(out.journal[0]["Doklad"], "2402000042");
  EXPECT_EQ(out.journal[2]["Doklad"], "2403000042");
  EXPECT_EQ(out.differences.size(), 2u);
}

struct OwnStopCase {
  std::string name;
  std::function<void(Installation&)> change;
  std::string message;
  std::size_t lines_kept, records_kept;
};

class OwnProductionStops : public ::testing::TestWithParam<OwnStopCase> {};

TEST_P(OwnProductionStops, WithMessage) {
  Installation inst = OwnProduction("1");
  GetParam().change(inst);
  Outcome out = Post(inst);
  EXPECT_EQ(out.run.exit_code, kExitErrorStop);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0]["Hlaseni"], GetParam().message);
  EXPECT_EQ(out.errors[0]["Poradi"], "17");
  EXPECT_EQ(out.journal.size(), GetParam().lines_kept);
  EXPECT_EQ(out.differences.size(), GetParam().records_kept);
}

INSTANTIATE_TEST_SUITE_P(
    Stockpost, OwnProductionStops,
    ::testing::Values(
        OwnStopCase{"NoRule", [](Installation& i) { i.bs1204p.erase(i.bs1204p.begin()); },
                    "#### neni BS1204P", 0, 0},
        OwnStopCase{"ZeroRevenue", [](Installation& i) { i.bs1204p[0]["SuAuVyn"] = "000000"; },
                    "Nulovy ucet BS1204", 0, 0},
        OwnStopCase{"ZeroCost", [](Installation& i) { i.bs1204p[0]["SuAuNakl"] = "000000"; },
                    "Nulovy ucet BS1204", 0, 0},
        // The supplier line and its record stay when the consumer line is refused.
        OwnStopCase{
            "ConsumerWithoutCostCentre",
            [](Installation& i) {
              i.bs1204p[0] = With(i.bs1204p[0], {{"ZavStrHosp", "00000"}, {"SuAuNakl", "548100"}});
            },
            "ZavStr je 00000", 1, 1}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace fand

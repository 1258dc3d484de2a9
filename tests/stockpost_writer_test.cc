// stockpost WriteJournalLine, driven directly: its checks before the zero test, the
// profit-and-loss rule, the opening-balance exception, the rounding, the "C" rule with
// Spec09, the "99" rule and the document prefix, and the twenty fields.

#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "tests/stockpost_testing.h"

namespace fand {
namespace {

// A line of 12.00 debit on material account 112100 at cost centre 50100.
void SetLine(StockPostTestAccess& a) {
  // The stop cases look for this number again as "17" in the error row's Poradi, so a stop that
  // loses the record number shows up there.
  a.RecPoradi() = Real(17);
  a.ZavStr() = "50100"_k;
  a.Pozemek() = "12345"_k;
  a.Vykon() = "0000"_k;
  // "07" is neither "00" nor "09", so a journal row tells whether the "C" rule replaced the code
  // or left it alone.
  a.SpecVyk() = "07"_k;
  a.Stroj() = "T00001"_k;
  a.Zakazka() = "Z000000001"_k;
  a.SklPol() = "100200300400500"_k;
  a.SuAuRid() = "112100"_k;
  a.SuAuSvz() = "321000"_k;
  a.MnozMat() = Real(10);
  a.KcsMD() = Real(12);
  a.KcsDal() = Real(0);
  a.Spec09() = false;
  a.DP() = "201"_k;
  // The writer puts four digits before these six: with DP "201" the row holds "2201000042", or
  // "3201000042" when InBS1261 is true.
  a.Doklad() = "000042"_k;
  a.FaktDod() = "F-7"_k;
  // The fraction shows that the day is cut, not rounded: Datum and DatSplat come out as 739000,
  // where rounding would give 739001.
  a.DatumIII() = Real(739000.75);
  a.InBS1261() = false;
}

// One deviation from the line of SetLine. The field account has a second use: the word "ZavStr" in
// it asks for a zero cost centre and leaves the account at 112100.
struct CheckCase {
  std::string name;
  std::string kvyk;
  std::string type;  // current movement type: 201, or 001 an opening balance
  std::string account;
  std::string vykon;
  double amount;
  std::string message;  // empty: the line is written
};

class WriterChecks : public ::testing::TestWithParam<CheckCase> {};

// Changes the installation first, then the line inside the callback, and calls the writer once. A
// case therefore ends either with one row and no stop, or with one error and no row.
TEST_P(WriterChecks, StopOrWrite) {
  const CheckCase& c = GetParam();
  Installation inst;
  inst.bsb0a01["KVyk"] = c.kvyk;
  // Each added account meets just one of the two conditions. 311000 and 341000 do not begin with 5
  // or 6, so only their character can make them stop; 501900 and 601900 have the character of a
  // balance-sheet account like 112100's case, so only the digit can.
  inst.accounts["311000"] = "2";  // profit-and-loss by its character
  inst.accounts["341000"] = "3";
  inst.accounts["501900"] = "1";  // profit-and-loss by its first digit
  inst.accounts["601900"] = "1";
  Outcome out = Drive(inst, c.type, [&](StockPostTestAccess& a) {
    SetLine(a);
    if (c.account == "ZavStr") {
      a.ZavStr() = "00000"_k;
    } else {
      a.SuAuRid() = c.account;
    }
    a.Vykon() = c.vykon;
    a.KcsMD() = Real(c.amount);
    a.WriteJournalLine();
  });
  // A written line has no error row to look at, so these cases must return before the expectations
  // of a stop.
  if (c.message.empty()) {
    EXPECT_EQ(out.run.exit_code, kExitOk);
    EXPECT_EQ(out.journal.size(), 1u);
    return;
  }
  EXPECT_EQ(out.run.exit_code, kExitErrorStop);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0]["Hlaseni"], c.message);
  EXPECT_EQ(out.errors[0]["Poradi"], "17");
  // The checks run before the append, so a stop must leave no half-posted row behind.
  EXPECT_TRUE(out.journal.empty());
}

// Both tails follow "Ucet " and the account number, hence the blank at their start.
const std::string kPl = " je vysledkovy ucet musi byt u nich vyplnen vykon";
const std::string kMissing = " neexistuje v ciselniku BS1006";

// The zero-amount cases matter because such a line would otherwise be dropped without a word:
// account 999999 with amount 0 must still stop. The rest pair a stop with a pass: 501900 without a
// code stops under KVyk "0" and passes under "1", 311000 stops under "0" and passes under "2", and
// 501100 passes under "0" once Vykon is "0100". The opening balance uses 501999 under KVyk "0",
// where the first digit alone would stop a known account.
INSTANTIATE_TEST_SUITE_P(
    Stockpost, WriterChecks,
    ::testing::Values(
        CheckCase{"ZeroCostCentre", "1", "201", "ZavStr", "0100", 12, "ZavStr je 00000"},
        CheckCase{"ZeroCostCentreZeroAmounts", "1", "201", "ZavStr", "0100", 0, "ZavStr je 00000"},
        CheckCase{"UnknownAccount", "1", "201", "999999", "0100", 12, "Ucet 999999" + kMissing},
        CheckCase{"UnknownAccountZeroAmounts", "1", "201", "999999", "0100", 0,
                  "Ucet 999999" + kMissing},
        // Opening balances may name accounts that BS1006 no longer holds, and such an
        // account gets no performance check.
        CheckCase{"UnknownAccountOpeningBalance", "0", "001", "501999", "0000", 12, ""},
        CheckCase{"Character2Kvyk0", "0", "201", "311000", "0000", 12, "Ucet 311000" + kPl},
        CheckCase{"Character3Kvyk3", "3", "201", "341000", "0000", 12, "Ucet 341000" + kPl},
        CheckCase{"FirstDigit5Kvyk0", "0", "201", "501900", "0000", 12, "Ucet 501900" + kPl},
        CheckCase{"FirstDigit6Kvyk0", "0", "201", "601900", "0000", 12, "Ucet 601900" + kPl},
        CheckCase{"ProfitAndLossZeroAmounts", "0", "201", "501100", "0000", 0, "Ucet 501100" + kPl},
        CheckCase{"FirstDigit5Kvyk1", "1", "201", "501900", "0000", 12, ""},
        CheckCase{"Character2Kvyk2", "2", "201", "311000", "0000", 12, ""},
        CheckCase{"ProfitAndLossWithCode", "0", "201", "501100", "0100", 12, ""},
        CheckCase{"BalanceSheetKvyk0", "0", "201", "112100", "0000", 12, ""}),
    [](const auto& param_info) { return param_info.param.name; });

struct RoundCase {
  std::string name;
  double md, dal;
  double md_out, dal_out;  // both 0: no line
};

class WriterRounding : public ::testing::TestWithParam<RoundCase> {};

// The amounts and the flag are copied out inside the callback, because a dropped line leaves no
// journal row from which they could be read.
TEST_P(WriterRounding, RoundsHalvesAwayFromZeroAndDropsZeroLines) {
  const RoundCase& c = GetParam();
  Real md_after, dal_after;
  bool spec09_after = false;
  Installation inst;
  Outcome out = Drive(inst, "201", [&](StockPostTestAccess& a) {
    SetLine(a);
    a.KcsMD() = Real(c.md);
    a.KcsDal() = Real(c.dal);
    // Starts as true so that the two outcomes differ afterwards: an appended line clears it, a
    // dropped one does not.
    a.Spec09() = true;
    a.WriteJournalLine();
    md_after = a.KcsMD();
    dal_after = a.KcsDal();
    spec09_after = a.Spec09();
  });
  ASSERT_EQ(out.run.exit_code, kExitOk);
  // The rounded amounts stay in the variables.
  EXPECT_NEAR(md_after.value(), c.md_out, 1e-9);
  // The tolerance only absorbs binary fractions. It is far below half a hundredth, so an amount
  // left at -2.375 would not pass for -2.38.
  EXPECT_NEAR(dal_after.value(), c.dal_out, 1e-9);
  if (c.md_out == 0 && c.dal_out == 0) {
    EXPECT_TRUE(out.journal.empty());
    EXPECT_TRUE(spec09_after);  // a dropped line leaves Spec09 as it was
    return;
  }
  ASSERT_EQ(out.journal.size(), 1u);
  EXPECT_AMOUNT(out.journal[0], "KcsMD", c.md_out);
  EXPECT_AMOUNT(out.journal[0], "KcsDal", c.dal_out);
  EXPECT_FALSE(spec09_after);
}

// The halves are eighths, which a double holds exactly, so they are true ties. 0.125 to 0.13 rules
// out rounding to even, which gives 0.12, and -2.375 to -2.38 rules out rounding upwards, which
// gives -2.37. The last case keeps its line, since one side is still 5 after the other fell to 0.
INSTANTIATE_TEST_SUITE_P(Stockpost, WriterRounding,
                         ::testing::Values(RoundCase{"BelowHalfPositive", 0.004, 0, 0, 0},
                                           RoundCase{"BelowHalfNegative", 0, -0.004, 0, 0},
                                           RoundCase{"HalfPositive", 12.375, 0, 12.38, 0},
                                           RoundCase{"HalfNegative", 0, -2.375, 0, -2.38},
                                           RoundCase{"HalfBelowOne", 0.125, 0, 0.13, 0},
                                           RoundCase{"Negative", -1.237, 0, -1.24, 0},
                                           RoundCase{"OneSideDropsToZero", 0.004, 5, 0, 5}),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(StockpostWriter, CRuleTakesSpec09AndSpec09IsClearedOnlyByAnAppendedLine) {
  Installation inst;
  inst.bc00a02["Ucto"] = "C";
  std::string spec_after_first;
  Outcome out = Drive(inst, "201", [&](StockPostTestAccess& a) {
    SetLine(a);
    a.Spec09() = true;
    a.WriteJournalLine();  // "09"; SpecVyk keeps it
    // Must be read here, since the next call overwrites SpecVyk with "00".
    spec_after_first = std::string(a.SpecVyk());
    a.WriteJournalLine();  // Spec09 was cleared: "00"
    a.Spec09() = true;
    // KcsDal is already 0 from SetLine, so both sides are now zero and the line is dropped.
    a.KcsMD() = Real(0);
    a.WriteJournalLine();  // dropped: Spec09 stays true
    a.KcsMD() = Real(5);
    a.WriteJournalLine();  // "09"
  });
  ASSERT_EQ(out.run.exit_code, kExitOk);
  EXPECT_EQ(spec_after_first, "09");
  // Four calls leave three rows. Had the dropped call cleared Spec09, the last row would carry
  // "00".
  ASSERT_EQ(out.journal.size(), 3u);
  EXPECT_EQ(out.journal[0]["SpecVyk"], "09");
  EXPECT_EQ(out.journal[1]["SpecVyk"], "00");
  EXPECT_EQ(out.journal[2]["SpecVyk"], "09");
}

TEST(StockpostWriter, OtherUctoKeepsSpecVyk) {
  Installation inst;
  // Begins as true, so the final expectation holds only if the callback ran and found the flag
  // cleared.
  bool spec09_after = true;
  Outcome out = Drive(inst, "201", [&](StockPostTestAccess& a) {
    SetLine(a);
    a.Spec09() = true;
    a.WriteJournalLine();
    spec09_after = a.Spec09();
  });
  ASSERT_EQ(out.journal.size(), 1u);
  EXPECT_EQ(out.journal[0]["SpecVyk"], "07");
  EXPECT_FALSE(spec09_after);
}

struct PlotCase {
  std::string name;
  bool in_bs1261;
  std::string objekt99;
  std::string pozemek;
  std::string pozemek_out;
  std::string doklad_out;
};

class WriterPlotAndDocument : public ::testing::TestWithParam<PlotCase> {};

TEST_P(WriterPlotAndDocument, Fields) {
  const PlotCase& c = GetParam();
  Installation inst;
  inst.bc00a02["Objekt99"] = c.objekt99;
  Outcome out = Drive(inst, "201", [&](StockPostTestAccess& a) {
    SetLine(a);
    a.InBS1261() = c.in_bs1261;
    a.Pozemek() = c.pozemek;
    a.WriteJournalLine();
  });
  ASSERT_EQ(out.journal.size(), 1u);
  EXPECT_EQ(out.journal[0]["Pozemek"], c.pozemek_out);
  EXPECT_EQ(out.journal[0]["Doklad"], c.doklad_out);
}

// The "99" replaces the first two digits of the plot, 12345 becoming 99345, and needs both
// Objekt99 "1" and InBS1261; a plot of zeros stays as it is. The document prefix follows InBS1261
// alone: it begins with 3 even where Objekt99 is "0".
INSTANTIATE_TEST_SUITE_P(
    Stockpost, WriterPlotAndDocument,
    ::testing::Values(PlotCase{"Object99", true, "1", "12345", "99345", "3201000042"},
                      PlotCase{"Object99NoPlot", true, "1", "00000", "00000", "3201000042"},
                      PlotCase{"NoObject99", true, "0", "12345", "12345", "3201000042"},
                      PlotCase{"ItemOutsideBS1261", false, "1", "12345", "12345", "2201000042"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(StockpostWriter, SetsTheTwentyFields) {
  Installation inst;
  Outcome out = Drive(inst, "201", [&](StockPostTestAccess& a) {
    SetLine(a);
    // With both sides filled, the row must keep 12 and 3.5 apart and not net them to 8.5.
    a.KcsDal() = Real(3.5);
    a.WriteJournalLine();
  });
  ASSERT_EQ(out.journal.size(), 1u);
  TestRow expected{
      {"ZavStr", "50100"},      {"Pozemek", "12345"},   {"Vykon", "0000"},
      {"SpecVyk", "07"},        {"Stroj", "T00001"},    {"Zakazka", "Z000000001"},
      {"Doklad", "2201000042"}, {"DatSplat", "739000"}, {"Datum", "739000"},
      {"KodFA", "PF"},          {"KodAlg", "01"},       {"IC", "12345678"},
      {"ICD", "CZ12345678"},    {"FaktDod", "F-7"},     {"SklPol", Installation::kItem},
      {"SuAuRid", "112100"},    {"SuAuSvz", "321000"},  {"MnozMat", "10"},
      {"KcsMD", "12"},          {"KcsDal", "3.5"}};
  // Compares the whole row, so a field too many fails as well as a missing or wrong one.
  EXPECT_EQ(out.journal[0], expected);
}

}  // namespace
}  // namespace fand

// stockpost WriteDifferenceRecord, driven directly: the movement type and store of the
// record, the own-production inversion of Priznak, and the unit price at zero
// quantity.

#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "tests/stockpost_testing.h"

namespace fand {
namespace {

// Types: 201 issue, 301 transfer re-posted as 302, 401 own production re-posted as 402.
Installation WithOwnProduction() {
  Installation inst;
  inst.bs1206.push_back(With(Installation::Type("401", "V"), {{"VlVyr", "1"}, {"PřevDP", "402"}}));
  return inst;
}

void SetValues(StockPostTestAccess& a) {
  a.Doklad() = "000042"_k;
  a.ZavStr() = "50100"_k;
  a.ZavStrA() = "50111"_k;
  a.ZavStrB() = "20100"_k;
  a.MnozMatA() = Real(4);
  a.CenaU() = Real(38);
  a.C_Prod() = Real(10);
  a.Rozdil() = Real(2);
  a.SuAuRid() = "648100"_k;
  a.SuAuSvz() = "548100"_k;
  a.Vykon() = "0100"_k;
  a.SpecVyk() = "01"_k;
}

struct RecordCase {
  std::string name;
  std::string type;  // current BS1206 record
  std::string dp, sav_dp, priznak;
  std::string dp_out, store_out, priznak_out;
};

class DifferenceRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(DifferenceRecord, TypeStoreAndPriznak) {
  const RecordCase& c = GetParam();
  std::string dp_after, priznak_after;
  Outcome out = Drive(WithOwnProduction(), c.type, [&](StockPostTestAccess& a) {
    SetValues(a);
    a.DP() = c.dp;
    a.SavDP() = c.sav_dp;
    a.Priznak() = c.priznak;
    a.WriteDifferenceRecord();
    dp_after = std::string(a.DP());
    priznak_after = std::string(a.Priznak());
  });
  ASSERT_EQ(out.run.exit_code, kExitOk);
  ASSERT_EQ(out.differences.size(), 1u);
  EXPECT_EQ(out.differences[0]["DP"], c.dp_out);
  EXPECT_EQ(out.differences[0]["ZavStrSkl"], c.store_out);
  EXPECT_EQ(out.differences[0]["Priznak"], c.priznak_out);
  EXPECT_EQ(dp_after, c.dp);  // DP is put back
  EXPECT_EQ(priznak_after, c.priznak_out);
}

// ZavStrA is 50111, ZavStrB 20100.
INSTANTIATE_TEST_SUITE_P(
    Stockpost, DifferenceRecord,
    ::testing::Values(
        RecordCase{"TransferZeroTakesOtherSide", "301", "301", "301", "0", "302", "20100", "0"},
        RecordCase{"TransferOneOnOtherSideTakesSaved", "301", "302", "301", "1", "301", "50111",
                   "1"},
        RecordCase{"TransferOneSavedIsOtherSide", "301", "302", "302", "1", "302", "20100", "1"},
        RecordCase{"TransferOneOwnSide", "301", "301", "301", "1", "301", "50111", "1"},
        RecordCase{"IssueZero", "201", "201", "201", "0", "201", "20100", "0"},
        RecordCase{"IssueOne", "201", "201", "201", "1", "201", "50111", "1"},
        // The store follows Priznak as the caller set it, before the inversion.
        RecordCase{"OwnProductionZeroInverted", "401", "401", "401", "0", "401", "20100", "1"},
        RecordCase{"OwnProductionOneInverted", "401", "401", "401", "1", "401", "50111", "0"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(StockpostDifferenceRecord, SetsItsFieldsAndKeepsRozdil) {
  Real rozdil_after;
  Outcome out = Drive(WithOwnProduction(), "201", [&](StockPostTestAccess& a) {
    SetValues(a);
    a.DP() = "201"_k;
    a.SavDP() = "201"_k;
    a.Priznak() = "1"_k;
    a.WriteDifferenceRecord();
    rozdil_after = a.Rozdil();
  });
  ASSERT_EQ(out.differences.size(), 1u);
  TestRow expected{{"Doklad", "000042"},  {"ZavStrSkl", "50111"}, {"ZavStrHosp", "50100"},
                   {"CenaJed", "9.5"},    {"MnozMat", "4"},       {"Priznak", "1"},
                   {"Rozdil", "2"},       {"DP", "201"},          {"C_Prod", "10"},
                   {"SuAuVyn", "648100"}, {"SuAuNakl", "548100"}, {"Vykon", "0100"},
                   {"SpecVyk", "01"}};
  EXPECT_EQ(out.differences[0], expected);
  EXPECT_EQ(rozdil_after, Real(2));
}

// Two calls with the same Priznak on an own-production type: each record carries the
// inverted value, since the caller sets Priznak before each call.
TEST(StockpostDifferenceRecord, OwnProductionInvertsEachCall) {
  Outcome out = Drive(WithOwnProduction(), "401", [&](StockPostTestAccess& a) {
    SetValues(a);
    a.DP() = "401"_k;
    a.SavDP() = "401"_k;
    a.Priznak() = "1"_k;
    a.WriteDifferenceRecord();
    a.Priznak() = "1"_k;
    a.WriteDifferenceRecord();
  });
  ASSERT_EQ(out.differences.size(), 2u);
  EXPECT_EQ(out.differences[0]["Priznak"], "0");
  EXPECT_EQ(out.differences[1]["Priznak"], "0");
}

// Without a quantity there is no unit price: 0, not what the previous record held.
TEST(StockpostDifferenceRecord, ZeroQuantityWritesZeroUnitPrice) {
  Outcome out = Drive(WithOwnProduction(), "201", [&](StockPostTestAccess& a) {
    SetValues(a);
    a.DP() = "201"_k;
    a.SavDP() = "201"_k;
    a.Priznak() = "1"_k;
    a.WriteDifferenceRecord();
    a.MnozMatA() = Real(0);
    a.WriteDifferenceRecord();
  });
  ASSERT_EQ(out.run.exit_code, kExitOk);
  ASSERT_EQ(out.differences.size(), 2u);
  EXPECT_EQ(out.differences[0]["CenaJed"], "9.5");
  EXPECT_EQ(out.differences[1]["CenaJed"], "0");
  EXPECT_EQ(out.differences[1]["MnozMat"], "0");
}

}  // namespace
}  // namespace fand

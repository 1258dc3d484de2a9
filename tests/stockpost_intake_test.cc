// stockpost intake: the skip rule, the stop messages of the checks in their order,
// and the technology item of side A.

#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "tests/stockpost_testing.h"

namespace fand {
namespace {

// Posts a small installation with one or two things altered and checks what the intake makes of
// the movement: passed over without lines, stopped with a message, or posted. The tests are
// table-driven: a case alters a fresh Installation, Post runs it, and the Outcome's exit code,
// error records and journal are compared. A passed-over movement and a stopped one both leave the
// journal empty, so the exit code has to tell them apart. Stop cases with two faults at once pin
// the order of the checks by the message that wins. The technology cases replace BS1012 and look
// at SklPol of the two lines written.
struct SkipCase {
  std::string name;
  std::function<void(Installation&)> change;
  // True expects an empty journal. False expects exactly the two value lines, so a case that
  // posted more or fewer lines fails as well.
  bool skipped;
};

class SkipRule : public ::testing::TestWithParam<SkipCase> {};

TEST_P(SkipRule, PassesOverOrPosts) {
  Installation inst;
  GetParam().change(inst);
  Outcome out = Post(inst);
  // The exit code comes first because a stopped run also has an empty journal and would pass for a
  // skip. The stop message is printed on failure; the empty() test keeps errors[0] from being read
  // when no record was written.
  ASSERT_EQ(out.run.exit_code, kExitOk) << (out.errors.empty() ? "" : out.errors[0]["Hlaseni"]);
  EXPECT_EQ(out.journal.size(), GetParam().skipped ? 0u : 2u);
}

// Builds on the row as it stands, so successive calls add up and a later call wins on the same
// field.
void SetMovement(Installation& inst, const TestRow& changes) {
  inst.movements[0] = With(inst.movements[0], changes);
}
// Relies on the row of type 201 being the first of bs1206; a change to that order in Installation
// would make the KD cases alter another type.
void SetType201(Installation& inst, const TestRow& changes) {
  inst.bs1206[0] = With(inst.bs1206[0], changes);
}

INSTANTIATE_TEST_SUITE_P(
    Stockpost, SkipRule,
    ::testing::Values(
        SkipCase{"PlainIssue", [](Installation&) {}, false},
        SkipCase{"ZnakV1Kod1",
                 [](Installation& i) {
                   SetMovement(i, {{"ZnakV", "1"}});
                 },
                 false},
        SkipCase{"ZnakV1Kod0",
                 [](Installation& i) {
                   SetMovement(i, {{"ZnakV", "1"}});
                   // With ZnakV "1" the movement is passed over only for a Kod above "1": "0" and
                   // "1" post, while "2" and "A" do not.
                   i.bc06w01["Kod"] = "0";
                 },
                 false},
        SkipCase{"ZnakV1Kod2",
                 [](Installation& i) {
                   SetMovement(i, {{"ZnakV", "1"}});
                   i.bc06w01["Kod"] = "2";
                 },
                 true},
        // Byte order: a letter lies above "2".
        SkipCase{"ZnakV1KodA",
                 [](Installation& i) {
                   SetMovement(i, {{"ZnakV", "1"}});
                   i.bc06w01["Kod"] = "A";
                 },
                 true},
        SkipCase{"ZnakV0Kod2", [](Installation& i) { i.bc06w01["Kod"] = "2"; }, false},
        SkipCase{"ZnakVBlankKod2",
                 [](Installation& i) {
                   // Kod "2" alone is not enough. ZnakV must be "1" too, and a blank counts as not
                   // "1".
                   SetMovement(i, {{"ZnakV", ""}});
                   i.bc06w01["Kod"] = "2";
                 },
                 false},
        SkipCase{"Znak6",
                 [](Installation& i) {
                   SetMovement(i, {{"Znak", "6"}});
                 },
                 true},
        SkipCase{"Znak9",
                 [](Installation& i) {
                   SetMovement(i, {{"Znak", "9"}});
                 },
                 true},
        SkipCase{"TeckaZ",
                 [](Installation& i) {
                   SetMovement(i, {{"Tecka", "Z"}});
                 },
                 true},
        SkipCase{"OpeningBalance",
                 [](Installation& i) {
                   SetMovement(i, {{"DP", "001"}});
                 },
                 true},
        SkipCase{"Group97", [](Installation& i) { i.bs1201[0]["Druh_MS"] = "97"; }, true},
        SkipCase{"Group99", [](Installation& i) { i.bs1201[0]["Druh_MS"] = "99"; }, true},
        SkipCase{"StoreTypeN", [](Installation& i) { i.bs1203[0]["TypSklad"] = "N"; }, true},
        SkipCase{"KdZ",
                 [](Installation& i) {
                   SetType201(i, {{"KD", "Z"}});
                 },
                 true},
        SkipCase{"KdJ",
                 [](Installation& i) {
                   SetType201(i, {{"KD", "J"}});
                 },
                 true},
        SkipCase{"KdA",
                 [](Installation& i) {
                   SetType201(i, {{"KD", "A"}});
                 },
                 true},
        SkipCase{"KdB",
                 [](Installation& i) {
                   // Guards against a rule that passes over on every filled KD: "Z", "J" and "A"
                   // skip, "B" posts.
                   SetType201(i, {{"KD", "B"}});
                 },
                 false},
        // A passed-over movement is not checked: it may lack its rule and its price.
        SkipCase{"SkippedWithoutRuleOrPrice",
                 [](Installation& i) {
                   SetMovement(i, {{"Znak", "9"}});
                   i.bs1202p.clear();
                   i.bc03n05.clear();
                 },
                 true}),
    [](const auto& param_info) { return param_info.param.name; });

struct StopCase {
  std::string name;
  std::function<void(Installation&)> change;
  std::string message;  // empty: the run ends normally
};

class Stops : public ::testing::TestWithParam<StopCase> {};

TEST_P(Stops, WithTheFirstFailedCheck) {
  Installation inst;
  GetParam().change(inst);
  Outcome out = Post(inst);
  // Here only the normal end and the absence of an error record are checked. The number of journal
  // lines is left open, so a case with an empty message shows that no check stopped the run, not
  // what was posted.
  if (GetParam().message.empty()) {
    EXPECT_EQ(out.run.exit_code, kExitOk);
    EXPECT_TRUE(out.errors.empty());
    return;
  }
  EXPECT_EQ(out.run.exit_code, kExitErrorStop);
  // Must hold before the record is read: errors[0] does not exist if the run stopped without
  // writing one.
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0]["Hlaseni"], GetParam().message);
  // The record names the movement that failed. 17 is the poradi of Installation's own movement, so
  // a case must not change that field.
  EXPECT_EQ(out.errors[0]["Poradi"], "17");
  // These checks all come before the first line of the movement is written. The price check of
  // item B comes later: movement 13 of the mixed run stops there and keeps three lines.
  EXPECT_TRUE(out.journal.empty());
}

// Takes out the first rule, which has to be the one for type 201. The list must not be empty,
// since erasing begin() of an empty vector is undefined.
void RemoveRule201(Installation& i) { i.bs1202p.erase(i.bs1202p.begin()); }
// BS1261 is keyed on the first six characters of the item, so "100200" covers item
// 100200300400500. The assignment replaces the whole list, leaving this kind as the only entry.
void ItemKind(Installation& i, const std::string& im) {
  i.bs1261 = {{{"SklPol", "100200"}, {"IM", im}, {"MJ1", "01"}}};
}
// A transfer of the item from store 10100 into store `b`.
void Transfer(Installation& i, const std::string& b) {
  // Side B gets the same 10 units at 10.00 as side A, so no price difference comes into play and
  // store `b` is what the case turns on.
  SetMovement(i, {{"DP", "301"}, {"ZavStrB", b}, {"CenaJedB", "10"}, {"MnozMatB", "10"}});
}

INSTANTIATE_TEST_SUITE_P(
    Stockpost, Stops,
    ::testing::Values(
        StopCase{"UnknownType",
                 [](Installation& i) {
                   SetMovement(i, {{"DP", "999"}});
                 },
                 "není v BS1206"},
        StopCase{"UnknownTypeOfSkippedMovement",
                 [](Installation& i) {
                   // Znak "9" would pass the movement over, yet the run stops: the type is looked
                   // up in BS1206 before the skip rule is applied.
                   SetMovement(i, {{"DP", "999"}, {"Znak", "9"}});
                 },
                 "není v BS1206"},
        StopCase{"NoRule", RemoveRule201, "neni v BS1202P"},
        StopCase{"NoRuleForPerformanceCode",
                 [](Installation& i) {
                   // The rule for 201 is still there, but the performance code is part of the
                   // search. The usual search is "201 01 0100"; with 0999 it finds no rule that
                   // covers the code.
                   SetMovement(i, {{"VykonB", "0999"}});
                 },
                 "neni v BS1202P"},
        StopCase{"NoRuleBeforeNoStore",
                 [](Installation& i) {
                   // Two faults at once: the message about BS1202P shows that the rule is checked
                   // before store A.
                   RemoveRule201(i);
                   SetMovement(i, {{"ZavStrA", "10999"}});
                 },
                 "neni v BS1202P"},
        StopCase{"NoStoreA",
                 [](Installation& i) {
                   SetMovement(i, {{"ZavStrA", "10999"}});
                 },
                 "Sklad 10999 neni v BS1203"},
        StopCase{"NoStoreB", [](Installation& i) { Transfer(i, "10888"); },
                 "Sklad 10888 neni v BS1203"},
        StopCase{"NoStoreABeforeNoStoreB",
                 [](Installation& i) {
                   // Transfer comes first and the second call only overrides ZavStrA, so both
                   // stores are unknown and the message must name 10999, not 10888.
                   Transfer(i, "10888");
                   SetMovement(i, {{"ZavStrA", "10999"}});
                 },
                 "Sklad 10999 neni v BS1203"},
        // Store B is checked whatever the item.
        StopCase{"NoStoreBOfServiceItem",
                 [](Installation& i) {
                   Transfer(i, "10888");
                   ItemKind(i, "S");
                 },
                 "Sklad 10888 neni v BS1203"},
        StopCase{"NoStoreBOfBlankItem",
                 [](Installation& i) {
                   Transfer(i, "10888");
                   SetMovement(i, {{"SklPolA", "               "}});
                 },
                 "Sklad 10888 neni v BS1203"},
        StopCase{"NoGroup",
                 [](Installation& i) {
                   i.bs1201.clear();
                   // The price list is emptied as well, so that the message proves the group check
                   // comes before the price check.
                   i.bc03n05.clear();
                 },
                 "neni v BS1201"},
        StopCase{"NoPrice", [](Installation& i) { i.bc03n05.clear(); }, "polozka neni v ceniku"},
        StopCase{"PriceOfOtherStore", [](Installation& i) { i.bc03n05[0]["ZavStr"] = "10200"; },
                 "polozka neni v ceniku"},
        StopCase{"NoPriceBeforeZeroCounterAccount",
                 [](Installation& i) {
                   i.bc03n05.clear();
                   i.bs1202p[0]["SuAuSvz"] = "000000";
                 },
                 "polozka neni v ceniku"},
        StopCase{"ZeroCounterAccount", [](Installation& i) { i.bs1202p[0]["SuAuSvz"] = "000000"; },
                 "Nulovy ucet v bs1202"},
        // Items not posted by value skip the rule, store A, group and price checks.
        StopCase{"InventoryItemUnchecked",
                 [](Installation& i) {
                   // Breaks everything that the value checks look at. If any one of them still ran
                   // for kind "I", the run would stop instead of ending normally.
                   ItemKind(i, "I");
                   RemoveRule201(i);
                   i.bs1201.clear();
                   i.bc03n05.clear();
                   SetMovement(i, {{"ZavStrA", "10999"}});
                 },
                 ""},
        StopCase{"ServiceItemUnchecked",
                 [](Installation& i) {
                   ItemKind(i, "S");
                   RemoveRule201(i);
                   i.bc03n05.clear();
                 },
                 ""},
        StopCase{"ZeroItemUnchecked",
                 [](Installation& i) {
                   SetMovement(i, {{"SklPolA", "000000000000000"}, {"ZavStrA", "10999"}});
                   RemoveRule201(i);
                 },
                 ""},
        StopCase{"BlankItemUnchecked",
                 [](Installation& i) {
                   SetMovement(i, {{"SklPolA", ""}});
                   RemoveRule201(i);
                 },
                 ""},
        // An item found in BS1261 with another kind is posted and checked.
        StopCase{"MaterialItemChecked",
                 [](Installation& i) {
                   ItemKind(i, "M");
                   i.bc03n05.clear();
                 },
                 "polozka neni v ceniku"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(StockpostStop, KeepsTheLinesOfEarlierMovements) {
  Installation inst;
  // The added movement has its own poradi, 23, so the error record can be told from one for the
  // first movement, and its type 999 stops the run.
  inst.movements.push_back(With(Installation::Issue(), {{"poradi", "23"}, {"DP", "999"}}));
  Outcome out = Post(inst);
  EXPECT_EQ(out.run.exit_code, kExitErrorStop);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0]["Poradi"], "23");
  // The two lines of the first movement stay: a stop does not roll back what earlier movements
  // wrote.
  EXPECT_EQ(out.journal.size(), 2u);
}

struct TechCase {
  std::string name;
  // The search takes the first range whose TechDo is not below the item, then compares TechOd. In
  // InSecondRange, 100099999999999 is below the item, so the second range is taken, and its start
  // 100200000000000 holds the item. In BetweenRanges the search lands on 300000000000000 to
  // 399999999999999, whose start is too high, and the item becomes zeros.
  TestRows ranges;
  std::string zakazka;
  bool item_kept;  // SklPol of the value lines is SklPolA, else fifteen zeros
};

class TechnologyItem : public ::testing::TestWithParam<TechCase> {};

// OblZaj `obl` matters only without an order: a range with "0" keeps the item, one with "1" does
// not.
TestRow Range(const std::string& from, const std::string& to, const std::string& obl) {
  return {{"TechOd", from}, {"TechDo", to}, {"OblZaj", obl}};
}

TEST_P(TechnologyItem, DecidesTheItemOfTheLines) {
  Installation inst;
  // Replaces the whole list, so that no other range can decide the case.
  inst.bs1012 = GetParam().ranges;
  SetMovement(inst, {{"Zakazka", GetParam().zakazka}});
  Outcome out = Post(inst);
  ASSERT_EQ(out.run.exit_code, kExitOk);
  ASSERT_EQ(out.journal.size(), 2u);
  std::string expected = GetParam().item_kept ? Installation::kItem : "000000000000000";
  EXPECT_EQ(out.journal[0]["SklPol"], expected);
  EXPECT_EQ(out.journal[1]["SklPol"], expected);
}

// Ten zeros count as no order. With an order such as Z000000001 the item is kept even when no
// range holds it.
const std::string kNoOrder = "0000000000";
// Item 100200300400500 against ranges keyed on their upper end.
INSTANTIATE_TEST_SUITE_P(
    Stockpost, TechnologyItem,
    ::testing::Values(
        TechCase{"InRange", {Range("100200300400000", "100200300400999", "0")}, kNoOrder, true},
        TechCase{"InRangeOfOtherArea",
                 {Range("100200300400000", "100200300400999", "1")},
                 kNoOrder,
                 false},
        TechCase{"InRangeOfOtherAreaWithOrder",
                 {Range("100200300400000", "100200300400999", "1")},
                 "Z000000001",
                 true},
        TechCase{
            "UpperEndItself", {Range("100200300400000", "100200300400500", "0")}, kNoOrder, true},
        TechCase{"InSecondRange",
                 {Range("100000000000000", "100099999999999", "0"),
                  Range("100200000000000", "100299999999999", "0"),
                  Range("900000000000000", "999999999999999", "0")},
                 kNoOrder,
                 true},
        // The search stands on the next range up, which does not hold the item.
        TechCase{"BetweenRanges",
                 {Range("100000000000000", "100099999999999", "0"),
                  Range("300000000000000", "399999999999999", "0")},
                 kNoOrder,
                 false},
        TechCase{
            "AboveEveryRange", {Range("000000000000000", "099999999999999", "0")}, kNoOrder, false},
        TechCase{"AboveEveryRangeWithOrder",
                 {Range("000000000000000", "099999999999999", "0")},
                 "Z000000001",
                 true},
        TechCase{"NoRanges", {}, kNoOrder, false},
        TechCase{"NoRangesWithOrder", {}, "Z000000001", true}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace fand

// The last stage of a movement, run whether or not the value postings applied:
// the natural-unit line of side A, the item of side B, for a transfer into a store of
// the own node the receiving side's rule and its two lines on store B's material
// account, the transfer between own-production stores, and the natural-unit line of
// side B.
//
// From the item of side B on, ItemPosted and InBS1261 describe SklPolB. The receiving
// side replaces ZavStrB by store B's economic cost centre and DP by the transfer's
// PřevDP for the rest of the movement, and leaves its rule as the current BS1202P
// record, from which side B's natural units are taken.

#include <utility>

#include "stockpost/stockpost.h"

namespace fand {

namespace {
constexpr std::string_view kNoItem = "000000000000000";
}  // namespace

void StockPost::PostNaturalUnitsAndReceivingSide() {
  FileHandle t = file_.BS1206;

  // Natural units of side A, from the movement's rule. An item with a number whose
  // rule the intake did not find gets none: BS1202P still holds an earlier rule.
  Priz1211 = Str(file_.BS1202P, BS1202P_.Priz1211);
  SuAuNatur = Str(file_.BS1202P, BS1202P_.SuAuNatur);
  if (!(SuAuNatur == "000000"_k) && !IsBlankOrZero(SklPolA) && RuleFoundA) PostNaturalUnitsA();

  // Item of side B; a blank or zero item counts as posted.
  if (Search(file_.BS1261, {Copy(SklPolB, 1, 6)}) && !IsBlankOrZero(SklPolB)) {
    dml_.ReadRecord(file_.BS1261);
    WholeText im = Str(file_.BS1261, BS1261_.IM);
    ItemPosted = !(im == "I"_k || im == "S"_k);
    InBS1261 = true;
  } else {
    ItemPosted = true;
    InBS1261 = false;
  }

  const bool transfer =
      AutPrev == "S"_k || AutPrev == "P"_k || AutPrev == "A"_k || AutPrev == "J"_k;

  // The receiving side's rule, for any item of side B.
  if (transfer && IsOwnNode()) {
    if (!Search(file_.BC03N05, {ZavStrB, SklPolB})) ReportError("PolozkaB neni v ceniku"_k);
    const WholeText prev_dp = Str(t, BS1206_.PrevDP);
    if (Search(file_.BS1202P, {prev_dp, MSB, VykonB})) {
      dml_.ReadRecord(file_.BS1202P);
    } else {
      ReportError("#### neni BS1202PB"_k);
    }
  }

  // The receiving side's lines, for an item of side B posted by value: its value onto
  // store B's material account against the receiving rule's counter account.
  if (transfer && IsOwnNode() && ItemPosted) {
    if (Search(file_.BS1203, {ZavStrB})) {
      dml_.ReadRecord(file_.BS1203);
    } else {
      ReportError(Concat("Sklad "_k, ZavStrB, " neni v BS1203"_k));
    }
    ZavStrB = Str(file_.BS1203, BS1203_.ZavStrHosp);
    DP = Str(t, BS1206_.PrevDP);
    SaveAnalytics();

    if (Search(file_.BS1201, {MSB})) {
      dml_.ReadRecord(file_.BS1201);
    } else {
      ReportError("neni v BS1201"_k);
    }
    SuAuMat = Str(file_.BS1201, BS1201_.SuAuRid);
    if (SuAuMat == "000000"_k) ReportError("Nulovy ucet u DP40 BS1201"_k);

    // A line against an ordinary account has no performance code, plot, machine or
    // order. Stroj takes four zeros, as on the value lines.
    auto clear_analytics = [this] {
      Vykon = "0000"_k;
      SpecVyk = "00"_k;
      Stroj = "0000"_k;
      Pozemek = "00000"_k;
      Zakazka = "00000"_k;
    };

    ZavStr = ZavStrB;
    Text<1> kind = AccountKind(SuAuMat);
    if (kind == "1"_k || kind == "2"_k) {
      Vykon = RecVykon;
      SpecVyk = RecSpecVyk;
    } else {
      clear_analytics();
    }

    // The value as side B prices it: an order at side A's quantity, a "J" transfer at
    // side B's, otherwise the movement's value.
    KcsDal = Real(0);
    KcsMD = CenaU;
    if (Str(t, BS1206_.OBJ) == "J"_k) {
      KcsMD = CenaJedB * MnozMatA;
    } else if (AutPrev == "J"_k) {
      KcsMD = CenaJedB * MnozMatB;
    }

    MnozMat = MnozMatB;
    SuAuRid = SuAuMat;
    SuAuSvz = Str(file_.BS1202P, BS1202P_.SuAuSvz);
    if (SuAuSvz == "000000"_k) ReportError("Nulovy ucet u SuAuSvz BS1202"_k);

    // Technology item of side B: only an exact key match on BS1012 counts here, and
    // neither OblZaj nor the order plays a part.
    if (Search(file_.BS1012, {SklPolB})) {
      dml_.ReadRecord(file_.BS1012);
      TechOd = Str(file_.BS1012, BS1012_.TechOd);
      TechDo = Str(file_.BS1012, BS1012_.TechDo);
      SklPol = (TechOd <= SklPolB && SklPolB <= TechDo) ? std::string_view(SklPolB) : kNoItem;
    } else {
      SklPol = kNoItem;
    }

    Spec09 = false;
    WriteJournalLine();

    ZavStr = ZavStrB;
    kind = AccountKind(SuAuSvz);
    if (kind == "1"_k || kind == "2"_k) {
      Vykon = RecVykon;
      SpecVyk = RecSpecVyk;
      RestoreAnalytics();
    } else {
      clear_analytics();
    }
    SuAuRid = SuAuSvz;
    SuAuSvz = SuAuMat;
    std::swap(KcsMD, KcsDal);
    Spec09 = true;
    WriteJournalLine();

    RestoreAnalytics();
    MnozMat = Real(0);
  }

  // Own production between two cost centres. Such a movement type is no transfer, so
  // ZavStrB and DP are still the movement's own here.
  if (Flag(t, BS1206_.VlVyr) && !(ZavStrA == ZavStrB) && (AutPrev == "1"_k || AutPrev == "3"_k)) {
    PostStoreTransfer();
  }

  // Natural units of side B, from the receiving side's rule; own node asked once more,
  // now of the cost centre that the receiving side may have put into ZavStrB.
  if (transfer && IsOwnNode()) {
    SuAuNatur = Str(file_.BS1202P, BS1202P_.SuAuNatur);
    Priz1211 = Str(file_.BS1202P, BS1202P_.Priz1211);
    if (!(SuAuNatur == "000000"_k)) PostNaturalUnitsB();
  }
}

}  // namespace fand

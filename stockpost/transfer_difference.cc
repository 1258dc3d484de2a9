// The price difference of a transfer between two stores: a line on the supplying
// store and its counter line on the receiving one, each with its BC06W06 record, by
// the price-difference rules of both sides. Then the difference of own production,
// whether or not the transfer lines ran.
//
// After transfer lines C_Prod holds side B's unit price for the rest of the movement,
// and BS1204P stands on the side-B rule. DP is the movement's own type again at the end.

#include <utility>

#include "stockpost/stockpost.h"

namespace fand {

void StockPost::PostTransferDifference() {
  FileHandle t = file_.BS1206;
  if (!(Rozdil == Real(0)) && Str(t, BS1206_.AutPrev) == "S"_k &&
      Str(file_.BS1202P, BS1202P_.DanSP) == "0"_k) {
    PostTransferLines();
  }

  // Own production with a re-posting code (a digit 1 to 9 or a letter, not a blank).
  if (!(Rozdil == Real(0)) && Flag(t, BS1206_.VlVyr) && AutPrev > "0"_k) {
    PostOwnProductionDifference();
  }
}

void StockPost::PostTransferLines() {
  FileHandle t = file_.BS1206;
  FileHandle r = file_.BS1204P;
  auto check = [this](std::string_view account) {
    if (account == "000000"_k) ReportError("Nulovy ucet BS1204"_k);
  };
  // "XXXXX" as a cost centre stands for another one.
  auto or_else = [](std::string_view centre, std::string_view instead) {
    return centre == "XXXXX"_k ? instead : centre;
  };

  SklPol = "000000000000000"_k;

  // Side-A rule: own production takes the rule of the type it is re-posted to.
  const WholeText rule_dp = Flag(t, BS1206_.VlVyr) ? Str(t, BS1206_.PrevDP) : WholeText(DP);
  if (Search(r, {rule_dp, MS, SkladA})) {
    dml_.ReadRecord(r);
  } else {
    ReportError("#### neni BS1204"_k);
  }
  SuAuVynDif = Str(r, BS1204P_.SuAuVyn);
  check(SuAuVynDif);
  SuAuNaklDif = Str(r, BS1204P_.SuAuNakl);
  check(SuAuNaklDif);
  VykonDif = VykonB == "0000"_k ? Str(r, BS1204P_.VykDodav) : WholeText(VykonB);
  ZavStrHospDif = or_else(Str(r, BS1204P_.ZavStrHosp), ZavStrA);
  SpecVykDif = Str(r, BS1204P_.SpecVykDodav);

  // Side-B rule: from here on BS1204P is this one.
  if (Search(r, {rule_dp, MSB, ZavStrB})) {
    dml_.ReadRecord(r);
  } else {
    ReportError("#### neni BS1204PB"_k);
  }

  const bool gain = Rozdil > Real(0);
  // The receiving side's codes come from the side-B rule, on store B's cost centre.
  auto receiving_codes = [&] {
    Vykon = Str(r, BS1204P_.VykOdber);
    SpecVyk = Str(r, BS1204P_.SpecVykOdb);
    ZavStr = or_else(ZavStrHospB, ZavStrB);
  };
  auto supplying_codes = [&] {
    Vykon = VykonDif;
    SpecVyk = SpecVykDif;
    ZavStr = ZavStrHospDif;
  };

  if (gain) {
    SuAuRid = CompleteAccount(SuAuVynDif, ZavStrHospB);
    SuAuSvz = CompleteAccount(Str(r, BS1204P_.SuAuNakl), ZavStrHospDif);
    check(SuAuSvz);
    KcsDal = Rozdil;
    KcsMD = Real(0);
    supplying_codes();
  } else {
    SuAuRid = CompleteAccount(Str(r, BS1204P_.SuAuVyn), ZavStrHospDif);
    check(SuAuRid);
    SuAuSvz = CompleteAccount(SuAuNaklDif, ZavStrHospB);
    std::swap(SuAuRid, SuAuSvz);
    KcsDal = -Rozdil;
    KcsMD = Real(0);
    receiving_codes();
  }
  WriteJournalLine();
  C_Prod = CenaJedB;
  Priznak = gain ? "1"_k : "0"_k;
  WriteDifferenceRecord();

  // Counter line, booked under the movement type of the transfer's other side.
  std::swap(SuAuRid, SuAuSvz);
  std::swap(KcsMD, KcsDal);
  if (gain) {
    receiving_codes();
  } else {
    supplying_codes();
  }
  DP = Str(t, BS1206_.PrevDP);
  WriteJournalLine();
  Priznak = gain ? "0"_k : "1"_k;
  WriteDifferenceRecord();
  DP = SavDP;
}

}  // namespace fand

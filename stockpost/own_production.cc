// PostOwnProductionDifference: the price difference of own production posted once more
// between the supplying and the consuming side, by the price-difference rule of the
// movement type it is re-posted to (its own type for re-posting code "3"). Each of the
// two lines is followed by its BC06W06 record.
//
// Afterwards Pozemek, Stroj and Zakazka are the movement's again, SklPol is fifteen
// zeros, the other line variables hold the consumer line, and Priznak is "0" (the
// difference writer inverts each value for own production). SavPozemek, SavStroj,
// SavZakazka and SuAuMat are used as scratch; the value posting sets them afresh.

#include "stockpost/stockpost.h"

namespace fand {

void StockPost::PostOwnProductionDifference() {
  FileHandle r = file_.BS1204P;
  const bool own_type = AutPrev == "3"_k;

  SaveAnalytics();
  auto clear_analytics = [this] {
    Pozemek = "00000"_k;
    Stroj = "000000"_k;
    Zakazka = "00000"_k;
  };
  SklPol = "000000000000000"_k;

  const WholeText rule_dp = own_type ? WholeText(DP) : Str(file_.BS1206, BS1206_.PrevDP);
  if (Search(r, {rule_dp, MS, SkladA})) {
    dml_.ReadRecord(r);
  } else {
    ReportError("#### neni BS1204P"_k);
  }
  const WholeText rule_centre = Str(r, BS1204P_.ZavStrHosp);

  ZavStr = ZavStrB;

  // The cost account takes the consumer's cost centre, and store A's where that is
  // itself a placeholder.
  auto cost_account = [&] {
    const WholeText centre = own_type ? WholeText(ZavStrB) : rule_centre;
    return CompleteAccount(CompleteAccount(Str(r, BS1204P_.SuAuNakl), centre), ZavStrA);
  };
  auto check = [this](const Text<6>& account) {
    if (account == "000000"_k) ReportError("Nulovy ucet BS1204"_k);
  };
  if (Rozdil > Real(0)) {
    SuAuRid = CompleteAccount(Str(r, BS1204P_.SuAuVyn), ZavStrB);
    check(SuAuRid);
    SuAuSvz = cost_account();
    check(SuAuSvz);
    KcsDal = Rozdil;
    KcsMD = Real(0);
  } else {
    SuAuRid = cost_account();
    check(SuAuRid);
    SuAuSvz = CompleteAccount(Str(r, BS1204P_.SuAuVyn), ZavStrB);
    check(SuAuSvz);
    KcsMD = -Rozdil;
    KcsDal = Real(0);
  }

  // Supplier line: the rule's supplier code, or the movement's own code with its
  // plot, machine and order.
  Vykon = Str(r, BS1204P_.VykDodav);
  if (Vykon == "0000"_k) {
    SpecVyk = RecSpecVyk;
    Vykon = VykonB;
    ZavStr = ZavStrB;
  } else {
    SpecVyk = Str(r, BS1204P_.SpecVykDodav);
    clear_analytics();
  }
  if (own_type) Vykon = VykonB;
  WriteJournalLine();
  Priznak = "0"_k;
  WriteDifferenceRecord();
  RestoreAnalytics();

  // Consumer line: accounts and (rounded) amounts exchanged. A consumer code of
  // "0000" becomes the movement's, but the line keeps the rule's SpecVykOdb and
  // no plot, machine or order.
  ZavStr = own_type ? WholeText(ZavStrB) : rule_centre;
  if (ZavStr == "XXXXX"_k) ZavStr = ZavStrA;
  SuAuMat = SuAuRid;
  SuAuRid = SuAuSvz;
  SuAuSvz = SuAuMat;
  Vykon = Str(r, BS1204P_.VykOdber);
  if (Vykon == "0000"_k) Vykon = VykonB;
  SpecVyk = Str(r, BS1204P_.SpecVykOdb);
  clear_analytics();
  const Real debit = KcsMD;
  KcsMD = KcsDal;
  KcsDal = debit;
  if (own_type) Vykon = VykonB;
  WriteJournalLine();
  Priznak = "1"_k;
  WriteDifferenceRecord();
  RestoreAnalytics();
}

}  // namespace fand

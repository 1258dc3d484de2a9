// The two account pairs of the posting rule for the invoiced amount FaktCast. Each
// pair is a first line (debit) and a counter line that takes the first line's amounts
// as the writer rounded them, exchanged, with the two accounts exchanged too.

#include "accrualpost/accrualpost.h"

#include <utility>

namespace fand {

namespace {

// Accounts of classes 3 and 7 carry a machine of six zeros, all others four zeros.
std::string_view StrojFor(std::string_view account) {
  std::string_view first = Copy(account, 1, 1);
  return first == "3"_k || first == "7"_k ? "000000"_k : "0000"_k;
}

}  // namespace

void AccrualPost::PostAccountPairs() {
  ZavStr = ZavStrA;
  Pozemek = "00000"_k;
  Zakazka = "00000"_k;
  SpecVyk = "00"_k;  // the "C" rule makes it "09" on counter lines
  SklPol = SklPolTech;
  MnozMat = MnozMatA;

  if (SuAuSvzP != "000000"_k) PostFirstPair();
  PostSecondPair();
}

// Material account against the rule's counter account.
void AccrualPost::PostFirstPair() {
  if (Str(file_.BS1202P, BS1202P_.DP) != DP.view()) {
    ReportError(Concat("#### BS1202 DP "_k, DP));
  }

  SuAuRid = SuAuMat;
  SuAuSvz = SuAuSvzP;
  KcsMD = FaktCast;
  KcsDal = Real(0);
  Vykon = "0000"_k;
  FaktDod = RecFaktDod;
  Stroj = StrojFor(SuAuMat);
  Spec09 = false;
  WriteAccrualLine();

  SuAuRid = SuAuSvzP;
  SuAuSvz = SuAuMat;
  std::swap(KcsMD, KcsDal);
  Vykon = "0000"_k;
  FaktDod = FaktDodNova;
  Stroj = StrojFor(SuAuSvzP);
  Spec09 = true;
  WriteAccrualLine();
}

// The rule's second pair; a line carries the rule's performance code only when its
// own account is of class 3.
void AccrualPost::PostSecondPair() {
  Rid2 = Str(file_.BS1202P, BS1202P_.SuAuRidIIUc);
  if (Rid2 == "000000"_k) return;
  Svz2 = Str(file_.BS1202P, BS1202P_.SuAuSvzIIUc);
  VykonB2 = Str(file_.BS1202P, BS1202P_.VykonB);

  if (Str(file_.BS1202P, BS1202P_.DP) != DP.view()) {
    ReportError(Concat("### chyba BS1202 DP"_k, DP));
  }

  auto vykon_for = [this](const Text<6>& own) -> std::string_view {
    return own.Char(1) == "3"_k && VykonB2 != "0000"_k ? VykonB2.view() : "0000"_k;
  };

  SuAuRid = Rid2;
  SuAuSvz = Svz2;
  KcsMD = FaktCast;
  KcsDal = Real(0);
  FaktDod = RecFaktDod;
  Stroj = "000000"_k;
  Vykon = vykon_for(Rid2);
  Spec09 = false;
  WriteAccrualLine();

  SuAuRid = Svz2;
  SuAuSvz = Rid2;
  std::swap(KcsMD, KcsDal);
  FaktDod = FaktDodNova;
  Stroj = "000000"_k;
  Vykon = vykon_for(Svz2);
  Spec09 = true;
  WriteAccrualLine();
}

}  // namespace fand

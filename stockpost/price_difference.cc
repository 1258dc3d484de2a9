// The price difference Rozdil of a movement, the value gate, and the two
// price-difference lines of an issue out of a store with their BC06W06 records.

#include <utility>

#include "stockpost/stockpost.h"

namespace fand {

namespace {

// |a - b| > 0.02 in Real arithmetic: prices within two hundredths count as equal.
bool PricesDiffer(Real a, Real b) {
  Real d = a - b;
  if (d < Real(0)) d = -d;
  return d > Real(0.02);
}

}  // namespace

Text<6> StockPost::CompleteAccount(std::string_view account, std::string_view cost_centre) {
  const Text<6> a = account;
  if (!(Copy(a, 4, 3) == "XXX"_k)) return a;
  return Concat(Copy(a, 1, 3), Copy(cost_centre, 3, 3));
}

bool StockPost::ComputePriceDifference() {
  FileHandle t = file_.BS1206;
  WholeText prij_vydej = Str(t, BS1206_.Prij_vydej);
  WholeText aut_prev = Str(t, BS1206_.AutPrev);
  Real cena_jed = Num(file_.BQ1121, BQ1121_.CenaJed);

  Rozdil = Real(0);
  if (((prij_vydej == "V"_k && aut_prev == " "_k) || Flag(t, BS1206_.VlVyr)) &&
      !(C_Prod == Real(0))) {
    // An issue that is not a transfer, or own production, priced in C_Prod.
    if (PricesDiffer(C_Prod, cena_jed)) Rozdil = C_Prod * MnozMatA - CenaU;
  } else if (aut_prev == "S"_k || aut_prev == "P"_k || aut_prev == "A"_k || aut_prev == "J"_k) {
    // A transfer, priced on side B.
    if (PricesDiffer(CenaJedB, cena_jed)) Rozdil = MnozMatB * CenaJedB - CenaU;
  }

  MnozMat = Real(0);
  return !IsBlankOrZero(SklPolA) && ItemPosted;
}

void StockPost::PostIssueDifference() {
  FileHandle t = file_.BS1206;
  if (Rozdil == Real(0) || !(Str(t, BS1206_.Prodej) == "N"_k) ||
      !(Str(t, BS1206_.Prij_vydej) == "V"_k) || !(Str(t, BS1206_.AutPrev) == " "_k) ||
      !(Str(file_.BS1202P, BS1202P_.DanSP) == "0"_k)) {
    return;
  }

  SklPol = "000000000000000"_k;
  const Text<5> pozemek = Pozemek;
  const Text<6> stroj = Stroj;
  const Text<10> zakazka = Zakazka;
  auto restore = [&] {
    Pozemek = pozemek;
    Stroj = stroj;
    Zakazka = zakazka;
  };

  // Own production takes the rule of the movement type it is re-posted to.
  FileHandle r = file_.BS1204P;
  WholeText rule_dp = Flag(t, BS1206_.VlVyr) ? Str(t, BS1206_.PrevDP) : WholeText(DP);
  if (Search(r, {rule_dp, MS, SkladA})) {
    dml_.ReadRecord(r);
  } else {
    ReportError("#### neni v BS1204P"_k);
  }

  WholeText zav_str_hosp = Str(r, BS1204P_.ZavStrHosp);
  ZavStr = zav_str_hosp == "XXXXX"_k ? std::string_view(ZavStrA) : std::string_view(zav_str_hosp);

  auto check = [this](const Text<6>& account) {
    if (account == "000000"_k) ReportError("Nulovy ucet BS1204"_k);
  };
  WholeText vyn = Str(r, BS1204P_.SuAuVyn);
  WholeText nakl = Str(r, BS1204P_.SuAuNakl);
  if (Rozdil > Real(0)) {
    SuAuRid = CompleteAccount(vyn, ZavStrB);
    check(SuAuRid);
    SuAuSvz = CompleteAccount(nakl, ZavStr);
    check(SuAuSvz);
    KcsDal = Rozdil;
    KcsMD = Real(0);
  } else {
    SuAuRid = CompleteAccount(nakl, ZavStrB);
    check(SuAuRid);
    SuAuSvz = CompleteAccount(vyn, ZavStr);
    check(SuAuSvz);
    KcsMD = -Rozdil;
    KcsDal = Real(0);
  }

  // First line: the rule's supplier code, or the movement's own when the rule has none.
  Vykon = Str(r, BS1204P_.VykDodav);
  if (Vykon == "0000"_k) {
    SpecVyk = RecSpecVyk;
    Vykon = VykonB;
  } else {
    SpecVyk = Str(r, BS1204P_.SpecVykDodav);
    Pozemek = "00000"_k;
    Stroj = "000000"_k;
    Zakazka = "00000"_k;
  }
  WriteJournalLine();
  Priznak = "1"_k;
  WriteDifferenceRecord();
  restore();

  // Second line: accounts and amounts exchanged, on the receiving cost centre. Here
  // the movement's own code decides, not the rule's.
  std::swap(SuAuRid, SuAuSvz);
  ZavStr = ZavStrB;
  std::swap(KcsMD, KcsDal);
  Vykon = Str(r, BS1204P_.VykOdber);
  SpecVyk = Str(r, BS1204P_.SpecVykOdb);
  if (!(VykonB == "0000"_k)) {
    SpecVyk = RecSpecVyk;
    Vykon = VykonB;
  } else {
    Pozemek = "00000"_k;
    Stroj = "000000"_k;
    Zakazka = "00000"_k;
  }
  WriteJournalLine();
  Priznak = "0"_k;
  WriteDifferenceRecord();
  restore();
}

}  // namespace fand

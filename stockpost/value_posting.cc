// The value posting of a movement: CenaU between the material account of its group
// and the posting rule's counter account, as a line and its counter line. The
// analytics of each line follow the kind of the account on its other side. A purchase
// with an overhead percentage posts the value without the overhead here; the
// overhead itself is distributed after this stage.

#include <utility>

#include "stockpost/stockpost.h"

namespace fand {

void StockPost::PostMovementValue() {
  FileHandle t = file_.BS1206;
  const bool receipt = Str(t, BS1206_.Prij_vydej) == "P"_k;
  const bool issue = Str(t, BS1206_.Prij_vydej) == "V"_k;
  const bool doucet_ceny = Flag(t, BS1206_.DouctCeny);
  WholeText aut_prev = Str(t, BS1206_.AutPrev);
  const bool ucto_b = Ucto == "B"_k;

  SuAuMat = Str(file_.BS1201, BS1201_.SuAuRid);
  if (SuAuMat == "000000"_k) ReportError("Nulovy ucet v bs1201"_k);
  SaveAnalytics();
  if (!(Str(file_.BS1202P, BS1202P_.DP) == DP)) {
    ReportError(Concat("### chyba BS1202 DP "_k, DP));
  }

  // A line against an ordinary account gets store A and no analytics. Stroj takes
  // four zeros here, not the six of the price-difference lines.
  auto clear_analytics = [&] {
    ZavStr = ZavStrA;
    Vykon = "0000"_k;
    SpecVyk = "00"_k;
    Stroj = "0000"_k;
    Pozemek = ucto_b ? std::string_view(ZavStrB) : "00000"_k;
    Zakazka = "00000"_k;
  };

  // First line: the material account against the counter account.
  Text<1> kind = AccountKind(SuAuMat);
  if (kind == "1"_k || kind == "2"_k) {
    ZavStr = aut_prev == "A"_k ? ZavStrA : ZavStrB;
    if (ucto_b) Pozemek = ZavStrA;
    Vykon = RecVykon;
    SpecVyk = RecSpecVyk;
  } else {
    clear_analytics();
  }
  if (Flag(t, BS1206_.VlVyr) && AutPrev == "1"_k) ZavStr = ZavStrB;

  KcsMD = Real(0);
  KcsDal = Real(0);
  if (receipt || doucet_ceny) {
    KcsMD = CenaU;
  } else {
    KcsDal = CenaU;
  }

  // Overhead of a purchase: the movement type's percentage wins over the store's
  // (BS1203 is store B after a transfer check, else store A). A credit line has no
  // debit to reduce, so CenaBezNP stays 0 for it.
  ProcNP = Real(0);
  CenaBezNP = Real(0);
  WholeText nakup = Str(t, BS1206_.Nakup);
  Real type_pct = Num(t, BS1206_.ProcRozvrNP);
  Real store_pct = Num(file_.BS1203, BS1203_.ProcRozvrNP);
  if ((nakup == "1"_k || nakup == "2"_k) && (store_pct > Real(0) || type_pct > Real(0))) {
    ProcNP = type_pct > Real(0) ? type_pct : store_pct;
    KcsMD = RoundHundredthsWhole(KcsMD / ((ProcNP + Real(100)) / Real(100)));
    CenaBezNP = KcsMD;
  }

  MnozMat = MnozMatA;
  SuAuRid = SuAuMat;
  SuAuSvz = SuAuSvzP;
  SklPol = SklPolTech;
  Spec09 = issue;
  WriteJournalLine();

  // Second line: the counter account against the material account.
  kind = AccountKind(SuAuSvzP);
  if (kind == "1"_k || kind == "2"_k) {
    ZavStr = aut_prev == "A"_k ? ZavStrA : ZavStrB;
    Vykon = RecVykon;
    SpecVyk = RecSpecVyk;
    Pozemek = ucto_b ? std::string_view(ZavStrA) : std::string_view(SavPozemek);
    Zakazka = SavZakazka;
    Stroj = SavStroj;
  } else {
    clear_analytics();
  }
  // A transfer or manual transfer books the counter line on store B's cost centre.
  if (aut_prev == "S"_k || Flag(t, BS1206_.RucPrev)) {
    if (Search(file_.BS1203, {ZavStrB})) {
      dml_.ReadRecord(file_.BS1203);
    } else {
      ReportError(Concat("Sklad "_k, ZavStrB, " neni v BS1203"_k));
    }
    ZavStr = Str(file_.BS1203, BS1203_.ZavStrHosp);
  }

  std::swap(KcsMD, KcsDal);
  SuAuSvz = SuAuMat;
  SuAuRid = SuAuSvzP;
  Spec09 = receipt || doucet_ceny;
  WriteJournalLine();

  RestoreAnalytics();
  MnozMat = Real(0);
}

}  // namespace fand

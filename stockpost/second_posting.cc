// PostSecondPosting: the second posting of a movement by its posting rule, on the
// rule's second account SuAuRidIIUc against SuAuSvzIIUc, as a line and its counter
// line. The rule's tax code DanSP says what amount the posting carries and on which
// cost centre it lands. A rule whose second account is "000000" has none.
//
// Afterwards (when there was a posting) Pozemek, Stroj and Zakazka are the
// movement's, MnozMat is 0, the other line variables hold the counter line, SuAuMat
// the second account and VykonBII the rule's performance code.

#include <utility>

#include "stockpost/stockpost.h"

namespace fand {

void StockPost::PostSecondPosting() {
  FileHandle p = file_.BS1202P;
  SuAuMat = Str(p, BS1202P_.SuAuRidIIUc);
  if (SuAuMat == "000000"_k) return;

  SaveAnalytics();
  if (!(Str(p, BS1202P_.DP) == DP)) ReportError(Concat("### chyba BS1202 DP "_k, DP));
  VykonBII = Str(p, BS1202P_.VykonB);

  WholeText aut_prev = Str(file_.BS1206, BS1206_.AutPrev);
  const bool transfer_group =
      aut_prev == "S"_k || aut_prev == "P"_k || aut_prev == "A"_k || aut_prev == "J"_k;
  const WholeText dan_sp = Str(p, BS1202P_.DanSP);
  const Text<6> counter = Str(p, BS1202P_.SuAuSvzIIUc);

  // A profit-and-loss account carries the receiving cost centre and the rule's
  // performance code, or the movement's code with its plot, machine and order; any
  // other account carries store A and no analytics. `restore` puts the movement's
  // plot, machine and order back where they were cleared before.
  auto fill = [&](std::string_view account, bool restore) {
    Text<1> kind = AccountKind(account);
    if (kind == "1"_k || kind == "2"_k) {
      ZavStr = ZavStrB;
      if (!(VykonBII == "0000"_k)) {
        Vykon = VykonBII;
        SpecVyk = "00"_k;
        Pozemek = "00000"_k;
        Stroj = "000000"_k;
        Zakazka = "00000"_k;
      } else {
        Vykon = RecVykon;
        SpecVyk = RecSpecVyk;
        if (restore) RestoreAnalytics();
      }
    } else {
      ZavStr = ZavStrA;
      Vykon = "0000"_k;
      SpecVyk = "00"_k;
      Pozemek = "00000"_k;
      Stroj = "000000"_k;
      Zakazka = "00000"_k;
    }
    if (aut_prev == "A"_k) ZavStr = ZavStrA;
  };
  // The cost centre that the tax code sets on both lines; others keep the filled one.
  auto tax_centre = [&] {
    if (dan_sp == "8"_k || dan_sp == "6"_k) {
      ZavStr = transfer_group ? ZavStrHospB : ZavStrB;
    } else if (dan_sp == "5"_k || dan_sp == "7"_k) {
      ZavStr = ZavStrA;
    }
  };

  // First line: the second account, debited.
  fill(SuAuMat, false);
  MnozMat = MnozMatA;
  SuAuRid = SuAuMat;
  SuAuSvz = counter;
  if (SuAuSvz == "000000"_k) {
    ReportError("Nulovy ucet u druheho uctovani - ucet SuAuSvzIIUc v BS1202"_k);
  }
  SklPol = SklPolTech;
  KcsMD = SecondPostingAmount(dan_sp, transfer_group);
  tax_centre();
  KcsDal = Real(0);
  WriteJournalLine();

  // Counter line: accounts and (rounded) amounts exchanged.
  fill(counter, true);
  tax_centre();
  SuAuRid = counter;
  SuAuSvz = SuAuMat;
  std::swap(KcsMD, KcsDal);
  WriteJournalLine();

  RestoreAnalytics();
  MnozMat = Real(0);
}

Real StockPost::SecondPostingAmount(std::string_view dan_sp, bool transfer_group) {
  if (dan_sp == "9"_k) return C_Prod;
  if (dan_sp == "8"_k) {
    if (!(C_Prod == Real(0))) return C_Prod * MnozMatA;
    // Side B's unit price where it differs from the movement's; without a quantity
    // there is no unit price to compare, and the value stands.
    if (!(MnozMatA == Real(0)) && !(CenaU / MnozMatA == CenaJedB) && CenaJedB > Real(0)) {
      return CenaJedB * MnozMatA;
    }
    return CenaU;
  }
  if (dan_sp == "5"_k || dan_sp == "6"_k) {
    return (transfer_group ? CenaJedB : C_Prod) * MnozMatA - CenaU;
  }
  if (dan_sp == "7"_k) return (CenaJedB > Real(0) ? CenaJedB : C_Prod) * MnozMatA;
  return CenaU;
}

}  // namespace fand

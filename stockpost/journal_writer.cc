// WriteJournalLine: checks one journal line, rounds its two amounts to hundredths in
// place, drops it when both are zero, and otherwise appends it to BC00S06W.
//
// The line variables stay as the caller set them (only the amounts are rounded and
// SpecVyk may take the "C" rule's code), so a caller changes a few and writes again.
// The record buffer is never cleared: every append sets the same twenty fields.

#include "stockpost/stockpost.h"

namespace fand {

void StockPost::WriteJournalLine() {
  // The checks come before the amounts are looked at: a wrong line stops the run even
  // when it would be dropped.
  if (ZavStr == "00000"_k) ReportError("ZavStr je 00000"_k);

  if (Search(file_.BS1006, {SuAuRid})) {
    dml_.ReadRecord(file_.BS1006);
    Text<2> charsuau = Str(file_.BS1006, BS1006_.CHARSUAU);
    std::string_view c = charsuau.Char(1);
    std::string_view first = SuAuRid.Char(1);
    bool profit_and_loss = c == "2"_k || c == "3"_k || first == "5"_k || first == "6"_k;
    if (profit_and_loss && (KVyk == "0"_k || KVyk == "3"_k) && Vykon == "0000"_k) {
      ReportError(
          Concat("Ucet "_k, SuAuRid, " je vysledkovy ucet musi byt u nich vyplnen vykon"_k));
    }
  } else if (!Flag(file_.BS1206, BS1206_.PocStav)) {
    // Opening balances may carry accounts that the code list no longer holds.
    ReportError(Concat("Ucet "_k, SuAuRid, " neexistuje v ciselniku BS1006"_k));
  }

  KcsDal = RoundHundredthsFraction(KcsDal);
  KcsMD = RoundHundredthsFraction(KcsMD);
  if (KcsDal == Real(0) && KcsMD == Real(0)) return;

  if (Ucto == "C"_k) SpecVyk = Spec09 ? "09"_k : "00"_k;

  FileHandle w = file_.BC00S06W;
  dml_.SetString(w, BC00S06W_.ZavStr, ZavStr);
  // Items of BS1261 on a plot of the "99" object carry the object in the plot's first
  // two characters.
  if (InBS1261 && !(Pozemek == "00000"_k) && Objekt99) {
    dml_.SetString(w, BC00S06W_.Pozemek, Concat("99"_k, Copy(Pozemek, 3, 3)));
  } else {
    dml_.SetString(w, BC00S06W_.Pozemek, Pozemek);
  }
  dml_.SetString(w, BC00S06W_.Vykon, Vykon);
  dml_.SetString(w, BC00S06W_.SpecVyk, SpecVyk);
  dml_.SetString(w, BC00S06W_.Stroj, Stroj);
  dml_.SetString(w, BC00S06W_.Zakazka, Zakazka);
  // Document: "2" for an item outside BS1261, "3" for one in it, then type and number.
  dml_.SetString(w, BC00S06W_.Doklad, Concat(InBS1261 ? "3"_k : "2"_k, DP, Doklad));
  Real day = Int(DatumIII);
  dml_.SetReal(w, BC00S06W_.DatSplat, day);
  dml_.SetReal(w, BC00S06W_.Datum, day);
  FileHandle q = file_.BQ1121;
  dml_.SetString(w, BC00S06W_.KodFA, Str(q, BQ1121_.KodFA));
  dml_.SetString(w, BC00S06W_.KodAlg, Str(q, BQ1121_.KodAlg));
  dml_.SetString(w, BC00S06W_.IC, Str(q, BQ1121_.ICODODO));
  dml_.SetString(w, BC00S06W_.ICD, Str(q, BQ1121_.DOPLICODODO));
  dml_.SetString(w, BC00S06W_.FaktDod, FaktDod);
  dml_.SetString(w, BC00S06W_.SklPol, SklPol);
  dml_.SetString(w, BC00S06W_.SuAuRid, SuAuRid);
  dml_.SetString(w, BC00S06W_.SuAuSvz, SuAuSvz);
  dml_.SetReal(w, BC00S06W_.MnozMat, MnozMat);
  dml_.SetReal(w, BC00S06W_.KcsDal, KcsDal);
  dml_.SetReal(w, BC00S06W_.KcsMD, KcsMD);

  dml_.SetBufferFirstByte(w, 0);
  dml_.AppendRecord(w);
  Spec09 = false;
}

}  // namespace fand

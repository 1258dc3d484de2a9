// WriteAccrualLine: checks the pending line's cost centre and account, rounds its two
// amounts to hundredths, and appends it to BC00S06V unless both amounts are zero.
//
// What the writer changes stays changed for the caller: KcsMD and KcsDal hold their
// rounded values (the counter lines of the account pairs take them), DatSplat is set,
// and the "C" rule may have replaced SpecVyk. Spec09 is false after every call,
// whether a line was appended or not.

#include "accrualpost/accrualpost.h"

namespace fand {

void AccrualPost::WriteAccrualLine() {
  if (ZavStr == "00000"_k) ReportError("ZavStr je 00000"_k);

  // Every account must be in the chart of accounts; a zero line is checked too.
  if (!Search(file_.BS1006, {SuAuRid})) {
    ReportError(Concat("Neexistuje ucet "_k, SuAuRid, " v BS1006"_k));
  }
  dml_.ReadRecord(file_.BS1006);
  WholeText charsuau = Str(file_.BS1006, BS1006_.CHARSUAU);
  std::string_view kind = Copy(charsuau, 1, 1);
  bool profit_and_loss =
      kind == "2"_k || kind == "3"_k || SuAuRid.Char(1) == "5"_k || SuAuRid.Char(1) == "6"_k;
  bool needs_vykon = KVyk.Char(1) == "0"_k || KVyk.Char(1) == "3"_k;
  if (profit_and_loss && needs_vykon && Vykon == "0000"_k) {
    ReportError(Concat("Ucet "_k, SuAuRid, " je vysledkovy ucet musi byt u nich vyplnen vykon"_k));
  }

  KcsDal = RoundHundredthsFraction(KcsDal);
  KcsMD = RoundHundredthsFraction(KcsMD);
  DatSplat = Int(DatumIII);

  if (!(KcsDal == Real(0) && KcsMD == Real(0))) {
    FileHandle f = file_.BC00S06V;
    dml_.SetString(f, BC00S06V_.ZavStr, ZavStr);
    dml_.SetString(f, BC00S06V_.Pozemek, Pozemek);
    dml_.SetString(f, BC00S06V_.Vykon, Vykon);
    if (Ucto == "C"_k) SpecVyk = Spec09 ? "09"_k : "00"_k;
    dml_.SetString(f, BC00S06V_.SpecVyk, SpecVyk);
    dml_.SetString(f, BC00S06V_.Stroj, Stroj);
    dml_.SetString(f, BC00S06V_.Zakazka, Zakazka);
    dml_.SetString(f, BC00S06V_.Doklad, Concat("2"_k, DP, Doklad));
    dml_.SetReal(f, BC00S06V_.DatSplat, DatSplat);
    dml_.SetString(f, BC00S06V_.FaktDod, FaktDod);
    dml_.SetString(f, BC00S06V_.SklPol, SklPol);
    dml_.SetString(f, BC00S06V_.SuAuRid, SuAuRid);
    dml_.SetString(f, BC00S06V_.SuAuSvz, SuAuSvz);
    dml_.SetReal(f, BC00S06V_.MnozMat, MnozMat);
    dml_.SetReal(f, BC00S06V_.KcsDal, KcsDal);
    dml_.SetReal(f, BC00S06V_.KcsMD, KcsMD);
    dml_.SetBufferFirstByte(f, 0);
    dml_.AppendRecord(f);
  }

  Spec09 = false;
}

}  // namespace fand

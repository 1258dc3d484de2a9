// WriteDifferenceRecord: one BC06W06 record per price-difference journal line, written
// right after the line (also after a dropped one) while the line variables still hold
// it. Priznak tells which line of the pair it is; own production inverts it, and the
// inverted value stays in Priznak for the caller.

#include "stockpost/stockpost.h"

namespace fand {

void StockPost::WriteDifferenceRecord() {
  FileHandle w = file_.BC06W06;
  dml_.SetString(w, BC06W06_.Doklad, Doklad);

  // The record's movement type is worked out on DP itself and put back afterwards.
  const Text<3> kept_dp = DP;
  WholeText aut_prev = Str(file_.BS1206, BS1206_.AutPrev);
  WholeText prev_dp = Str(file_.BS1206, BS1206_.PrevDP);
  if (aut_prev == "S"_k && Priznak == "0"_k) DP = prev_dp;
  if (DP == prev_dp && Priznak == "1"_k) DP = SavDP;

  // Store of the record: store B for the side re-posted under the transfer's PřevDP
  // and for the "0" line of any other pair, store A otherwise.
  if (DP == prev_dp || (Priznak == "0"_k && !(aut_prev == "S"_k))) {
    dml_.SetString(w, BC06W06_.ZavStrSkl, ZavStrB);
  } else {
    dml_.SetString(w, BC06W06_.ZavStrSkl, ZavStrA);
  }

  dml_.SetString(w, BC06W06_.ZavStrHosp, ZavStr);
  // No unit price without a quantity; 0 rather than what the buffer last held.
  dml_.SetReal(w, BC06W06_.CenaJed, MnozMatA == Real(0) ? Real(0) : CenaU / MnozMatA);
  dml_.SetReal(w, BC06W06_.MnozMat, MnozMatA);
  if (Flag(file_.BS1206, BS1206_.VlVyr)) Priznak = Priznak == "0"_k ? "1"_k : "0"_k;
  dml_.SetString(w, BC06W06_.Priznak, Priznak);
  dml_.SetReal(w, BC06W06_.Rozdil, Rozdil);
  dml_.SetString(w, BC06W06_.DP, DP);
  DP = kept_dp;

  dml_.SetReal(w, BC06W06_.C_Prod, C_Prod);
  dml_.SetString(w, BC06W06_.SuAuVyn, SuAuRid);
  dml_.SetString(w, BC06W06_.SuAuNakl, SuAuSvz);
  dml_.SetString(w, BC06W06_.Vykon, Vykon);
  dml_.SetString(w, BC06W06_.SpecVyk, SpecVyk);

  dml_.SetBufferFirstByte(w, 0);
  dml_.AppendRecord(w);
}

}  // namespace fand

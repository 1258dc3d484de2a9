// After the value posting: the two lines of a rule with tax code "9" (C_Prod against
// the value, on the store's own account), the second posting of the rule, and for a
// purchase with an overhead percentage the overhead part of the value between the
// material account and the store's overhead account, with two more lines for any
// remainder of the value that neither the first value line nor the overhead carried.
//
// BS1203 is the store that the intake and the value posting left current: store B
// after a transfer or manual transfer, else store A. The remainder lines follow their
// own condition: where the overhead lines did not run (the percentage came from a
// store other than the current one) they take the counter account, codes and item
// that the movement's earlier lines left.

#include <utility>

#include "stockpost/stockpost.h"

namespace fand {

void StockPost::PostRuleNineAndOverhead() {
  FileHandle s = file_.BS1203;
  FileHandle t = file_.BS1206;
  const WholeText material = Str(file_.BS1201, BS1201_.SuAuRid);

  if (Str(file_.BS1202P, BS1202P_.DanSP) == "9"_k) {
    ZavStr = Str(s, BS1203_.ZavStrHosp);
    Vykon = Str(s, BS1203_.VykonB);
    // "X" in the first three characters: those of the material account instead.
    SuAuMat = Str(s, BS1203_.SUAU);
    if (Copy(SuAuMat, 1, 3).find('X') != std::string_view::npos) {
      SuAuMat = Concat(Copy(material, 1, 3), Copy(SuAuMat, 4, 3));
    }
    SuAuRid = SuAuMat;
    SuAuSvz = SuAuSvzP;
    KcsMD = (ProcNP == Real(0) ? C_Prod - CenaU : C_Prod - CenaBezNP);
    KcsDal = Real(0);
    WriteJournalLine();

    std::swap(KcsMD, KcsDal);
    Vykon = VykonB;
    SuAuSvz = SuAuMat;
    SuAuRid = SuAuSvzP;
    WriteJournalLine();
  }

  PostSecondPosting();

  // The overhead account: "X" in its first two characters takes those of the
  // material account.
  auto overhead_account = [&]() -> Text<6> {
    const WholeText u = Str(s, BS1203_.UcetRozvrNP);
    if (u.Char(1) == "X"_k || u.Char(2) == "X"_k) {
      return Concat(Copy(material, 1, 2), Copy(u, 3, 4));
    }
    return u;
  };

  WholeText nakup = Str(t, BS1206_.Nakup);
  if (nakup == "1"_k || nakup == "2"_k) {
    SumNP = Real(0);
    if (!(Num(s, BS1203_.ProcRozvrNP) == Real(0)) || !(Num(t, BS1206_.ProcRozvrNP) == Real(0))) {
      SuAuRid = material;
      if (SuAuRid == "000000"_k) ReportError("Nulovy ucet BS1201"_k);
      ZavStr = ZavStrA;
      SuAuSvz = overhead_account();
      if (SuAuSvz == "000000"_k) ReportError("Nulovy ucet BS1203"_k);
      Vykon = "0000"_k;
      SpecVyk = "00"_k;
      SklPol = "000000000000000"_k;
      KcsMD = CenaU - RoundHundredthsWhole(CenaU / ((ProcNP + Real(100)) / Real(100)));
      KcsDal = Real(0);
      SumNP += KcsMD;
      WriteJournalLine();

      std::swap(SuAuRid, SuAuSvz);
      KcsDal = KcsMD;
      KcsMD = Real(0);
      ZavStr = Str(s, BS1203_.ZavStrHosp);
      Vykon = "0000"_k;
      SpecVyk = "00"_k;
      WriteJournalLine();
    }
  }

  // What neither the first value line nor the overhead carried.
  if (!(CenaBezNP + SumNP == CenaU) && !(ProcNP == Real(0))) {
    KcsDal = CenaU - (CenaBezNP + SumNP);
    KcsMD = Real(0);
    SuAuRid = overhead_account();
    ZavStr = Str(s, BS1203_.ZavStrHosp);
    WriteJournalLine();

    KcsMD = KcsDal;
    KcsDal = Real(0);
    ZavStr = ZavStrA;
    std::swap(SuAuRid, SuAuSvz);
    WriteJournalLine();
  }
}

}  // namespace fand

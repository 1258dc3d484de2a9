// The lines after the account pairs: the pair for the difference between the invoiced
// amount FaktCast and the received amount Kc, booked against the store's account; the
// natural-unit line on the rule's natural-unit account; and, for the "998" group, the
// mirror line against "998000".
//
// These lines carry DatSplat 0, the record's own FaktDod and the machine "000000",
// whatever the account pairs left in the pending line.

#include "accrualpost/accrualpost.h"

namespace fand {

void AccrualPost::PostDifferenceLines() {
  DatumIII = Real(0);
  FaktDod = RecFaktDod;
  Stroj = "000000"_k;
  PostDifferencePair();
  PostNaturalUnitLines();
}

void AccrualPost::PostDifferencePair() {
  Real difference = FaktCast - Kc;
  if (difference == Real(0)) return;

  // Without a counter account in the rule, the difference goes to the rule's second
  // debit account.
  if (SuAuSvzP != "000000"_k) {
    RidD = Str(file_.BS1201, BS1201_.SuAuRid);
  } else {
    RidD = Str(file_.BS1202P, BS1202P_.SuAuRidIIUc);
  }
  if (RidD == "000000"_k) ReportError("Nulovy ucet v BS1201 nebo BS1202 SuAuRidIIUc"_k);

  ZavStr = Str(file_.BS1203, BS1203_.ZavStrHosp);

  // An "X" in the first three places of the store's account stands for the material
  // account's first three characters.
  Text<6> store_account = Str(file_.BS1203, BS1203_.SuAu);
  if (store_account.Char(1) == "X"_k || store_account.Char(2) == "X"_k ||
      store_account.Char(3) == "X"_k) {
    SuAuSklad = Concat(Copy(Str(file_.BS1201, BS1201_.SuAuRid), 1, 3), Copy(store_account, 4, 3));
  } else {
    SuAuSklad = store_account;
  }
  if (SuAuSklad == "000000"_k) ReportError("Nulovy ucet v BS1203"_k);

  SuAuRid = RidD;
  SuAuSvz = SuAuSklad;
  KcsMD = Real(0);
  KcsDal = difference;
  Vykon = "0000"_k;
  SpecVyk = "00"_k;
  SklPol = "000000000000000"_k;
  MnozMat = Real(0);
  WriteAccrualLine();

  SuAuRid = SuAuSklad;
  SuAuSvz = RidD;
  KcsMD = KcsDal;  // as the writer rounded it
  KcsDal = Real(0);
  ZavStr = Str(file_.BS1203, BS1203_.ZavStrHosp);
  Vykon = Str(file_.BS1203, BS1203_.VykonB);
  WriteAccrualLine();
}

void AccrualPost::PostNaturalUnitLines() {
  Natur = Str(file_.BS1202P, BS1202P_.SuAuNatur);
  PrizChar = Str(file_.BS1202P, BS1202P_.Priz1211);
  bool group_998 = Copy(Natur, 1, 3) == "998"_k;
  if (Natur == "000000"_k || (group_998 && FaktCast == Real(0))) return;

  // Debit and credit of the natural-unit line by PrizChar; the mirror line takes
  // them exchanged, from these unrounded values.
  Real debit(0), credit(0);
  if (PrizChar == "0"_k) {
    debit = MnozMatA;
  } else if (PrizChar == "1"_k) {
    credit = MnozMatA;
  } else if (PrizChar == "2"_k) {
    debit = MnozMatA;
    credit = FaktCast;
  } else if (PrizChar == "3"_k) {
    debit = FaktCast;
    credit = FaktCast;
  } else if (PrizChar == "4"_k) {
    debit = Kc;
    credit = Kc;
  } else if (PrizChar == "5"_k) {
    debit = -Kc;
    credit = -Kc;
  }

  SuAuRid = Natur;
  SuAuSvz = group_998 ? "998000"_k : "000000"_k;
  ZavStr = ZavStrA;
  SklPol = SklPolTech;
  MnozMat = MnozMatA;
  Vykon = "0000"_k;
  SpecVyk = "00"_k;
  KcsMD = debit;
  KcsDal = credit;
  WriteAccrualLine();

  if (!group_998) return;
  SuAuRid = "998000"_k;
  SuAuSvz = Natur;
  KcsMD = credit;
  KcsDal = debit;
  WriteAccrualLine();
}

}  // namespace fand

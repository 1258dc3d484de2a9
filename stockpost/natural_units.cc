// Natural-unit lines: one journal line on the posting rule's natural-unit account
// whose debit and credit are quantities, not money. Side A posts item SklPolA, side B
// item SklPolB. Which of the two quantities lands on which side follows the rule's
// direction code and, for an item of BS1261, its unit: unit "40" debits MnozMatA and
// credits MnozMatB, every other unit the other way round.
//
// Both leave InBS1261 describing their own item, for every later line of the
// movement. Side A writes its line against "000000" and puts SuAuSvz back; side B
// does not touch SuAuSvz, so its line carries the counter account left before it.

#include "stockpost/stockpost.h"

namespace fand {

namespace {

struct Quantities {
  Real debit, credit;
};

// The line's quantities by the direction code. An item outside BS1261 has only its
// own side's quantity `own`, and no two-sided code "3".
Quantities NaturalUnitQuantities(std::string_view code, bool in_bs1261, bool unit40, Real mnoz_a,
                                 Real mnoz_b, Real own) {
  const bool debit = code == "0"_k || code == "2"_k;
  const bool credit = code == "1"_k;
  if (!in_bs1261) {
    if (debit) return {own, Real(0)};
    if (credit) return {Real(0), own};
    return {Real(0), Real(0)};
  }
  const Real debit_side = unit40 ? mnoz_a : mnoz_b;
  const Real credit_side = unit40 ? mnoz_b : mnoz_a;
  if (debit) return {debit_side, Real(0)};
  if (credit) return {Real(0), credit_side};
  if (code == "3"_k) return {debit_side, credit_side};
  return {Real(0), Real(0)};
}

}  // namespace

void StockPost::PostNaturalUnitsA() {
  const Text<6> kept_svz = SuAuSvz;
  SklPol = SklPolTech;
  ZavStr = ZavStrB;
  MnozMat = MnozMatA;
  Vykon = RecVykon;
  SpecVyk = RecSpecVyk;
  SuAuRid = SuAuNatur;
  SuAuSvz = "000000"_k;

  bool unit40 = false;
  if (Search(file_.BS1261, {Copy(SklPolA, 1, 6)})) {
    dml_.ReadRecord(file_.BS1261);
    unit40 = Str(file_.BS1261, BS1261_.MJ1) == "40"_k;
    InBS1261 = true;
  } else {
    InBS1261 = false;
  }

  Quantities q = NaturalUnitQuantities(Priz1211, InBS1261, unit40, MnozMatA, MnozMatB, MnozMatA);
  KcsMD = q.debit;
  KcsDal = q.credit;
  // Movement type "A": a side that carries a quantity carries that of side B.
  if (InBS1261 && Str(file_.BS1206, BS1206_.KD) == "A"_k) {
    if (!(KcsDal == Real(0))) KcsDal = MnozMatB;
    if (!(KcsMD == Real(0))) KcsMD = MnozMatB;
  }
  WriteJournalLine();
  SuAuSvz = kept_svz;
}

void StockPost::PostNaturalUnitsB() {
  SklPol = SklPolTech;
  ZavStr = ZavStrB;
  MnozMat = MnozMatB;
  Vykon = RecVykon;
  SpecVyk = RecSpecVyk;
  SuAuRid = SuAuNatur;

  // A blank or zero item of side B is no item, whatever BS1261 holds under its key.
  bool unit40 = false;
  const bool hit = Search(file_.BS1261, {Copy(SklPolB, 1, 6)});
  if (hit && !IsBlankOrZero(SklPolB)) {
    dml_.ReadRecord(file_.BS1261);
    unit40 = Str(file_.BS1261, BS1261_.MJ1) == "40"_k;
    InBS1261 = true;
  } else {
    InBS1261 = false;
  }

  Quantities q = NaturalUnitQuantities(Priz1211, InBS1261, unit40, MnozMatA, MnozMatB, MnozMatB);
  KcsMD = q.debit;
  KcsDal = q.credit;
  WriteJournalLine();
  MnozMat = Real(0);
}

}  // namespace fand

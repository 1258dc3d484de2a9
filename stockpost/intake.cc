// Intake of a movement: its fields, the code-list lookups, the skip rule and the
// checks that every later stage relies on.
//
// A skipped movement assigns only the first group of fields, ItemPosted, InBS1261
// and TypSklad; every other working value keeps what the previous movement left.

#include "stockpost/stockpost.h"

namespace fand {

namespace {
constexpr std::string_view kNoItem = "000000000000000";
}  // namespace

bool StockPost::TakeInMovement() {
  FileHandle q = file_.BQ1121;
  Znak = Str(q, BQ1121_.Znak);
  ZnakV = Str(q, BQ1121_.ZnakV);
  Tecka = Str(q, BQ1121_.Tecka);
  SklPolA = Str(q, BQ1121_.SklPolA);
  DP = Str(q, BQ1121_.DP);
  RecPoradi = Num(q, BQ1121_.poradi);
  MS = Str(q, BQ1121_.MS);
  ZavStrA = Str(q, BQ1121_.ZavStrA);

  // Even a movement that is passed over must have a known movement type.
  if (Search(file_.BS1206, {DP})) {
    dml_.ReadRecord(file_.BS1206);
  } else {
    ReportError("není v BS1206"_k);
  }

  // BS1261 is keyed on the first six characters of the item number.
  if (Search(file_.BS1261, {Copy(SklPolA, 1, 6)})) {
    dml_.ReadRecord(file_.BS1261);
    WholeText im = Str(file_.BS1261, BS1261_.IM);
    ItemPosted = !(im == "I"_k || im == "S"_k);
    InBS1261 = true;
  } else {
    ItemPosted = true;
    InBS1261 = false;
  }

  if (Search(file_.BS1203, {ZavStrA})) {
    dml_.ReadRecord(file_.BS1203);
    TypSklad = Str(file_.BS1203, BS1203_.TypSklad);
  } else {
    TypSklad = " "_k;
  }

  // V: the movement is valued; P: it is posted at all.
  bool v = ZnakV == "0"_k || ZnakV == " "_k;
  bool p =
      !(Tecka == "Z"_k || Znak == "9"_k || Znak == "6"_k || Flag(file_.BS1206, BS1206_.PocStav));

  if (Search(file_.BS1201, {MS})) {
    dml_.ReadRecord(file_.BS1201);
    WholeText druh = Str(file_.BS1201, BS1201_.Druh_MS);
    if (druh == "99"_k || druh == "97"_k) v = p = false;
  }
  if (TypSklad == "N"_k) v = p = false;

  WholeText kd = Str(file_.BS1206, BS1206_.KD);
  return (!v && Kod >= "2"_k) || !p || kd == "Z"_k || kd == "J"_k || kd == "A"_k;
}

void StockPost::FetchMovement() {
  FileHandle q = file_.BQ1121;
  SklPolB = Str(q, BQ1121_.SklPolB);
  ZavStrB = Str(q, BQ1121_.ZavStrB);
  Doklad = Str(q, BQ1121_.Doklad);
  DatumIII = Num(q, BQ1121_.DatumIII);
  FaktDod = Str(q, BQ1121_.FaktDod);
  CenaU = Num(q, BQ1121_.CenaU);
  Zakazka = Str(q, BQ1121_.Zakazka);
  Stroj = Str(q, BQ1121_.Stroj);
  VykonB = Str(q, BQ1121_.VykonB);
  RecSpecVyk = Str(q, BQ1121_.SpecVyk);
  Pozemek = Str(q, BQ1121_.Pozemek);
  MnozMatA = Num(q, BQ1121_.MnozMatA);
  MnozMatB = Num(q, BQ1121_.MnozMatB);
  C_Prod = Num(q, BQ1121_.C_Prod);
  CenaJedB = Num(q, BQ1121_.CenaJedB);
  MSB = Str(q, BQ1121_.MSB);
  RecPoradi = Num(q, BQ1121_.poradi);
  RecVykon = VykonB;
}

void StockPost::CheckMovement() {
  // Technology item of side A. BS1012 is keyed on the upper end of each range, so the
  // search leaves the file on the only range that can hold SklPolA, or past the last
  // record; whether the search found an exact TechDo does not matter.
  if (TechCount > 0) Search(file_.BS1012, {SklPolA});
  if (TechCount > 0 && TechCount > dml_.CurrentRecNo(file_.BS1012)) {
    dml_.ReadRecord(file_.BS1012);
    TechOd = Str(file_.BS1012, BS1012_.TechOd);
    TechDo = Str(file_.BS1012, BS1012_.TechDo);
    OblZaj = Str(file_.BS1012, BS1012_.OblZaj);
    bool in_range = TechOd <= SklPolA && SklPolA <= TechDo;
    SklPolTech = (in_range && OblZaj == "0"_k) ? std::string_view(SklPolA) : kNoItem;
  } else {
    SklPolTech = kNoItem;
  }
  if (!(Zakazka == "0000000000"_k)) SklPolTech = SklPolA;

  // Only an item posted by value needs its posting rule, its store, its material
  // group and its price.
  const bool posted = !IsBlankOrZero(SklPolA) && ItemPosted;

  // The search is always made. A found rule is read for every item that has a number,
  // also one not posted by value, whose natural-unit line of side A is built from it;
  // for a blank or zero item BS1202P is left on the record read last.
  RuleFoundA = Search(file_.BS1202P, {DP, MS, VykonB});
  if (posted && !RuleFoundA) ReportError("neni v BS1202P"_k);
  if (RuleFoundA && !IsBlankOrZero(SklPolA)) dml_.ReadRecord(file_.BS1202P);

  SavDP = DP;
  SkladA = ZavStrA;

  if (posted) {
    if (Search(file_.BS1203, {ZavStrA})) {
      dml_.ReadRecord(file_.BS1203);
    } else {
      ReportError(Concat("Sklad "_k, ZavStrA, " neni v BS1203"_k));
    }
  }
  // From here on ZavStrA is store A's economic cost centre; for an item not posted by
  // value it is that of the BS1203 record read last.
  ZavStrA = Str(file_.BS1203, BS1203_.ZavStrHosp);

  AutPrev = Str(file_.BS1206, BS1206_.AutPrev);
  if (AutPrev == "P"_k || AutPrev == "S"_k || AutPrev == "J"_k || AutPrev == "A"_k) {
    if (Search(file_.BS1203, {ZavStrB})) {
      dml_.ReadRecord(file_.BS1203);
    } else {
      ReportError(Concat("Sklad "_k, ZavStrB, " neni v BS1203"_k));
    }
    ZavStrHospB = Str(file_.BS1203, BS1203_.ZavStrHosp);
  }

  if (posted) {
    if (Search(file_.BS1201, {MS})) {
      dml_.ReadRecord(file_.BS1201);
    } else {
      ReportError("neni v BS1201"_k);
    }
    if (!Search(file_.BC03N05, {SkladA, SklPolA})) ReportError("polozka neni v ceniku"_k);
    SuAuSvzP = Str(file_.BS1202P, BS1202P_.SuAuSvz);
    if (SuAuSvzP == "000000"_k) ReportError("Nulovy ucet v bs1202"_k);
  }
}

}  // namespace fand

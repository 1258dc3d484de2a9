// Intake of a purchase record in three steps: the movement-type check and the
// eligibility rule, the fetch of the record values, and the item range and code-list
// lookups. After a complete intake BS1201, BS1203 and BS1202P stand on the record's
// material group, store and posting rule; the posting stages read them there.

#include "accrualpost/accrualpost.h"

#include "common/exit_codes.h"

namespace fand {

bool AccrualPost::CheckRecord() {
  DP = Str(file_.BC04D02, BC04D02_.DP);
  Znak = Str(file_.BC04D02, BC04D02_.Znak);

  // Every record must carry an estimated-purchase movement type ("3" or "5"), also
  // one that the eligibility rule then passes over.
  bool found = Search(file_.BS1206, {DP});
  if (found) dml_.ReadRecord(file_.BS1206);
  bool estimated = false;
  if (found) {
    WholeText nakup = Str(file_.BS1206, BS1206_.Nakup);
    estimated = nakup == "3"_k || nakup == "5"_k;
  }
  if (!estimated) {
    dml_.HostMessage(Concat("V číselníku BS1206 neexistuje DP "_k, DP, " pro dohadny nakup"_k));
    throw ProgramExit{kExitNotEstimated};  // no error record, no closing of files
  }

  // Byte order: an empty or blank Kod or NovyMes counts as less.
  if (!(Znak == "0"_k || Kod < "2"_k)) return false;
  return Str(file_.BC04D02, BC04D02_.NovyMes) < "6"_k;
}

void AccrualPost::FetchRecord() {
  FileHandle f = file_.BC04D02;
  SklPolA = Str(f, BC04D02_.SklPolA);
  FaktDodNova = Str(f, BC04D02_.FaktDodNova);
  ZavStrA = Str(f, BC04D02_.ZavStrA);
  Doklad = Str(f, BC04D02_.Doklad);
  DatumIII = Num(f, BC04D02_.DatumIII);
  RecFaktDod = Str(f, BC04D02_.FaktDod);
  FaktCast = Num(f, BC04D02_.FaktCast);
  Zakazka = "00000"_k;
  Stroj = "000000"_k;
  Pozemek = "00000"_k;
  MnozMatA = Num(f, BC04D02_.MnozMatA);
  MS = Str(f, BC04D02_.MS);
  Kc = Num(f, BC04D02_.Kc);
}

void AccrualPost::LookUpRecord() {
  // An item outside its technology range is posted as 15 zeros; that is no error.
  if (Search(file_.BS1012, {SklPolA})) {
    dml_.ReadRecord(file_.BS1012);
    TechOd = Str(file_.BS1012, BS1012_.TechOd);
    TechDo = Str(file_.BS1012, BS1012_.TechDo);
    if (TechOd <= SklPolA.view() && SklPolA <= TechDo.view()) {
      SklPolTech = SklPolA;
    } else {
      SklPolTech = "000000000000000"_k;
    }
  } else {
    SklPolTech = "000000000000000"_k;
  }

  if (!Search(file_.BS1201, {MS})) ReportError("Veta neni v BS1201"_k);
  dml_.ReadRecord(file_.BS1201);

  if (!Search(file_.BS1203, {ZavStrA})) ReportError("## neni v BS1203"_k);
  dml_.ReadRecord(file_.BS1203);
  // From here on ZavStrA is the store's cost centre, the ZavStr of the record's lines.
  ZavStrA = Str(file_.BS1203, BS1203_.ZavStrHosp);

  if (!Search(file_.BS1202P, {DP, MS, "0000"_k})) ReportError("## neni v BS1202P"_k);
  dml_.ReadRecord(file_.BS1202P);
  SuAuSvzP = Str(file_.BS1202P, BS1202P_.SuAuSvz);

  SuAuMat = Str(file_.BS1201, BS1201_.SuAuRid);
}

}  // namespace fand

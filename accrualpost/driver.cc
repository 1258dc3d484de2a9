// The driver: handles of the eleven files and their fields, the run parameters, the
// opening of the working files, the record loop over BC04D02 with its end test at
// the foot, the progress display and the normal end.

#include "accrualpost/accrualpost.h"

namespace fand {

void AccrualPost::Run() {
  ResolveHandles();
  ReadUcto();
  OpenFiles();

  // BSB0A01 is read at the record it stands on after opening, without a seek.
  KVyk = Str(file_.BSB0A01, BSB0A01_.KVyk);
  dml_.CloseFile(file_.BSB0A01);

  dml_.ReadRecord(file_.BC06W01);
  Kod = Str(file_.BC06W01, BC06W01_.Kod);
  dml_.CloseFile(file_.BC06W01);

  RecTotal = Real(dml_.RecordCount(file_.BC04D02));
  RecNo = Real(0);
  Spec09 = false;

  RecordLoop(file_.BC04D02, RecTotal, RecNo, [this] { ProcessRecord(); });
  CloseAllFiles();
}

// One record through the stages. A record passed over gets nothing after the check.
void AccrualPost::ProcessRecord() {
  if (!CheckRecord()) return;
  FetchRecord();
  progress_.Show(RecNo, RecTotal);
  LookUpRecord();
  PostAccountPairs();
  PostDifferenceLines();
}

// The eleven files, then their fields, in the order the host sees them resolved.
void AccrualPost::ResolveHandles() {
  Resolve({
      {file_.BC00S06V, "BC00S06V"_k},
      {file_.BC04D02, "BC04D02"_k},
      {file_.BS1202P, "BS1202P"_k},
      {file_.BS1203, "BS1203"_k},
      {file_.BS1012, "BS1012"_k},
      {file_.BS1201, "BS1201"_k},
      {file_.BC06W01, "BC06W01"_k},
      {file_.BSB0A01, "BSB0A01"_k},
      {file_.BS1206, "BS1206"_k},
      {file_.BS1006, "BS1006"_k},
      {file_.BC00A02, "BC00A02"_k},

      {file_.BC00A02, BC00A02_.Ucto, "Ucto"_k},
      {file_.BSB0A01, BSB0A01_.KVyk, "KVyk"_k},
      {file_.BC06W01, BC06W01_.Kod, "Kod"_k},
      {file_.BS1202P, BS1202P_.MatSkup, "MatSkup"_k},
      {file_.BS1202P, BS1202P_.DP, "DP"_k},
      {file_.BS1202P, BS1202P_.VykonOd, "VykonOd"_k},
      {file_.BS1202P, BS1202P_.VykonDo, "VykonDo"_k},
      {file_.BS1202P, BS1202P_.SuAuSvz, "SuAuSvz"_k},
      {file_.BS1202P, BS1202P_.SuAuRidIIUc, "SuAuRidIIUc"_k},
      {file_.BS1202P, BS1202P_.SuAuSvzIIUc, "SuAuSvzIIUc"_k},
      {file_.BS1202P, BS1202P_.VykonB, "VykonB"_k},
      {file_.BS1202P, BS1202P_.SuAuNatur, "SuAuNatur"_k},
      {file_.BS1202P, BS1202P_.Priz1211, "Priz1211"_k},
      {file_.BS1203, BS1203_.ZavStrSkl, "ZavStrSkl"_k},
      {file_.BS1203, BS1203_.ZavStrHosp, "ZavStrHosp"_k},
      {file_.BS1203, BS1203_.VykonB, "VykonB"_k},
      {file_.BS1203, BS1203_.SuAu, "SuAu"_k},
      {file_.BS1203, BS1203_.ProcRozvrNP, "ProcRozvrNP"_k},
      {file_.BS1203, BS1203_.UcetRozvrNP, "UcetRozvrNP"_k},
      {file_.BC00S06V, BC00S06V_.ZavStr, "ZavStr"_k},
      {file_.BC00S06V, BC00S06V_.Pozemek, "Pozemek"_k},
      {file_.BC00S06V, BC00S06V_.Vykon, "Vykon"_k},
      {file_.BC00S06V, BC00S06V_.SpecVyk, "SpecVyk"_k},
      {file_.BC00S06V, BC00S06V_.Stroj, "Stroj"_k},
      {file_.BC00S06V, BC00S06V_.Zakazka, "Zakazka"_k},
      {file_.BC00S06V, BC00S06V_.Doklad, "Doklad"_k},
      {file_.BC00S06V, BC00S06V_.DatSplat, "DatSplat"_k},
      {file_.BC00S06V, BC00S06V_.FaktDod, "FaktDod"_k},
      {file_.BC00S06V, BC00S06V_.SklPol, "SklPol"_k},
      {file_.BC00S06V, BC00S06V_.SuAuRid, "SuAuRid"_k},
      {file_.BC00S06V, BC00S06V_.SuAuSvz, "SuAuSvz"_k},
      {file_.BC00S06V, BC00S06V_.MnozMat, "MnozMat"_k},
      {file_.BC00S06V, BC00S06V_.KcsMD, "KcsMD"_k},
      {file_.BC00S06V, BC00S06V_.KcsDal, "KcsDal"_k},
      {file_.BS1012, BS1012_.TechOd, "TechOd"_k},
      {file_.BS1012, BS1012_.TechDo, "TechDo"_k},
      {file_.BC04D02, BC04D02_.SklPolA, "SklPolA"_k},
      {file_.BC04D02, BC04D02_.FaktDodNova, "FaktDodNova"_k},
      {file_.BC04D02, BC04D02_.ZavStrA, "ZavStrA"_k},
      {file_.BC04D02, BC04D02_.Doklad, "Doklad"_k},
      {file_.BC04D02, BC04D02_.DatumIII, "DatumIII"_k},
      {file_.BC04D02, BC04D02_.FaktDod, "FaktDod"_k},
      {file_.BC04D02, BC04D02_.FaktCast, "FaktCast"_k},
      {file_.BC04D02, BC04D02_.MnozMatA, "MnozMatA"_k},
      {file_.BC04D02, BC04D02_.Kc, "Kc"_k},
      {file_.BC04D02, BC04D02_.Znak, "Znak"_k},
      {file_.BC04D02, BC04D02_.NovyMes, "NovyMes"_k},
      {file_.BS1201, BS1201_.SuAuRid, "SuAuRid"_k},
      {file_.BC04D02, BC04D02_.DP, "DP"_k},
      {file_.BC04D02, BC04D02_.MS, "MS"_k},
      {file_.BS1206, BS1206_.Nakup, "Nákup"_k},
      {file_.BS1206, BS1206_.DP, "DP"_k},
      {file_.BS1006, BS1006_.CHARSUAU, "CHARSUAU"_k},
  });
  // BC06W01 is closed at start already and is in the list all the same; BS1206 and
  // BS1006 are left to the host.
  SetCloseList({file_.BS1201, file_.BS1202P, file_.BS1203, file_.BS1012, file_.BC00S06V,
                file_.BC04D02, file_.BC06W01});
}

// Ucto comes from the last record of BC00A02.
void AccrualPost::ReadUcto() {
  dml_.OpenFile(file_.BC00A02, 2);
  dml_.ReadRecord(file_.BC00A02);
  dml_.SeekRecord(file_.BC00A02, dml_.HandleRecordCount(file_.BC00A02) - 1);
  Ucto = Str(file_.BC00A02, BC00A02_.Ucto);
  dml_.CloseFile(file_.BC00A02);
}

void AccrualPost::OpenFiles() {
  dml_.OpenFile(file_.BS1201, 2);
  dml_.OpenFile(file_.BS1202P, 2);
  dml_.OpenFile(file_.BS1203, 2);
  dml_.OpenFile(file_.BS1012, 2);
  dml_.OpenForWriting(file_.BC00S06V);
  dml_.OpenFile(file_.BC04D02, 2);
  dml_.OpenFileDefault(file_.BC06W01);
  dml_.OpenFile(file_.BSB0A01, 2);
  dml_.ReadRecord(file_.BSB0A01);
  dml_.OpenFile(file_.BS1206, 2);
  dml_.OpenFile(file_.BS1006, 2);
}

}  // namespace fand

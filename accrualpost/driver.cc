// The driver: handles of the eleven files and their fields, the run parameters, the
// opening of the working files, the record loop over BC04D02 with its end test at
// the foot, the progress display and the normal end.

#include "accrualpost/accrualpost.h"

#include "common/record_loop.h"
#include "common/startup.h"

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

  RunRecordLoop(
      dml_, file_.BC04D02, RecTotal, RecNo, [this] { ProcessRecord(); },
      [this](std::string_view message) { ReportError(message); });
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

void AccrualPost::ResolveHandles() {
  file_.BC00S06V = dml_.FileByName("BC00S06V"_k);
  file_.BC04D02 = dml_.FileByName("BC04D02"_k);
  file_.BS1202P = dml_.FileByName("BS1202P"_k);
  file_.BS1203 = dml_.FileByName("BS1203"_k);
  file_.BS1012 = dml_.FileByName("BS1012"_k);
  file_.BS1201 = dml_.FileByName("BS1201"_k);
  file_.BC06W01 = dml_.FileByName("BC06W01"_k);
  file_.BSB0A01 = dml_.FileByName("BSB0A01"_k);
  file_.BS1206 = dml_.FileByName("BS1206"_k);
  file_.BS1006 = dml_.FileByName("BS1006"_k);
  file_.BC00A02 = dml_.FileByName("BC00A02"_k);
  close_list_ = {file_.BS1201,   file_.BS1202P, file_.BS1203, file_.BS1012,
                 file_.BC00S06V, file_.BC04D02, file_.BC06W01};

  auto field = [this](FileHandle f, std::string_view name) { return dml_.FieldByName(f, name); };

  BC00A02_.Ucto = field(file_.BC00A02, "Ucto"_k);
  BSB0A01_.KVyk = field(file_.BSB0A01, "KVyk"_k);
  BC06W01_.Kod = field(file_.BC06W01, "Kod"_k);

  FileHandle f = file_.BS1202P;
  BS1202P_.MatSkup = field(f, "MatSkup"_k);
  BS1202P_.DP = field(f, "DP"_k);
  BS1202P_.VykonOd = field(f, "VykonOd"_k);
  BS1202P_.VykonDo = field(f, "VykonDo"_k);
  BS1202P_.SuAuSvz = field(f, "SuAuSvz"_k);
  BS1202P_.SuAuRidIIUc = field(f, "SuAuRidIIUc"_k);
  BS1202P_.SuAuSvzIIUc = field(f, "SuAuSvzIIUc"_k);
  BS1202P_.VykonB = field(f, "VykonB"_k);
  BS1202P_.SuAuNatur = field(f, "SuAuNatur"_k);
  BS1202P_.Priz1211 = field(f, "Priz1211"_k);

  f = file_.BS1203;
  BS1203_.ZavStrSkl = field(f, "ZavStrSkl"_k);
  BS1203_.ZavStrHosp = field(f, "ZavStrHosp"_k);
  BS1203_.VykonB = field(f, "VykonB"_k);
  BS1203_.SuAu = field(f, "SuAu"_k);
  BS1203_.ProcRozvrNP = field(f, "ProcRozvrNP"_k);
  BS1203_.UcetRozvrNP = field(f, "UcetRozvrNP"_k);

  f = file_.BC00S06V;
  BC00S06V_.ZavStr = field(f, "ZavStr"_k);
  BC00S06V_.Pozemek = field(f, "Pozemek"_k);
  BC00S06V_.Vykon = field(f, "Vykon"_k);
  BC00S06V_.SpecVyk = field(f, "SpecVyk"_k);
  BC00S06V_.Stroj = field(f, "Stroj"_k);
  BC00S06V_.Zakazka = field(f, "Zakazka"_k);
  BC00S06V_.Doklad = field(f, "Doklad"_k);
  BC00S06V_.DatSplat = field(f, "DatSplat"_k);
  BC00S06V_.FaktDod = field(f, "FaktDod"_k);
  BC00S06V_.SklPol = field(f, "SklPol"_k);
  BC00S06V_.SuAuRid = field(f, "SuAuRid"_k);
  BC00S06V_.SuAuSvz = field(f, "SuAuSvz"_k);
  BC00S06V_.MnozMat = field(f, "MnozMat"_k);
  BC00S06V_.KcsMD = field(f, "KcsMD"_k);
  BC00S06V_.KcsDal = field(f, "KcsDal"_k);

  BS1012_.TechOd = field(file_.BS1012, "TechOd"_k);
  BS1012_.TechDo = field(file_.BS1012, "TechDo"_k);

  f = file_.BC04D02;
  BC04D02_.SklPolA = field(f, "SklPolA"_k);
  BC04D02_.FaktDodNova = field(f, "FaktDodNova"_k);
  BC04D02_.ZavStrA = field(f, "ZavStrA"_k);
  BC04D02_.Doklad = field(f, "Doklad"_k);
  BC04D02_.DatumIII = field(f, "DatumIII"_k);
  BC04D02_.FaktDod = field(f, "FaktDod"_k);
  BC04D02_.FaktCast = field(f, "FaktCast"_k);
  BC04D02_.MnozMatA = field(f, "MnozMatA"_k);
  BC04D02_.Kc = field(f, "Kc"_k);
  BC04D02_.Znak = field(f, "Znak"_k);
  BC04D02_.NovyMes = field(f, "NovyMes"_k);

  BS1201_.SuAuRid = field(file_.BS1201, "SuAuRid"_k);

  BC04D02_.DP = field(file_.BC04D02, "DP"_k);
  BC04D02_.MS = field(file_.BC04D02, "MS"_k);

  BS1206_.Nakup = field(file_.BS1206, "Nákup"_k);
  BS1206_.DP = field(file_.BS1206, "DP"_k);

  BS1006_.CHARSUAU = field(file_.BS1006, "CHARSUAU"_k);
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

void AccrualPost::CloseAllFiles() { fand::CloseAllFiles(dml_, close_list_); }

void AccrualPost::ReportError(std::string_view message) {
  fand::ReportError(dml_, close_list_, message, RecNo);
}

bool AccrualPost::Search(FileHandle file, std::initializer_list<std::string_view> parts) {
  KeyHandle key = dml_.KeyByName(file, ""_k);
  SearchValue value;
  int part = 0;
  for (std::string_view p : parts) dml_.KeySetString(value, p, ++part);
  return dml_.KeySearch(file, key, value);
}

}  // namespace fand

// Setup: the run parameters from the last records of BSB0A01 and BC00A02, then the
// handles of the fifteen files of the run and of their fields, in a fixed order.
// It opens none of the fifteen files; the driver does.

#include "stockpost/stockpost.h"

namespace fand {

void StockPost::Setup() {
  // Parameter record: both files are positioned on their last record.
  FileHandle bsb0a01 = dml_.FileByName("BSB0A01"_k);
  FileHandle bc00a02 = dml_.FileByName("BC00A02"_k);
  FieldHandle ucto = dml_.FieldByName(bc00a02, "Ucto"_k);
  FieldHandle uzel_fyz = dml_.FieldByName(bc00a02, "UzelFyz"_k);
  FieldHandle kodp = dml_.FieldByName(bc00a02, "KODP"_k);
  FieldHandle kvyk = dml_.FieldByName(bsb0a01, "KVyk"_k);
  FieldHandle objekt99 = dml_.FieldByName(bc00a02, "Objekt99"_k);

  dml_.OpenFile(bsb0a01, 2);
  dml_.ReadRecord(bsb0a01);
  dml_.SeekRecord(bsb0a01, dml_.HandleRecordCount(bsb0a01) - 1);
  KVyk = Str(bsb0a01, kvyk);
  dml_.CloseFile(bsb0a01);

  dml_.OpenFile(bc00a02, 2);
  dml_.ReadRecord(bc00a02);
  dml_.SeekRecord(bc00a02, dml_.HandleRecordCount(bc00a02) - 1);
  Ucto = Str(bc00a02, ucto);
  Objekt99 = Flag(bc00a02, objekt99);
  UzelFyz = Str(bc00a02, uzel_fyz);
  KODP = Str(bc00a02, kodp);
  dml_.CloseFile(bc00a02);

  // Files of the run.
  file_.BC00S06W = dml_.FileByName("BC00S06W"_k);
  file_.BQ1121 = dml_.FileByName("BQ1121"_k);
  file_.BS1201 = dml_.FileByName("BS1201"_k);
  file_.BS1202P = dml_.FileByName("BS1202P"_k);
  file_.BS1204P = dml_.FileByName("BS1204P"_k);
  file_.BS1012 = dml_.FileByName("BS1012"_k);
  file_.BS1006 = dml_.FileByName("BS1006"_k);
  file_.BC00D01 = dml_.FileByName("BC00D01"_k);
  file_.BC00W01 = dml_.FileByName("BC00W01"_k);
  file_.BC06W01 = dml_.FileByName("BC06W01"_k);
  file_.BS1206 = dml_.FileByName("BS1206"_k);
  file_.BS1203 = dml_.FileByName("BS1203"_k);
  file_.BC06W06 = dml_.FileByName("BC06W06"_k);
  file_.BS1261 = dml_.FileByName("BS1261"_k);
  file_.BC03N05 = dml_.FileByName("BC03N05"_k);
  close_list_ = {file_.BS1202P, file_.BS1204P, file_.BS1012,  file_.BC00S06W, file_.BQ1121,
                 file_.BC06W06, file_.BS1206,  file_.BC00D01, file_.BC00W01};

  auto field = [this](FileHandle f, std::string_view name) { return dml_.FieldByName(f, name); };

  BC06W01_.Kod = field(file_.BC06W01, "Kod"_k);

  FileHandle f = file_.BS1202P;
  BS1202P_.MatSkup = field(f, "MatSkup"_k);
  BS1202P_.DP = field(f, "DP"_k);
  BS1202P_.VykonOd = field(f, "VykonOd"_k);
  BS1202P_.VykonDo = field(f, "VykonDo"_k);
  BS1202P_.SuAuSvz = field(f, "SuAuSvz"_k);

  f = file_.BS1203;
  BS1203_.ZavStrSkl = field(f, "ZavStrSkl"_k);
  BS1203_.ZavStrHosp = field(f, "ZavStrHosp"_k);
  BS1203_.VykonB = field(f, "VykonB"_k);
  BS1203_.SUAU = field(f, "SUAU"_k);
  BS1203_.ProcRozvrNP = field(f, "ProcRozvrNP"_k);
  BS1203_.UcetRozvrNP = field(f, "UcetRozvrNP"_k);
  BS1203_.TypSklad = field(f, "TypSklad"_k);

  f = file_.BS1202P;
  BS1202P_.SuAuRidIIUc = field(f, "SuAuRidIIUc"_k);
  BS1202P_.SuAuSvzIIUc = field(f, "SuAuSvzIIUc"_k);
  BS1202P_.VykonB = field(f, "VykonB"_k);
  BS1202P_.SuAuNatur = field(f, "SuAuNatur"_k);
  BS1202P_.Priz1211 = field(f, "Priz1211"_k);
  BS1202P_.DanSP = field(f, "DanSP"_k);

  BS1261_.IM = field(file_.BS1261, "IM"_k);
  BS1261_.MJ1 = field(file_.BS1261, "MJ1"_k);

  BC03N05_.ZavStr = field(file_.BC03N05, "ZavStr"_k);
  BC03N05_.SklPol = field(file_.BC03N05, "SklPol"_k);

  f = file_.BS1204P;
  BS1204P_.ZaStrSklOd = field(f, "ZaStrSklOd"_k);
  BS1204P_.ZaStrSklDo = field(f, "ZaStrSklDo"_k);
  BS1204P_.MatSkup = field(f, "MatSkup"_k);
  BS1204P_.DP = field(f, "DP"_k);
  BS1204P_.ZavStrHosp = field(f, "ZavStrHosp"_k);
  BS1204P_.VykDodav = field(f, "VykDodav"_k);
  BS1204P_.SpecVykDodav = field(f, "SpecVykDodav"_k);
  BS1204P_.SuAuNakl = field(f, "SuAuNakl"_k);
  BS1204P_.SuAuVyn = field(f, "SuAuVyn"_k);
  BS1204P_.VykOdber = field(f, "VykOdber"_k);
  BS1204P_.SpecVykOdb = field(f, "SpecVykOdb"_k);

  f = file_.BC00S06W;
  BC00S06W_.ZavStr = field(f, "ZavStr"_k);
  BC00S06W_.Pozemek = field(f, "Pozemek"_k);
  BC00S06W_.Vykon = field(f, "Vykon"_k);
  BC00S06W_.SpecVyk = field(f, "SpecVyk"_k);
  BC00S06W_.Stroj = field(f, "Stroj"_k);
  BC00S06W_.Zakazka = field(f, "Zakazka"_k);
  BC00S06W_.Doklad = field(f, "Doklad"_k);
  BC00S06W_.DatSplat = field(f, "DatSplat"_k);
  BC00S06W_.FaktDod = field(f, "FaktDod"_k);
  BC00S06W_.SklPol = field(f, "SklPol"_k);
  BC00S06W_.SuAuRid = field(f, "SuAuRid"_k);
  BC00S06W_.SuAuSvz = field(f, "SuAuSvz"_k);
  BC00S06W_.MnozMat = field(f, "MnozMat"_k);
  BC00S06W_.KcsMD = field(f, "KcsMD"_k);
  BC00S06W_.KcsDal = field(f, "KcsDal"_k);
  BC00S06W_.Datum = field(f, "Datum"_k);
  BC00S06W_.KodFA = field(f, "KodFA"_k);
  BC00S06W_.KodAlg = field(f, "KodAlg"_k);
  BC00S06W_.IC = field(f, "IC"_k);
  BC00S06W_.ICD = field(f, "ICD"_k);

  f = file_.BS1012;
  BS1012_.TechOd = field(f, "TechOd"_k);
  BS1012_.TechDo = field(f, "TechDo"_k);
  BS1012_.OblZaj = field(f, "OblZaj"_k);

  f = file_.BQ1121;
  BQ1121_.SklPolA = field(f, "SklPolA"_k);
  BQ1121_.SklPolB = field(f, "SklPolB"_k);
  BQ1121_.ZavStrA = field(f, "ZavStrA"_k);
  BQ1121_.ZavStrB = field(f, "ZavStrB"_k);
  BQ1121_.Doklad = field(f, "Doklad"_k);
  BQ1121_.DatumIII = field(f, "DatumIII"_k);
  BQ1121_.DP = field(f, "DP"_k);
  BQ1121_.FaktDod = field(f, "FaktDod"_k);
  BQ1121_.CenaU = field(f, "CenaU"_k);
  BQ1121_.Zakazka = field(f, "Zakazka"_k);
  BQ1121_.Stroj = field(f, "Stroj"_k);
  BQ1121_.VykonB = field(f, "VykonB"_k);
  BQ1121_.SpecVyk = field(f, "SpecVyk"_k);
  BQ1121_.Pozemek = field(f, "Pozemek"_k);
  BQ1121_.MnozMatA = field(f, "MnozMatA"_k);
  BQ1121_.MnozMatB = field(f, "MnozMatB"_k);
  BQ1121_.CenaJed = field(f, "CenaJed"_k);
  BQ1121_.C_Prod = field(f, "C_Prod"_k);
  BQ1121_.CenaJedB = field(f, "CenaJedB"_k);
  BQ1121_.Znak = field(f, "Znak"_k);
  BQ1121_.ZnakV = field(f, "ZnakV"_k);
  BQ1121_.Tecka = field(f, "Tecka"_k);
  BQ1121_.poradi = field(f, "poradi"_k);
  BQ1121_.KodFA = field(f, "KodFA"_k);
  BQ1121_.KodAlg = field(f, "KodAlg"_k);
  BQ1121_.ICODODO = field(f, "ICODODO"_k);
  BQ1121_.DOPLICODODO = field(f, "DOPLICODODO"_k);
  BQ1121_.MS = field(f, "MS"_k);
  BQ1121_.MSB = field(f, "MSB"_k);

  f = file_.BS1201;
  BS1201_.MatSkup = field(f, "MatSkup"_k);
  BS1201_.SuAuRid = field(f, "SuAuRid"_k);
  BS1201_.Druh_MS = field(f, "Druh_MS"_k);

  f = file_.BC06W06;
  BC06W06_.DP = field(f, "DP"_k);
  BC06W06_.CenaJed = field(f, "CenaJed"_k);
  BC06W06_.MnozMat = field(f, "MnozMat"_k);
  BC06W06_.Rozdil = field(f, "Rozdil"_k);
  BC06W06_.SuAuVyn = field(f, "SuAuVyn"_k);
  BC06W06_.SuAuNakl = field(f, "SuAuNakl"_k);
  BC06W06_.Vykon = field(f, "Vykon"_k);
  BC06W06_.SpecVyk = field(f, "SpecVyk"_k);
  BC06W06_.C_Prod = field(f, "C_Prod"_k);
  BC06W06_.Doklad = field(f, "Doklad"_k);
  BC06W06_.ZavStrHosp = field(f, "ZavStrHosp"_k);
  BC06W06_.Priznak = field(f, "Priznak"_k);
  BC06W06_.ZavStrSkl = field(f, "ZavStrSkl"_k);

  BS1006_.CHARSUAU = field(file_.BS1006, "CHARSUAU"_k);

  f = file_.BS1206;
  BS1206_.DP = field(f, "DP"_k);
  BS1206_.Prij_vydej = field(f, "Příj_výdej"_k);
  BS1206_.PocStav = field(f, "PočStav"_k);
  BS1206_.AutPrev = field(f, "AutPřev"_k);
  BS1206_.RucPrev = field(f, "RucPrev"_k);
  BS1206_.PrevDP = field(f, "PřevDP"_k);
  BS1206_.Nakup = field(f, "Nákup"_k);
  BS1206_.DouctCeny = field(f, "DoúčtCeny"_k);
  BS1206_.Prodej = field(f, "Prodej"_k);
  BS1206_.OBJ = field(f, "OBJ"_k);
  BS1206_.VlVyr = field(f, "VlVyr"_k);
  BS1206_.ProcRozvrNP = field(f, "ProcRozvrNP"_k);
  BS1206_.KD = field(f, "KD"_k);

  Spec09 = false;
}

}  // namespace fand

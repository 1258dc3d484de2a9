// Setup: the run parameters from the last records of BSB0A01 and BC00A02, then the
// handles of the fifteen files of the run and of their fields, from one table in the
// order the host sees them resolved. It opens none of the fifteen files; the driver
// does.

#include "stockpost/stockpost.h"

namespace fand {

// Prepares everything the later stages take for granted, in two phases. First the two parameter
// files are resolved through local handles, read one after the other and closed, leaving their
// values in members for the whole run. Then one table fills file_ and the field structs, which
// stages such as PostMovementValue pass to Str, Flag, Num and Search without resolving anything
// themselves, so Setup has to come before them. In the table the quoted text is the name looked up
// and the member only receives the handle: Prij_vydej is bound to "Příj_výdej". Last come the
// close list and the starting state of Spec09.
void StockPost::Setup() {
  // Parameter record: both files are positioned on their last record.
  FileHandle bsb0a01, bc00a02;
  // These locals are handles, while the members of similar name hold the values: ucto says where
  // to look in BC00A02, Ucto keeps what was found there. Nothing after the two parameter blocks
  // uses them, so they need not be members.
  FieldHandle ucto, uzel_fyz, kodp, kvyk, objekt99;
  // A row of two parts resolves a file, a row of three a field within a file. Both file rows stand
  // first because the field rows use their handles. Field rows need not be grouped by file, as
  // kvyk between two BC00A02 fields shows, but each must name the right file.
  Resolve({
      {bsb0a01, "BSB0A01"_k},
      {bc00a02, "BC00A02"_k},
      {bc00a02, ucto, "Ucto"_k},
      {bc00a02, uzel_fyz, "UzelFyz"_k},
      {bc00a02, kodp, "KODP"_k},
      {bsb0a01, kvyk, "KVyk"_k},
      {bc00a02, objekt99, "Objekt99"_k},
  });

  dml_.OpenFile(bsb0a01, 2);
  dml_.ReadRecord(bsb0a01);
  // The argument is the record count less one: 1 record gives 0, 5 records give 4. The file must
  // hold at least one record, since the last one supplies the parameter.
  dml_.SeekRecord(bsb0a01, dml_.HandleRecordCount(bsb0a01) - 1);
  // The field is taken while the file is still open and positioned; a read placed before the seek
  // would take it from another record whenever there are several.
  KVyk = Str(bsb0a01, kvyk);
  dml_.CloseFile(bsb0a01);

  // The same sequence as for BSB0A01, begun only after that file is closed, so the two parameter
  // files are not open together. One positioning serves all four fields, which therefore come from
  // the same record.
  dml_.OpenFile(bc00a02, 2);
  dml_.ReadRecord(bc00a02);
  dml_.SeekRecord(bc00a02, dml_.HandleRecordCount(bc00a02) - 1);
  // PostMovementValue compares this with "B". On a match Pozemek carries a cost centre: ZavStrA
  // where the account tested is of profit-and-loss kind, ZavStrB otherwise. With another value,
  // the first case keeps the movement's own plot and the second gets "00000".
  Ucto = Str(bc00a02, ucto);
  // Read through Flag because the member is a bool; the other three parameters of this record are
  // text and go through Str.
  Objekt99 = Flag(bc00a02, objekt99);
  UzelFyz = Str(bc00a02, uzel_fyz);
  KODP = Str(bc00a02, kodp);
  dml_.CloseFile(bc00a02);

  // The files of the run, then their fields.
  Resolve({
      {file_.BC00S06W, "BC00S06W"_k},
      {file_.BQ1121, "BQ1121"_k},
      {file_.BS1201, "BS1201"_k},
      {file_.BS1202P, "BS1202P"_k},
      {file_.BS1204P, "BS1204P"_k},
      {file_.BS1012, "BS1012"_k},
      {file_.BS1006, "BS1006"_k},
      {file_.BC00D01, "BC00D01"_k},
      {file_.BC00W01, "BC00W01"_k},
      {file_.BC06W01, "BC06W01"_k},
      {file_.BS1206, "BS1206"_k},
      {file_.BS1203, "BS1203"_k},
      {file_.BC06W06, "BC06W06"_k},
      {file_.BS1261, "BS1261"_k},
      {file_.BC03N05, "BC03N05"_k},

      {file_.BC06W01, BC06W01_.Kod, "Kod"_k},
      {file_.BS1202P, BS1202P_.MatSkup, "MatSkup"_k},
      {file_.BS1202P, BS1202P_.DP, "DP"_k},
      {file_.BS1202P, BS1202P_.VykonOd, "VykonOd"_k},
      {file_.BS1202P, BS1202P_.VykonDo, "VykonDo"_k},
      {file_.BS1202P, BS1202P_.SuAuSvz, "SuAuSvz"_k},
      {file_.BS1203, BS1203_.ZavStrSkl, "ZavStrSkl"_k},
      {file_.BS1203, BS1203_.ZavStrHosp, "ZavStrHosp"_k},
      {file_.BS1203, BS1203_.VykonB, "VykonB"_k},
      {file_.BS1203, BS1203_.SUAU, "SUAU"_k},
      {file_.BS1203, BS1203_.ProcRozvrNP, "ProcRozvrNP"_k},
      {file_.BS1203, BS1203_.UcetRozvrNP, "UcetRozvrNP"_k},
      {file_.BS1203, BS1203_.TypSklad, "TypSklad"_k},
      {file_.BS1202P, BS1202P_.SuAuRidIIUc, "SuAuRidIIUc"_k},
      {file_.BS1202P, BS1202P_.SuAuSvzIIUc, "SuAuSvzIIUc"_k},
      {file_.BS1202P, BS1202P_.VykonB, "VykonB"_k},
      {file_.BS1202P, BS1202P_.SuAuNatur, "SuAuNatur"_k},
      {file_.BS1202P, BS1202P_.Priz1211, "Priz1211"_k},
      {file_.BS1202P, BS1202P_.DanSP, "DanSP"_k},
      {file_.BS1261, BS1261_.IM, "IM"_k},
      {file_.BS1261, BS1261_.MJ1, "MJ1"_k},
      {file_.BC03N05, BC03N05_.ZavStr, "ZavStr"_k},
      {file_.BC03N05, BC03N05_.SklPol, "SklPol"_k},
      {file_.BS1204P, BS1204P_.ZaStrSklOd, "ZaStrSklOd"_k},
      {file_.BS1204P, BS1204P_.ZaStrSklDo, "ZaStrSklDo"_k},
      {file_.BS1204P, BS1204P_.MatSkup, "MatSkup"_k},
      {file_.BS1204P, BS1204P_.DP, "DP"_k},
      {file_.BS1204P, BS1204P_.ZavStrHosp, "ZavStrHosp"_k},
      {file_.BS1204P, BS1204P_.VykDodav, "VykDodav"_k},
      {file_.BS1204P, BS1204P_.SpecVykDodav, "SpecVykDodav"_k},
      {file_.BS1204P, BS1204P_.SuAuNakl, "SuAuNakl"_k},
      {file_.BS1204P, BS1204P_.SuAuVyn, "SuAuVyn"_k},
      {file_.BS1204P, BS1204P_.VykOdber, "VykOdber"_k},
      {file_.BS1204P, BS1204P_.SpecVykOdb, "SpecVykOdb"_k},
      {file_.BC00S06W, BC00S06W_.ZavStr, "ZavStr"_k},
      {file_.BC00S06W, BC00S06W_.Pozemek, "Pozemek"_k},
      {file_.BC00S06W, BC00S06W_.Vykon, "Vykon"_k},
      {file_.BC00S06W, BC00S06W_.SpecVyk, "SpecVyk"_k},
      {file_.BC00S06W, BC00S06W_.Stroj, "Stroj"_k},
      {file_.BC00S06W, BC00S06W_.Zakazka, "Zakazka"_k},
      {file_.BC00S06W, BC00S06W_.Doklad, "Doklad"_k},
      {file_.BC00S06W, BC00S06W_.DatSplat, "DatSplat"_k},
      {file_.BC00S06W, BC00S06W_.FaktDod, "FaktDod"_k},
      {file_.BC00S06W, BC00S06W_.SklPol, "SklPol"_k},
      {file_.BC00S06W, BC00S06W_.SuAuRid, "SuAuRid"_k},
      {file_.BC00S06W, BC00S06W_.SuAuSvz, "SuAuSvz"_k},
      {file_.BC00S06W, BC00S06W_.MnozMat, "MnozMat"_k},
      {file_.BC00S06W, BC00S06W_.KcsMD, "KcsMD"_k},
      {file_.BC00S06W, BC00S06W_.KcsDal, "KcsDal"_k},
      {file_.BC00S06W, BC00S06W_.Datum, "Datum"_k},
      {file_.BC00S06W, BC00S06W_.KodFA, "KodFA"_k},
      {file_.BC00S06W, BC00S06W_.KodAlg, "KodAlg"_k},
      {file_.BC00S06W, BC00S06W_.IC, "IC"_k},
      {file_.BC00S06W, BC00S06W_.ICD, "ICD"_k},
      {file_.BS1012, BS1012_.TechOd, "TechOd"_k},
      {file_.BS1012, BS1012_.TechDo, "TechDo"_k},
      {file_.BS1012, BS1012_.OblZaj, "OblZaj"_k},
      {file_.BQ1121, BQ1121_.SklPolA, "SklPolA"_k},
      {file_.BQ1121, BQ1121_.SklPolB, "SklPolB"_k},
      {file_.BQ1121, BQ1121_.ZavStrA, "ZavStrA"_k},
      {file_.BQ1121, BQ1121_.ZavStrB, "ZavStrB"_k},
      {file_.BQ1121, BQ1121_.Doklad, "Doklad"_k},
      {file_.BQ1121, BQ1121_.DatumIII, "DatumIII"_k},
      {file_.BQ1121, BQ1121_.DP, "DP"_k},
      {file_.BQ1121, BQ1121_.FaktDod, "FaktDod"_k},
      {file_.BQ1121, BQ1121_.CenaU, "CenaU"_k},
      {file_.BQ1121, BQ1121_.Zakazka, "Zakazka"_k},
      {file_.BQ1121, BQ1121_.Stroj, "Stroj"_k},
      {file_.BQ1121, BQ1121_.VykonB, "VykonB"_k},
      {file_.BQ1121, BQ1121_.SpecVyk, "SpecVyk"_k},
      {file_.BQ1121, BQ1121_.Pozemek, "Pozemek"_k},
      {file_.BQ1121, BQ1121_.MnozMatA, "MnozMatA"_k},
      {file_.BQ1121, BQ1121_.MnozMatB, "MnozMatB"_k},
      {file_.BQ1121, BQ1121_.CenaJed, "CenaJed"_k},
      {file_.BQ1121, BQ1121_.C_Prod, "C_Prod"_k},
      {file_.BQ1121, BQ1121_.CenaJedB, "CenaJedB"_k},
      {file_.BQ1121, BQ1121_.Znak, "Znak"_k},
      {file_.BQ1121, BQ1121_.ZnakV, "ZnakV"_k},
      {file_.BQ1121, BQ1121_.Tecka, "Tecka"_k},
      {file_.BQ1121, BQ1121_.poradi, "poradi"_k},
      {file_.BQ1121, BQ1121_.KodFA, "KodFA"_k},
      {file_.BQ1121, BQ1121_.KodAlg, "KodAlg"_k},
      {file_.BQ1121, BQ1121_.ICODODO, "ICODODO"_k},
      {file_.BQ1121, BQ1121_.DOPLICODODO, "DOPLICODODO"_k},
      {file_.BQ1121, BQ1121_.MS, "MS"_k},
      {file_.BQ1121, BQ1121_.MSB, "MSB"_k},
      {file_.BS1201, BS1201_.MatSkup, "MatSkup"_k},
      {file_.BS1201, BS1201_.SuAuRid, "SuAuRid"_k},
      {file_.BS1201, BS1201_.Druh_MS, "Druh_MS"_k},
      {file_.BC06W06, BC06W06_.DP, "DP"_k},
      {file_.BC06W06, BC06W06_.CenaJed, "CenaJed"_k},
      {file_.BC06W06, BC06W06_.MnozMat, "MnozMat"_k},
      {file_.BC06W06, BC06W06_.Rozdil, "Rozdil"_k},
      {file_.BC06W06, BC06W06_.SuAuVyn, "SuAuVyn"_k},
      {file_.BC06W06, BC06W06_.SuAuNakl, "SuAuNakl"_k},
      {file_.BC06W06, BC06W06_.Vykon, "Vykon"_k},
      {file_.BC06W06, BC06W06_.SpecVyk, "SpecVyk"_k},
      {file_.BC06W06, BC06W06_.C_Prod, "C_Prod"_k},
      {file_.BC06W06, BC06W06_.Doklad, "Doklad"_k},
      {file_.BC06W06, BC06W06_.ZavStrHosp, "ZavStrHosp"_k},
      {file_.BC06W06, BC06W06_.Priznak, "Priznak"_k},
      {file_.BC06W06, BC06W06_.ZavStrSkl, "ZavStrSkl"_k},
      {file_.BS1006, BS1006_.CHARSUAU, "CHARSUAU"_k},
      {file_.BS1206, BS1206_.DP, "DP"_k},
      {file_.BS1206, BS1206_.Prij_vydej, "Příj_výdej"_k},
      {file_.BS1206, BS1206_.PocStav, "PočStav"_k},
      {file_.BS1206, BS1206_.AutPrev, "AutPřev"_k},
      {file_.BS1206, BS1206_.RucPrev, "RucPrev"_k},
      {file_.BS1206, BS1206_.PrevDP, "PřevDP"_k},
      {file_.BS1206, BS1206_.Nakup, "Nákup"_k},
      {file_.BS1206, BS1206_.DouctCeny, "DoúčtCeny"_k},
      {file_.BS1206, BS1206_.Prodej, "Prodej"_k},
      {file_.BS1206, BS1206_.OBJ, "OBJ"_k},
      {file_.BS1206, BS1206_.VlVyr, "VlVyr"_k},
      {file_.BS1206, BS1206_.ProcRozvrNP, "ProcRozvrNP"_k},
      {file_.BS1206, BS1206_.KD, "KD"_k},
  });
  // The list takes handles, so it has to follow the table that fills them. It names nine of the
  // fifteen files; BS1201, BS1006, BC06W01, BS1203, BS1261 and BC03N05 are not on it. A file added
  // to the table does not join this list by itself.
  SetCloseList({file_.BS1202P, file_.BS1204P, file_.BS1012, file_.BC00S06W, file_.BQ1121,
                file_.BC06W06, file_.BS1206, file_.BC00D01, file_.BC00W01});

  // This fixes the state for the start of the run only, as no stage can rely on it being false
  // later. PostMovementValue sets it before each of its two lines and does not reset it: a receipt
  // ("P") writes the first line with false and the second with true, and true then stays until
  // another assignment.
  Spec09 = false;
}

}  // namespace fand

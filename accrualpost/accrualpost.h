// accrualpost: posts the estimated purchases of BC04D02 into the journal BC00S06V.
//
// The program is this one class. Its members are the program-wide working values:
// all zero, empty or false at start, and kept from one record to the next unless a
// stage assigns them. Its member functions are the program's procedures, one source
// file per stage:
//   driver.cc            Run: handles, run parameters, opening, the record loop, the end
//   intake.cc            CheckRecord, FetchRecord, LookUpRecord
//   accrual_writer.cc    WriteAccrualLine
//   account_pairs.cc     the two account pairs of the posting rule
//   difference_lines.cc  the price-difference pair, the natural-unit and mirror lines
//
// Every inconsistency ends the run through ReportError with RecNo, the ordinal of the
// record in BC04D02 (records passed over counted). A movement type that is not an
// estimated purchase ends it through HostMessage and exit code 1 instead.

#ifndef FAND_ACCRUALPOST_ACCRUALPOST_H_
#define FAND_ACCRUALPOST_ACCRUALPOST_H_

#include <string_view>

#include "common/console.h"
#include "common/dml.h"
#include "common/posting_program.h"
#include "common/real.h"
#include "common/text.h"

namespace fand {

// `dml` and `console` must outlive the program.
class AccrualPost : public PostingProgram {
 public:
  // An error stop records RecNo.
  AccrualPost(Dml& dml, Console& console) : PostingProgram(dml, console, RecNo) {}

  // The whole run after Connect: handles, parameters, the record loop, the closing.
  // Ends through ProgramExit on an error stop.
  void Run();

 private:
  // --- driver (driver.cc)
  void ResolveHandles();
  void ReadUcto();
  void OpenFiles();
  void ProcessRecord();

  // --- intake (intake.cc)
  // Movement-type check and eligibility rule: true when the record is to be posted.
  // A movement type that is not an estimated purchase ends the run with exit code 1.
  bool CheckRecord();
  // The record values and the start values of the pending line.
  void FetchRecord();
  // Item range, material group, store and posting rule.
  void LookUpRecord();

  // --- journal (accrual_writer.cc)
  void WriteAccrualLine();

  // --- posting stages (account_pairs.cc, difference_lines.cc)
  void PostAccountPairs();
  void PostFirstPair();
  void PostSecondPair();
  void PostDifferenceLines();
  void PostDifferencePair();
  void PostNaturalUnitLines();

  // --- file handles, resolved once at start
  struct {
    FileHandle BC00S06V, BC04D02, BS1202P, BS1203, BS1012, BS1201, BC06W01, BSB0A01, BS1206, BS1006,
        BC00A02;
  } file_;
  // --- field handles, resolved once at start; the ones marked "resolved only" must
  // exist in the host's files but their values are never used
  struct {
    FieldHandle Ucto;
  } BC00A02_;
  struct {
    FieldHandle KVyk;
  } BSB0A01_;
  struct {
    FieldHandle Kod;
  } BC06W01_;
  struct {
    FieldHandle MatSkup, VykonOd, VykonDo;  // resolved only
    FieldHandle DP, SuAuSvz, SuAuRidIIUc, SuAuSvzIIUc, VykonB, SuAuNatur, Priz1211;
  } BS1202P_;
  struct {
    FieldHandle ZavStrSkl, ProcRozvrNP, UcetRozvrNP;  // resolved only
    FieldHandle ZavStrHosp, VykonB, SuAu;
  } BS1203_;
  struct {
    FieldHandle ZavStr, Pozemek, Vykon, SpecVyk, Stroj, Zakazka, Doklad, DatSplat, FaktDod, SklPol,
        SuAuRid, SuAuSvz, MnozMat, KcsMD, KcsDal;
  } BC00S06V_;
  struct {
    FieldHandle TechOd, TechDo;
  } BS1012_;
  struct {
    FieldHandle SklPolA, FaktDodNova, ZavStrA, Doklad, DatumIII, FaktDod, FaktCast, MnozMatA, Kc,
        Znak, NovyMes, DP, MS;
  } BC04D02_;
  struct {
    FieldHandle SuAuRid;
  } BS1201_;
  struct {
    FieldHandle Nakup;
    FieldHandle DP;  // resolved only
  } BS1206_;
  struct {
    FieldHandle CHARSUAU;
  } BS1006_;

  // --- run parameters and driver
  Text<255> Ucto;
  Text<1> KVyk;
  Text<1> Kod;
  Real RecTotal;
  Real RecNo;  // ordinal of the current BC04D02 record, also the number of an error
  // True while the line about to be written is the counter line of an account pair;
  // the writer reads it and clears it after every call.
  bool Spec09 = false;

  // --- record values (intake)
  Text<3> DP;
  Text<1> Znak;
  Text<15> SklPolA;
  Text<10> FaktDodNova;
  Text<5> ZavStrA;  // the store as fetched; after the store lookup its cost centre
  Text<6> Doklad;
  Real DatumIII;        // date as a Real; the difference and natural-unit lines set it to 0
  Text<10> RecFaktDod;  // BC04D02.FaktDod; the line's FaktDod is set from it
  Real FaktCast;        // invoiced amount
  Real MnozMatA;
  Text<2> MS;
  Real Kc;  // amount at which the purchase was received
  Text<15> TechOd, TechDo;
  Text<15> SklPolTech;  // SklPolA inside its BS1012 range, else 15 zeros
  Text<6> SuAuMat;      // material account of group MS
  Text<6> SuAuSvzP;     // counter account of the posting rule

  // --- values of the posting stages
  Text<6> Rid2, Svz2;  // second pair of the posting rule
  Text<4> VykonB2;
  Text<6> RidD;       // purchase account of the price difference
  Text<6> SuAuSklad;  // store account of the price difference
  Text<6> Natur;      // natural-unit account of the posting rule
  Text<1> PrizChar;   // how the natural-unit line takes its amounts

  // --- the pending journal line (WriteAccrualLine)
  // Kept from line to line and from record to record: a stage sets what its lines
  // need and writes. The line also carries the record's DP, Doklad and DatumIII.
  Text<5> ZavStr;
  Text<5> Pozemek;
  Text<4> Vykon;
  Text<2> SpecVyk;
  Text<6> Stroj;
  Text<5> Zakazka;
  Text<10> FaktDod;
  Text<15> SklPol;
  Text<6> SuAuRid, SuAuSvz;
  Real MnozMat, KcsMD, KcsDal;
  Real DatSplat;  // set by the writer: the whole part of DatumIII
};

}  // namespace fand

#endif  // FAND_ACCRUALPOST_ACCRUALPOST_H_

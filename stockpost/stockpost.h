// stockpost: posts the stock movements of BQ1121 into the journal BC00S06W and the
// price-difference records BC06W06.
//
// The program is this one class. Its members are the program-wide working values:
// all zero, empty or false at start, and kept from one movement to the next unless a
// stage assigns them. Its member functions are the program's procedures, one source
// file per stage:
//   setup.cc              Setup: parameters, file and field handles
//   driver.cc             Run: opening, the record loop, the progress display, the end
//   intake.cc             intake, skip rule and checks of a movement
//   journal_writer.cc     WriteJournalLine
//   difference_writer.cc  WriteDifferenceRecord
//   lookups.cc            AccountKind, IsOwnNode
//   price_difference.cc   Rozdil, the value gate, the issue lines
//   value_posting.cc      the material line and its counter line
//   transfer_difference.cc  the price difference of a transfer, then of own production
//   own_production.cc     PostOwnProductionDifference
//   second_posting.cc     PostSecondPosting
//   overhead.cc           the rule-9 lines, the second posting, the overhead lines
//   receiving_side.cc     natural units, receiving side and store transfer in turn
//   natural_units.cc      PostNaturalUnitsA, PostNaturalUnitsB
//   store_transfer.cc     PostStoreTransfer
//
// Every inconsistency ends the run through ReportError with the movement's poradi.

#ifndef FAND_STOCKPOST_STOCKPOST_H_
#define FAND_STOCKPOST_STOCKPOST_H_

#include <string_view>

#include "common/console.h"
#include "common/dml.h"
#include "common/posting_program.h"
#include "common/real.h"
#include "common/text.h"

namespace fand {

// `dml` and `console` must outlive the program.
class StockPost : public PostingProgram {
 public:
  // An error stop records the movement's poradi.
  StockPost(Dml& dml, Console& console) : PostingProgram(dml, console, RecPoradi) {}

  // The whole run after Connect: set-up, the record loop, the closing. Ends through
  // ProgramExit on an error stop.
  void Run();

 private:
  // Tests drive single procedures (the writers, the lookups) through it.
  friend class StockPostTestAccess;

  // --- set-up and driver (setup.cc, driver.cc)
  void Setup();
  void OpenFiles();
  void ProcessMovement();

  // --- the per-movement stages, in the order the record loop runs them
  // Intake and skip rule; true when the movement is passed over.
  bool TakeInMovement();
  // Second group of fields; the progress display is drawn after it.
  void FetchMovement();
  // Technology item, posting rule, stores and accounts.
  void CheckMovement();
  // Rozdil and the value gate; true when the value postings apply to the movement.
  bool ComputePriceDifference();
  // The two price-difference lines of an issue out of a store, each with its BC06W06
  // record.
  void PostIssueDifference();
  // The material line and its counter line.
  void PostMovementValue();

  // --- writers and lookups used by every stage
  void WriteJournalLine();
  void WriteDifferenceRecord();
  // "0" ordinary account, "1" profit-and-loss account, "2" account of character 3.
  Text<1> AccountKind(std::string_view account);
  // Whether store B's cost centre ZavStrB lies in this installation's own node.
  bool IsOwnNode();
  // An account whose characters 4 to 6 are "XXX" takes characters 3 to 5 of the cost
  // centre in their place.
  static Text<6> CompleteAccount(std::string_view account, std::string_view cost_centre);

  // --- file handles, resolved once by Setup
  struct {
    FileHandle BC00S06W, BQ1121, BS1201, BS1202P, BS1204P, BS1012, BS1006, BC00D01, BC00W01,
        BC06W01, BS1206, BS1203, BC06W06, BS1261, BC03N05;
  } file_;
  // --- field handles, resolved once by Setup
  struct {
    FieldHandle Kod;
  } BC06W01_;
  struct {
    FieldHandle MatSkup, DP, VykonOd, VykonDo, SuAuSvz, SuAuRidIIUc, SuAuSvzIIUc, VykonB, SuAuNatur,
        Priz1211, DanSP;
  } BS1202P_;
  struct {
    FieldHandle ZavStrSkl, ZavStrHosp, VykonB, SUAU, ProcRozvrNP, UcetRozvrNP, TypSklad;
  } BS1203_;
  struct {
    FieldHandle IM, MJ1;
  } BS1261_;
  struct {
    FieldHandle ZavStr, SklPol;
  } BC03N05_;
  struct {
    FieldHandle ZaStrSklOd, ZaStrSklDo, MatSkup, DP, ZavStrHosp, VykDodav, SpecVykDodav, SuAuNakl,
        SuAuVyn, VykOdber, SpecVykOdb;
  } BS1204P_;
  struct {
    FieldHandle ZavStr, Pozemek, Vykon, SpecVyk, Stroj, Zakazka, Doklad, DatSplat, FaktDod, SklPol,
        SuAuRid, SuAuSvz, MnozMat, KcsMD, KcsDal, Datum, KodFA, KodAlg, IC, ICD;
  } BC00S06W_;
  struct {
    FieldHandle TechOd, TechDo, OblZaj;
  } BS1012_;
  struct {
    FieldHandle SklPolA, SklPolB, ZavStrA, ZavStrB, Doklad, DatumIII, DP, FaktDod, CenaU, Zakazka,
        Stroj, VykonB, SpecVyk, Pozemek, MnozMatA, MnozMatB, CenaJed, C_Prod, CenaJedB, Znak, ZnakV,
        Tecka, poradi, KodFA, KodAlg, ICODODO, DOPLICODODO, MS, MSB;
  } BQ1121_;
  struct {
    FieldHandle MatSkup, SuAuRid, Druh_MS;
  } BS1201_;
  struct {
    FieldHandle DP, CenaJed, MnozMat, Rozdil, SuAuVyn, SuAuNakl, Vykon, SpecVyk, C_Prod, Doklad,
        ZavStrHosp, Priznak, ZavStrSkl;
  } BC06W06_;
  struct {
    FieldHandle CHARSUAU;
  } BS1006_;
  struct {
    FieldHandle DP, Prij_vydej, PocStav, AutPrev, RucPrev, PrevDP, Nakup, DouctCeny, Prodej, OBJ,
        VlVyr, ProcRozvrNP, KD;
  } BS1206_;

  // --- run parameters (Setup)
  Text<1> KVyk;
  Text<255> Ucto;
  Text<255> UzelFyz;
  Text<1> KODP;
  bool Objekt99 = false;

  // --- driver
  Text<1> Kod;
  Real RecTotal;
  Real RecNo;
  std::int32_t TechCount = 0;  // full record count: not limited to 16 bits

  // --- movement values (intake)
  // Set by the intake from BQ1121; a movement passed over sets only Znak, ZnakV, Tecka,
  // SklPolA, DP, RecPoradi, MS, ZavStrA, ItemPosted, InBS1261 and TypSklad, and the rest
  // keeps what the movement before left. Stages change
  // some for the rest of the movement: ZavStrA becomes store A's cost centre, the
  // receiving side changes ZavStrB and DP, transfer lines C_Prod, and the lines
  // Pozemek, Stroj and Zakazka (put back by RestoreAnalytics).
  Text<1> Znak, ZnakV, Tecka;
  Text<15> SklPolA, SklPolB;
  Text<3> DP;
  Real RecPoradi;
  Text<2> MS, MSB;
  Text<5> ZavStrA, ZavStrB;
  bool ItemPosted = false;
  bool InBS1261 = false;
  Text<1> TypSklad;
  Text<6> Doklad;
  Real DatumIII;
  Text<10> FaktDod;
  Real CenaU;
  Text<10> Zakazka;
  Text<6> Stroj;
  Text<4> VykonB;
  Text<2> RecSpecVyk;
  Text<5> Pozemek;
  Real MnozMatA, MnozMatB;
  Real C_Prod, CenaJedB;
  Text<4> RecVykon;
  Text<15> TechOd, TechDo;
  Text<1> OblZaj;
  Text<15> SklPolTech;
  Text<3> SavDP;
  Text<5> SkladA;
  Text<1> AutPrev;
  Text<5> ZavStrHospB;
  Text<6> SuAuSvzP;
  // The posting rule of DP, MS, VykonB was found by the intake's search (it is then
  // read for every item that is not blank or zero, posted by value or not).
  bool RuleFoundA = false;

  // --- price difference
  Real Rozdil;
  Text<1> Priznak;  // "1" or "0": which line of a price-difference pair

  // --- value posting
  Text<6> SuAuMat;  // material account of the line's material group
  Real ProcNP;      // overhead percentage in use, 0 when none
  Real CenaBezNP;   // first value line's debit without the overhead, 0 when none
  // The movement's plot, order and machine, saved before a stage's lines change them
  // and put back after them; the copies stay until a stage saves again.
  Text<5> SavPozemek;
  Text<10> SavZakazka;
  Text<6> SavStroj;
  void SaveAnalytics() {
    SavPozemek = Pozemek;
    SavZakazka = Zakazka;
    SavStroj = Stroj;
  }
  void RestoreAnalytics() {
    Pozemek = SavPozemek;
    Zakazka = SavZakazka;
    Stroj = SavStroj;
  }

  // --- transfer and own-production difference, second posting, rule-9 and overhead
  // The price-difference lines of a transfer between stores (each with its BC06W06
  // record), then PostOwnProductionDifference where own production asks for it.
  void PostTransferDifference();
  void PostTransferLines();
  // The movement's price difference once more, between supplier and consumer.
  void PostOwnProductionDifference();
  // The second pair of accounts of the posting rule, with the amount its DanSP names.
  void PostSecondPosting();
  Real SecondPostingAmount(std::string_view dan_sp, bool transfer_group);
  // The rule-9 lines, the second posting, the overhead lines and the remainder lines.
  void PostRuleNineAndOverhead();
  Text<6> SuAuVynDif, SuAuNaklDif;  // accounts of the side-A rule of a transfer
  Text<4> VykonDif;                 // performance code of the supplying side
  Text<2> SpecVykDif;
  Text<5> ZavStrHospDif;  // cost centre of the supplying side
  Text<4> VykonBII;       // the posting rule's code for the second posting
  Real SumNP;             // overhead posted for the movement

  // --- the journal line (WriteJournalLine)
  // Kept from line to line and from movement to movement: a stage sets what its lines
  // need and writes. The line also carries the movement's Pozemek, Stroj, Zakazka,
  // FaktDod, DP, Doklad and DatumIII.
  Text<5> ZavStr;
  Text<4> Vykon;
  Text<2> SpecVyk;
  Text<15> SklPol;
  Text<6> SuAuRid, SuAuSvz;
  Real MnozMat, KcsMD, KcsDal;
  bool Spec09 = false;

  // --- natural units, store transfer and receiving side

  // Last stage of a movement, whether or not the value postings applied: natural units
  // of side A, the item of side B, the receiving side of a transfer into the own node,
  // the transfer between own-production stores, natural units of side B.
  void PostNaturalUnitsAndReceivingSide();
  // One natural-unit line, quantities in place of amounts, for side A or side B.
  void PostNaturalUnitsA();
  void PostNaturalUnitsB();
  // CenaU between the two cost centres of an own-production movement, through the
  // transfer account of the re-posted movement type: four lines.
  void PostStoreTransfer();

  // Of the posting rule current when a natural-unit line is prepared: the movement's
  // rule for side A, the receiving side's rule for side B.
  Text<1> Priz1211;   // "0"/"2" debit, "1" credit, "3" both, anything else neither
  Text<6> SuAuNatur;  // natural-unit account, "000000" when the rule has none
};

}  // namespace fand

#endif  // FAND_STOCKPOST_STOCKPOST_H_

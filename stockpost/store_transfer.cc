// PostStoreTransfer: an own-production movement between two cost centres moves its
// value CenaU through the transfer account t of the re-posted movement type's rule
// (BS1206.PřevDP, MS, VykonB). Four lines: on ZavStrB the material account m credits
// CenaU against t and t debits it back; on ZavStrA m debits CenaU and t credits it.
// Side B's pair carries quantity MnozMatA, side A's pair MnozMatB.
//
// Afterwards DP is the re-posted movement type for the rest of the movement, SuAuMat
// is m, the Sav copies hold the movement's plot, order and machine, MnozMat is 0 and
// the line variables hold the fourth line.

#include <utility>

#include "stockpost/stockpost.h"

namespace fand {

void StockPost::PostStoreTransfer() {
  SaveAnalytics();

  WholeText prev_dp = Str(file_.BS1206, BS1206_.PrevDP);
  DP = prev_dp;
  if (Search(file_.BS1202P, {prev_dp, MS, VykonB})) {
    dml_.ReadRecord(file_.BS1202P);
  } else {
    ReportError("#### neni BS1202PD19az21"_k);
  }
  SuAuMat = Str(file_.BS1201, BS1201_.SuAuRid);
  const Text<6> transfer = Str(file_.BS1202P, BS1202P_.SuAuSvz);

  // A line whose deciding account is of profit-and-loss kind carries the movement's
  // performance code; any other line none, and no plot, machine or order. The kind is
  // asked afresh for every line. True for the profit-and-loss kinds.
  auto fill = [this](std::string_view account) {
    Text<1> kind = AccountKind(account);
    if (kind == "1"_k || kind == "2"_k) {
      Vykon = RecVykon;
      SpecVyk = RecSpecVyk;
      return true;
    }
    Vykon = "0000"_k;
    SpecVyk = "00"_k;
    Stroj = "0000"_k;
    Pozemek = "00000"_k;
    Zakazka = "00000"_k;
    return false;
  };

  SklPol = SklPolTech;

  // Side B: the material leaves the material account, the transfer account takes it.
  ZavStr = ZavStrB;
  fill(SuAuMat);
  SuAuRid = SuAuMat;
  SuAuSvz = transfer;
  KcsMD = Real(0);
  KcsDal = CenaU;
  MnozMat = MnozMatA;
  WriteJournalLine();

  if (fill(transfer)) RestoreAnalytics();
  std::swap(SuAuRid, SuAuSvz);
  std::swap(KcsMD, KcsDal);
  WriteJournalLine();
  RestoreAnalytics();
  MnozMat = Real(0);

  // Side A: the material account takes it back from the transfer account.
  ZavStr = ZavStrA;
  SuAuRid = SuAuMat;
  SuAuSvz = transfer;
  fill(SuAuMat);
  KcsMD = CenaU;
  KcsDal = Real(0);
  MnozMat = MnozMatB;
  WriteJournalLine();

  if (fill(transfer)) RestoreAnalytics();
  std::swap(SuAuRid, SuAuSvz);
  std::swap(KcsMD, KcsDal);
  WriteJournalLine();
  RestoreAnalytics();
  MnozMat = Real(0);
}

}  // namespace fand

// The driver: opening of the run's files, the four start values, the record loop over
// BQ1121 with its end test at the foot, the progress display and the normal end.

#include "stockpost/stockpost.h"

namespace fand {

void StockPost::Run() {
  Setup();
  OpenFiles();

  dml_.ReadRecord(file_.BC06W01);
  Kod = Str(file_.BC06W01, BC06W01_.Kod);
  dml_.CloseFile(file_.BC06W01);

  RecTotal = Real(dml_.RecordCount(file_.BQ1121));
  TechCount = dml_.RecordCount(file_.BS1012);
  RecNo = Real(0);

  RecordLoop(file_.BQ1121, RecTotal, RecNo, [this] { ProcessMovement(); });
  CloseAllFiles();
}

void StockPost::OpenFiles() {
  dml_.OpenFile(file_.BS1202P, 2);
  dml_.OpenFile(file_.BS1204P, 2);
  dml_.OpenFile(file_.BS1203, 2);
  dml_.OpenFile(file_.BS1012, 2);
  dml_.OpenForWriting(file_.BC00S06W);
  dml_.OpenFile(file_.BQ1121, 2);
  dml_.OpenFileDefault(file_.BC06W01);
  dml_.OpenFileDefault(file_.BC00D01);
  dml_.OpenFileDefault(file_.BC00W01);
  dml_.OpenForWriting(file_.BC06W06);
  dml_.OpenFile(file_.BS1201, 2);
  dml_.OpenFile(file_.BS1006, 2);
  dml_.OpenFile(file_.BS1206, 2);
  dml_.OpenFile(file_.BS1261, 2);
  dml_.OpenFile(file_.BC03N05, 2);
}

// One movement through the stages. A movement that the skip rule passes over gets
// nothing after the skip decision.
void StockPost::ProcessMovement() {
  if (TakeInMovement()) return;
  FetchMovement();
  progress_.Show(RecNo, RecTotal);
  CheckMovement();
  if (ComputePriceDifference()) {
    PostIssueDifference();
    PostTransferDifference();
    PostMovementValue();
    PostRuleNineAndOverhead();
  }
  // Natural units and the receiving side of a transfer do not depend on the value gate.
  PostNaturalUnitsAndReceivingSide();
}

}  // namespace fand

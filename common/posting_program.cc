/*
 * Carries out the host calls that the stages of a posting program share: handles are resolved
 * first, then records are read and processed in a loop, with key lookups on the way.
 */
#include "common/posting_program.h"

#include "common/startup.h"

namespace fand {

void PostingProgram::Resolve(std::initializer_list<HandleRow> table) {
  for (const HandleRow& row : table) {
    if (row.field_ == nullptr) {
      *row.file_ = dml_.FileByName(row.name_);
    } else {
      *row.field_ = dml_.FieldByName(*row.file_, row.name_);
    }
  }
}

void PostingProgram::CloseAllFiles() { fand::CloseAllFiles(dml_, close_list_); }

void PostingProgram::ReportError(std::string_view message) {
  fand::ReportError(dml_, close_list_, message, error_number_);
}

void PostingProgram::RecordLoop(FileHandle input, Real rec_total, Real& rec_no,
                                const std::function<void()>& process) {
  // An empty input has nothing to read, and no percentage to divide by.
  if (rec_total == Real(0)) return;
  // `rec_total` only guards the empty case; AtEnd decides when the loop stops.
  do {
    rec_no = rec_no + Real(1);
    dml_.ReadRecord(input);
    try {
      process();
    } catch (const RangeError& e) {
      ReportError(Concat("Hodnota mimo rozsah "_k, e.what()));
    }
  } while (!dml_.AtEnd(input));
}

bool PostingProgram::Search(FileHandle file, std::initializer_list<std::string_view> parts) {
  KeyHandle key = dml_.KeyByName(file, ""_k);
  SearchValue value;
  int part = 0;
  // Key parts are numbered from 1.
  for (std::string_view p : parts) dml_.KeySetString(value, p, ++part);
  return dml_.KeySearch(file, key, value);
}

}  // namespace fand

// The record loop that both programs run over their input file.

#ifndef FAND_COMMON_RECORD_LOOP_H_
#define FAND_COMMON_RECORD_LOOP_H_

#include <functional>
#include <string_view>

#include "common/dml.h"
#include "common/real.h"

namespace fand {

// Reads the next record of `input` and hands it to `process` until the host reports
// the end, with the end test at the foot; `rec_no` counts the records read (1 while
// the first is processed). An input of `rec_total` 0 records reads nothing. A value
// beyond the range the programs handle stops the run: `report_error` gets
// "Hodnota mimo rozsah " and the kind of value, and never returns.
void RunRecordLoop(Dml& dml, FileHandle input, Real rec_total, Real& rec_no,
                   const std::function<void()>& process,
                   const std::function<void(std::string_view)>& report_error);

}  // namespace fand

#endif  // FAND_COMMON_RECORD_LOOP_H_

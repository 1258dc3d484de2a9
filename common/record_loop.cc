#include "common/record_loop.h"

#include "common/text.h"

namespace fand {

void RunRecordLoop(Dml& dml, FileHandle input, Real rec_total, Real& rec_no,
                   const std::function<void()>& process,
                   const std::function<void(std::string_view)>& report_error) {
  // An empty input has nothing to read, and no percentage to divide by.
  if (rec_total == Real(0)) return;
  do {
    rec_no = rec_no + Real(1);
    dml.ReadRecord(input);
    try {
      process();
    } catch (const RangeError& e) {
      report_error(Concat("Hodnota mimo rozsah "_k, e.what()));
    }
  } while (!dml.AtEnd(input));
}

}  // namespace fand

// `fandhost revert`: taking a run back.
//
// Removes exactly the records that the run appended (its KodChyba record too): per
// file the rowid range that the run log holds, checked against the log's count and,
// where the table has the trace column, against the run number the records carry. All
// in one transaction, which also marks the run as reverted in the log. Refused, with
// nothing changed, for a run that is not in the log or is reverted already, and while
// a later run that is not reverted appended to one of the same files.

#ifndef FAND_HOST_RUNS_REVERT_H_
#define FAND_HOST_RUNS_REVERT_H_

#include <stdexcept>
#include <string>

#include "host/storage/run_log_store.h"

namespace fand::host {

// A revert that the log does not allow; what() says why.
class RevertRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reverts run `run`; returns the log entry as it was before. Throws RevertRefused or
// DatabaseError.
RunEntry RevertRun(const std::string& db_path, long long run);

}  // namespace fand::host

#endif  // FAND_HOST_RUNS_REVERT_H_

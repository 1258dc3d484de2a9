// `fandhost verify`: whether the books are as the runs left them.
//
// Checks, in one read transaction: SQLite's quick (or integrity) check of the file (not on
// a server, which keeps its storage sound itself); the chain of the run log (chain.h), link
// by link, against the rows of the log as they are now; and, per standing run (chained and
// not reverted), the records in the rowid range (on a server, the `_rec` range) of each
// file it appended to against the digest of what it appended (run_log_store.h). Runs
// logged before the log kept digests cannot be checked and are named as such. Changes
// nothing.

#ifndef FAND_HOST_RUNS_VERIFY_H_
#define FAND_HOST_RUNS_VERIFY_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "host/storage/chain.h"

namespace fand::host {

struct VerifyResult {
  // The database as messages name it: on a server without a password.
  std::string database;
  // Whether SQLite's check of the file was made: not on a server, which keeps its own
  // storage sound (the records, the log and the chain are checked all the same).
  bool file_checked = false;
  // What SQLite's check found, one line each: at most kDamageShown.
  static constexpr int kDamageShown = 100;
  std::vector<std::string> damage;
  // What does not hold, one line each, naming the run or the link: records changed,
  // deleted or added in a run's range, log rows changed, deleted or inserted, where the
  // chain breaks.
  std::vector<std::string> problems;
  // Runs that cannot be checked (logged before the log kept digests), one line each.
  std::vector<std::string> unchecked;
  std::size_t runs_checked = 0;     // runs whose log row was found as chained
  std::size_t records_checked = 0;  // records of standing runs compared with their digests
  std::size_t links = 0;
  std::optional<ChainLink> head;
};

// `full`: SQLite's integrity check in place of its quick check. `head`: a head of the
// chain taken earlier (64 hex digits), which the chain must hold. Throws DatabaseError
// when the database cannot be opened or checked at all.
VerifyResult VerifyDatabase(const std::string& db_path, bool full = false,
                            const std::optional<std::string>& head = std::nullopt);

}  // namespace fand::host

#endif  // FAND_HOST_RUNS_VERIFY_H_

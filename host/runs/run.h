// `fandhost run`: one logged run of a program over a database.
//
// The run is one transaction: what the program appends and the run's row in the run
// log are committed together when it ends, whatever its exit code. Before the program
// starts, the host refuses an input that an earlier run of the same program has posted
// already (see RunOptions::again). A dry run serves the program and then rolls
// everything back, printing the report of what it would have appended.

#ifndef FAND_HOST_RUNS_RUN_H_
#define FAND_HOST_RUNS_RUN_H_

#include <cstdio>
#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "host/engine/session.h"

namespace fand::host {

struct RunOptions {
  std::string db_path;
  std::vector<std::string> argv;  // program first
  bool dry_run = false;
  // Post even an input that an earlier run of the same program posted already: one
  // that ended normally, was not reverted, appended records, and whose input file
  // has the same digest now.
  bool again = false;
  bool quiet = false;  // no summary
};

// Runs the program; the summary goes to `summary` (standard error), the dry run's
// report to `report` (standard output), the host's messages to `sink`. Returns the
// exit code of `fandhost run`.
int RunLogged(const RunOptions& options, const MessageSink& sink, std::FILE* summary,
              std::FILE* report);

}  // namespace fand::host

#endif  // FAND_HOST_RUNS_RUN_H_

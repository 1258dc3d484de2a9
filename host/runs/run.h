// `fandhost run`: one logged run of a program over a database.
//
// The run is one transaction: what the program appends and the run's row in the run
// log are committed together when it ends, whatever its exit code. Before the program
// starts, the host compares the input file record by record with what the standing
// runs of the same program posted (the run log keeps a digest per record read), and
// refuses a run that would post a record again, or while a stopped run stands (see
// RunOptions::again, new_only). A program that never connects takes no number and no
// row. A dry run serves the program and then rolls everything back, printing the
// report of what it would have appended.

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
  // Pass the guards: post every input record, also those that a standing run of the
  // same program (one that ended normally and was not reverted) posted already, and run
  // while a stopped run of it over the same input stands.
  bool again = false;
  // Show the program only the input records that no standing run of it posted.
  bool new_only = false;
  bool quiet = false;  // no summary
};

// Runs the program; the summary goes to `summary` (standard error), the dry run's
// report to `report` (standard output), the host's messages to `sink`. Returns the
// exit code of `fandhost run`.
int RunLogged(const RunOptions& options, const MessageSink& sink, std::FILE* summary,
              std::FILE* report);

}  // namespace fand::host

#endif  // FAND_HOST_RUNS_RUN_H_

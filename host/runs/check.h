// `fandhost check`: every input record that would stop a run of a program, and nothing
// kept.
//
// The program runs as in a dry run, in one transaction that is rolled back at the end.
// When it stops (an error stop, or any other end than a normal one) while an input
// record is current, that record is a problem, and the program is started anew over
// the same session, with its input presented as beginning at the record after the
// failing one (Session::PresentFrom): the program sees a shorter file, the host keeps
// the real record numbers. What the program carried from record to record starts again
// as at the first record of a run; the files it read stay loaded, so a problem costs
// one start of the program, not one run. A stop before the first input record ends the
// check. Each problem is listed as it is found, with the program's message and the
// context of the stop (stop_context.h).

#ifndef FAND_HOST_RUNS_CHECK_H_
#define FAND_HOST_RUNS_CHECK_H_

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "host/engine/session.h"

namespace fand::host {

struct CheckOptions {
  std::string db_path;
  std::vector<std::string> argv;  // program first
  std::size_t limit = 0;          // stop after this many problems; 0: no limit
};

// Checks; the listing goes to `out` (standard output), the host's own messages to
// `sink`. Returns 0 when nothing would stop the run, 1 when something would, 125 when
// the host failed, 127 when the program could not be started.
int RunCheck(const CheckOptions& options, const MessageSink& sink, std::FILE* out);

}  // namespace fand::host

#endif  // FAND_HOST_RUNS_CHECK_H_

// The process channel, host side: `fandhost run`.
//
// The program is started as a child process (posix_spawn: no code of the host's runs
// between fork and exec) with one end of a socket pair as descriptor 3, which DMLADDR
// names; it gets no other descriptor but the standard three (which the host fills with
// /dev/null where they are closed, so that the socket never takes their place). The host serves
// Connect over the socket, passes the shared region with its answer, and serves the program's
// batches there (common/process_channel.h) until the program disconnects or ends (its end, not the
// socket's: a background child may have inherited the socket); then it waits for the
// program and commits the run whatever the program's exit code. A host that dies
// first leaves the database as it was.

#ifndef FAND_HOST_ENGINE_SERVER_H_
#define FAND_HOST_ENGINE_SERVER_H_

#include <signal.h>

#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "host/engine/session.h"

namespace fand::host {

// Serves the program at socket `fd` until it disconnects, goes, or sends what is not
// a batch of requests (shown on the sink; the run ends there). With `watch` (a pidfd
// of the program) it also ends when the program has ended, though another process
// that inherited the socket holds it open. Leaves `fd` open.
void ServeChannel(Session& session, int fd, const MessageSink& sink, int watch = -1);

// How the program ended, as `fandhost run` reports it.
struct ProgramEnd {
  int exit_code = kExitHostFailure;  // as RunProgram returns it
  int signal = 0;                    // the signal that killed the program, 0 for none
  // false: the host failed before starting it. A program that could not be executed
  // counts as started, with exit code 127, as a child whose exec failed would end.
  bool started = false;
  int interrupted = 0;  // SIGINT or SIGTERM that stopped the run; the program was stopped
};

// While it lives, SIGINT and SIGTERM do not end fandhost: the first is noted
// (Interruption()), and a program served meanwhile is stopped (SIGTERM, after a second
// SIGKILL) and its serving ends, so that the run can end as interrupted with nothing of
// it kept. One at a time; the dispositions before it come back when it ends.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// The signal that interrupted the run under the living InterruptScope, 0 while none did.
int Interruption();

// Starts `argv` and serves it over `session` until it ends or the run is interrupted;
// neither commits nor rolls back. A failure of the host's own is shown on the sink
// (exit code 125). The program gets the channel as descriptor 3 (DMLADDR=3).
ProgramEnd ServeProgram(Session& session, const std::vector<std::string>& argv,
                        const MessageSink& sink);

// Runs `argv` (program first, looked up in PATH) served over `db_path`. Returns the
// program's exit code, 128 + signal when a signal ended it, 127 when it could not be
// executed, 125 when the host failed (with a message on the sink).
int RunProgram(const std::string& db_path, const std::vector<std::string>& argv,
               const MessageSink& sink);

}  // namespace fand::host

#endif  // FAND_HOST_ENGINE_SERVER_H_

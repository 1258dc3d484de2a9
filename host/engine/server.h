// The process channel, host side: `fandhost run`.
//
// The program is started as a child process with one end of a socket pair, whose
// descriptor number DMLADDR holds; it gets no other descriptor but the standard three
// (which the host fills with /dev/null where they are closed, so that the socket never
// takes their place). The host serves Connect over the socket, passes the shared
// region with its answer, and serves the program's batches there
// (common/process_channel.h) until the program disconnects or ends (its end, not the
// socket's: a background child may have inherited the socket); then it waits for the
// program and commits the run whatever the program's exit code. A host that dies
// first leaves the database as it was.

#ifndef FAND_HOST_ENGINE_SERVER_H_
#define FAND_HOST_ENGINE_SERVER_H_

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
  bool started = false;              // false: the host failed before starting it
};

// Starts `argv` and serves it over `session` until it ends; neither commits nor rolls
// back. A failure of the host's own is shown on the sink (exit code 125).
ProgramEnd ServeProgram(Session& session, const std::vector<std::string>& argv,
                        const MessageSink& sink);

// Runs `argv` (program first, looked up in PATH) served over `db_path`. Returns the
// program's exit code, 128 + signal when a signal ended it, 127 when it could not be
// executed, 125 when the host failed (with a message on the sink).
int RunProgram(const std::string& db_path, const std::vector<std::string>& argv,
               const MessageSink& sink);

}  // namespace fand::host

#endif  // FAND_HOST_ENGINE_SERVER_H_

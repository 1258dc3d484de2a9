// Exit codes of the posting programs and of fandhost, named once for the programs,
// the host and the tests.
//
// `fandhost run` ends with the program's own code (the first group) unless it failed
// itself, could not start the program, or the program died of a signal (the second
// group). The codes 1 of the two groups mean different things: a program's 1 is a run
// that the host refused or could not serve, fandhost's 1 a command that failed.

#ifndef FAND_COMMON_EXIT_CODES_H_
#define FAND_COMMON_EXIT_CODES_H_

namespace fand {

// --- the posting programs
inline constexpr int kExitOk = 0;       // done; also after a start-up message without a host
inline constexpr int kExitRefused = 1;  // the host refused the program, failed or went
// accrualpost: a movement type that is not an estimated purchase (the host showed it).
inline constexpr int kExitNotEstimated = 1;
inline constexpr int kExitBadArguments = 2;  // given arguments; the programs take none
inline constexpr int kExitErrorStop = 210;   // error stop: the message is in KodChyba

// --- fandhost
inline constexpr int kExitFailure = 1;        // the command failed; the message says why
inline constexpr int kExitUsage = 2;          // bad arguments; the usage is shown
inline constexpr int kExitWouldStop = 1;      // `check`: a record would stop the run
inline constexpr int kExitPostedAlready = 3;  // `run` refuses to post an input again
inline constexpr int kExitHostFailure = 125;  // bad database, cannot commit, cannot start
inline constexpr int kExitCannotExec = 127;   // the program could not be executed
inline constexpr int kExitSignalBase = 128;   // + the signal that killed the program

}  // namespace fand

#endif  // FAND_COMMON_EXIT_CODES_H_

// Start and stop of a hosted program.
//
// RunHosted reads DMLADDR, connects, runs the program body and turns every way out
// into an exit code: 0 after the body or after a start-up message, 1 when the host
// refuses the program or fails, 210 after an error stop. Once the host has taken the
// program over, the exit action disconnects on every way out.
//
// ReportError and CloseAllFiles are the error stop and the closing that both
// programs share; the programs' base (common/posting_program.h) passes its close list.

#ifndef FAND_COMMON_STARTUP_H_
#define FAND_COMMON_STARTUP_H_

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/channel.h"
#include "common/console.h"
#include "common/diagnostics.h"
#include "common/dml.h"
#include "common/exit_codes.h"

namespace fand {

// The DML entry that a DMLADDR value gives: its first six characters, a leading blank
// read as "0", as a decimal number; 0 for anything that is not a number.
long ParseDmlAddr(std::string_view raw);

// What a program does with its command line, before anything else: it takes no
// arguments. "--help" (or "-h") prints `usage` and "--version" prints `version` on
// standard output (exit code 0); any other argument prints what is wrong and the usage
// on standard error (exit code 2). Returns that exit code, or nullopt when there are no
// arguments and the program is to go on.
std::optional<int> ProgramArguments(int argc, const char* const* argv, std::string_view usage,
                                    std::string_view version);

// The console and the observer must outlive RunHosted.
struct HostedRun {
  std::optional<std::string> dmladdr;  // nullopt when the variable is not set
  // The channel to the host at that entry, or nullptr when it leads to no host.
  std::function<std::unique_ptr<Channel>(long entry)> open_channel;
  Console* console = nullptr;
  DmlObserver* observer = nullptr;  // sees every operation, for tests
  // Hears what goes wrong with the host link and the program; outlives the run.
  Diagnostics* diagnostics = &StandardDiagnostics();
};

// DMLADDR from the environment, the process channel, the terminal.
HostedRun ProcessRun(Console& console);

int RunHosted(const HostedRun& run, const std::function<void(Dml&, Console&)>& program);

// Closes the files of the list, in its order.
void CloseAllFiles(Dml& dml, std::span<const FileHandle> close_list);

// The error stop: one record in KodChyba with the message and the number, the files
// of the list closed, exit code 210. Never returns.
[[noreturn]] void ReportError(Dml& dml, std::span<const FileHandle> close_list,
                              std::string_view message, Real number);

}  // namespace fand

#endif  // FAND_COMMON_STARTUP_H_

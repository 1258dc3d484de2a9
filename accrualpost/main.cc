// accrualpost: started by the host with DMLADDR set; takes no arguments but --help and --version.

#include <optional>

#include "accrualpost/accrualpost.h"
#include "common/exit_codes.h"
#include "common/startup.h"

// Settles the command-line arguments first and, only if they yield no exit code, runs the posting
// under RunHosted, whose result becomes the exit code.
constexpr const char* kUsage =
    "usage: accrualpost [--help | --version]\n"
    "Posts the estimated purchases of host file BC04D02 into the journal BC00S06V.\n"
    "It is started by the host, which sets DMLADDR:\n"
    "  fandhost run DATABASE accrualpost\n"
    "It takes no arguments but --help and --version.\n"
    "Exit codes: 0 done, 1 a movement type that is not an estimated purchase (the host\n"
    "shows which), refused by the host or host failure, 2 an argument given, 210 error\n"
    "stop (the message is in host file KodChyba).\n";
constexpr const char* kVersion = "accrualpost 1.1 (DML interface 0x29)";

int main(int argc, char** argv) {
  // The test is whether a code is present, not whether it is nonzero, so a code of 0 also ends the
  // process here.
  if (std::optional<int> code = fand::ProgramArguments(argc, argv, kUsage, kVersion)) return *code;
  fand::TerminalConsole console;
  // The AccrualPost is a temporary destroyed once Run returns, so it never outlives the Dml and
  // Console it was given.
  return fand::RunHosted(fand::ProcessRun(console),
                         [](fand::Dml& dml, fand::Console& c) { fand::AccrualPost(dml, c).Run(); });
}

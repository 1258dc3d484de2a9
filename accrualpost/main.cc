// accrualpost: started by the host with DMLADDR set; takes no arguments.

#include <cstdio>
#include <cstring>

#include "accrualpost/accrualpost.h"
#include "common/exit_codes.h"
#include "common/startup.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::puts(
        "usage: accrualpost\n"
        "Posts the estimated purchases of host file BC04D02 into the journal BC00S06V.\n"
        "It is started by the host, which sets DMLADDR:\n"
        "  fandhost run DATABASE accrualpost\n"
        "Exit codes: 0 done, 1 a movement type that is not an estimated purchase (the host\n"
        "shows which), refused by the host or host failure, 210 error stop (the message is\n"
        "in host file KodChyba).");
    return fand::kExitOk;
  }
  fand::TerminalConsole console;
  return fand::RunHosted(fand::ProcessRun(console),
                         [](fand::Dml& dml, fand::Console& c) { fand::AccrualPost(dml, c).Run(); });
}

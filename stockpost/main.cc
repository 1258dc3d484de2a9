// stockpost: started by the host with DMLADDR set; takes no arguments.

#include <cstdio>
#include <cstring>

#include "common/exit_codes.h"
#include "common/startup.h"
#include "stockpost/stockpost.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::puts(
        "usage: stockpost\n"
        "Posts the stock movements of host file BQ1121 into the journal BC00S06W and the\n"
        "price-difference records BC06W06. It is started by the host, which sets DMLADDR:\n"
        "  fandhost run DATABASE stockpost\n"
        "Exit codes: 0 done, 1 refused by the host or host failure, 210 error stop\n"
        "(the message is in host file KodChyba).");
    return fand::kExitOk;
  }
  fand::TerminalConsole console;
  return fand::RunHosted(fand::ProcessRun(console),
                         [](fand::Dml& dml, fand::Console& c) { fand::StockPost(dml, c).Run(); });
}

// stockpost: started by the host with DMLADDR set; takes no arguments but --help and --version.

#include <optional>

#include "common/exit_codes.h"
#include "common/startup.h"
#include "stockpost/stockpost.h"

// Settles the command line first; only when that yields no exit code does one StockPost run on the
// Dml and Console that RunHosted hands over, and RunHosted's result becomes the exit code.
constexpr const char* kUsage =
    "usage: stockpost [--help | --version]\n"
    "Posts the stock movements of host file BQ1121 into the journal BC00S06W and the\n"
    "price-difference records BC06W06. It is started by the host, which sets DMLADDR:\n"
    "  fandhost run DATABASE stockpost\n"
    "It takes no arguments but --help and --version.\n"
    "Exit codes: 0 done, 1 refused by the host or host failure, 2 an argument given,\n"
    "210 error stop (the message is in host file KodChyba).\n";
constexpr const char* kVersion = "stockpost 1.1 (DML interface 0x29)";

int main(int argc, char** argv) {
  // The test is for a set value, not a nonzero one: a code of 0 also ends the program here, before
  // the console exists.
  if (std::optional<int> code = fand::ProgramArguments(argc, argv, kUsage, kVersion)) return *code;
  fand::TerminalConsole console;
  // The StockPost is a temporary, so its working fields last for a single Run.
  return fand::RunHosted(fand::ProcessRun(console),
                         [](fand::Dml& dml, fand::Console& c) { fand::StockPost(dml, c).Run(); });
}

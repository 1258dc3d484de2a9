// The pager of long output, as version-control tools have it: when standard output is a
// terminal, what the command writes there goes through the pager named by the
// environment (FANDHOST_PAGER, else PAGER; `less -FRX` when neither is set, which
// leaves a short text on the screen and ends at once). An empty pager or "cat" means
// none. Standard error stays on the terminal.

#ifndef FAND_HOST_CLI_PAGER_H_
#define FAND_HOST_CLI_PAGER_H_

namespace fand::host::cli {

// Starts the pager unless standard output is no terminal or none is wanted; from then
// on standard output (descriptor 1) is the pager's input. Once per process.
void StartPager();

// Ends the pager's input and waits until the pager has ended. Does nothing without one.
void FinishPager();

// Whether output goes to a pager that has ended before it read everything (the user
// quit it): then a failed write is no failure of the command.
bool PagerQuit();

}  // namespace fand::host::cli

#endif  // FAND_HOST_CLI_PAGER_H_

// A console that records what a program would show on the terminal.

#ifndef FAND_TESTS_SUPPORT_RECORDING_CONSOLE_H_
#define FAND_TESTS_SUPPORT_RECORDING_CONSOLE_H_

#include <string>
#include <vector>

#include "common/console.h"

namespace fand::testing {

// A console that records instead of drawing. Texts are kept in UTF-8 as a terminal
// would show them (TerminalText), so the markers read as ► and ◄.
class RecordingConsole : public Console {
 public:
  void WriteLine(std::string_view text) override { lines.push_back(TerminalText(text)); }
  void WaitForEnter() override { ++enters; }
  void DrawProgress(std::string_view text) override { draws.push_back(TerminalText(text)); }
  void EndProgress() override { ++ends; }

  std::vector<std::string> lines;  // start-up messages
  std::vector<std::string> draws;  // progress display, in order
  int enters = 0;                  // waits for Enter
  int ends = 0;                    // progress ended (the program body has ended)
};

}  // namespace fand::testing

#endif  // FAND_TESTS_SUPPORT_RECORDING_CONSOLE_H_

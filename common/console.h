// The console of a hosted program: the start-up messages, the wait for Enter and the
// progress display at row 1, column 1.
//
// Texts are Kamenický. The terminal console shows them in UTF-8, with the two
// markers 0x10 and 0x11 as the triangles ► and ◄. The progress display is drawn only
// when standard output is a terminal; tests read it through a recording console.

#ifndef FAND_COMMON_CONSOLE_H_
#define FAND_COMMON_CONSOLE_H_

#include <string>
#include <string_view>

#include "common/real.h"

namespace fand {

class Console {
 public:
  virtual ~Console() = default;
  // A start-up message and a line end.
  virtual void WriteLine(std::string_view text) = 0;
  // Waits until the user ends a line; the end of input counts as Enter.
  virtual void WaitForEnter() = 0;
  // Writes the text at row 1, column 1, without a line end; the terminal console puts
  // the cursor back where it was before.
  virtual void DrawTopLeft(std::string_view text) = 0;
};

// Standard output and standard input.
class TerminalConsole : public Console {
 public:
  TerminalConsole();
  void WriteLine(std::string_view text) override;
  void WaitForEnter() override;
  void DrawTopLeft(std::string_view text) override;

 private:
  bool is_terminal_;
};

// Kamenický text as the terminal shows it: UTF-8, the control codes 0x10 and 0x11 as
// ► and ◄ (the glyphs the console of the original system gave them).
std::string TerminalText(std::string_view text);

// What the terminal console writes to draw `text` at the top left: the cursor saved,
// moved to row 1, column 1, the text in UTF-8, the cursor restored.
std::string TopLeftDrawing(std::string_view text);

// The percentage display: "\x10P <p> %\x11", redrawn only when the rounded percentage
// changes. It starts at 0, so nothing is drawn while the percentage rounds to 0.
// `console` must outlive the display.
class ProgressDisplay {
 public:
  explicit ProgressDisplay(Console& console) : console_(console) {}
  void Show(Real rec_no, Real rec_total);
  int last_pct() const { return last_pct_; }

 private:
  Console& console_;
  int last_pct_ = 0;  // LastPct
};

}  // namespace fand

#endif  // FAND_COMMON_CONSOLE_H_

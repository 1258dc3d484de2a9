// The console of a hosted program: the start-up messages, the wait for Enter and the
// progress display on the line of the cursor.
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
  // Draws the progress text on the line of the cursor, over what the draw before
  // left there, without a line end.
  virtual void DrawProgress(std::string_view text) = 0;
  // Erases what the progress draws left, if they left anything; the program has ended.
  virtual void EndProgress() = 0;
};

// Standard output and standard input.
class TerminalConsole : public Console {
 public:
  TerminalConsole();
  void WriteLine(std::string_view text) override;
  void WaitForEnter() override;
  void DrawProgress(std::string_view text) override;
  void EndProgress() override;

 private:
  bool is_terminal_;
  bool drawn_ = false;  // a progress text is on the screen
};

// Kamenický text as the terminal shows it: UTF-8, the control codes 0x10 and 0x11 as
// ► and ◄ (the glyphs the console of the original system gave them).
std::string TerminalText(std::string_view text);

// What the terminal console writes to draw `text`: a carriage return, the text in
// UTF-8, the rest of the line erased, and a carriage return again, so that the line
// holds the text alone and whatever the terminal shows next (a message of the host)
// begins at its start and covers it. Nothing moves the cursor to another line, so
// nothing else on the screen is overwritten.
std::string ProgressDrawing(std::string_view text);
// What it writes at the end when it drew: the line erased, the cursor at its start.
inline constexpr std::string_view kProgressErasing = "\r\x1b[K";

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

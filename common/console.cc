#include "common/console.h"

#include <unistd.h>

#include <cstdio>

#include "common/kamenicky.h"

namespace fand {

std::string TerminalText(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\x10') {
      out += "\u25BA";
    } else if (c == '\x11') {
      out += "\u25C4";
    } else {
      out += KamenickyToUtf8(std::string_view(&c, 1));
    }
  }
  return out;
}

TerminalConsole::TerminalConsole() : is_terminal_(isatty(STDOUT_FILENO) == 1) {}

void TerminalConsole::WriteLine(std::string_view text) {
  std::string s = TerminalText(text);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void TerminalConsole::WaitForEnter() {
  int c;
  while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
  }
}

std::string TopLeftDrawing(std::string_view text) {
  // Save the cursor (DECSC), draw at row 1, column 1, and put the cursor back (DECRC), so
  // that whatever the terminal shows below keeps its place.
  return "\x1b"
         "7"
         "\x1b[1;1H" +
         TerminalText(text) +
         "\x1b"
         "8";
}

void TerminalConsole::DrawTopLeft(std::string_view text) {
  if (!is_terminal_) return;
  std::string s = TopLeftDrawing(text);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void ProgressDisplay::Show(Real rec_no, Real rec_total) {
  Real p = Round(rec_no / rec_total * Real(100));
  int pct = static_cast<int>(p.value());  // 0..100 for rec_no <= rec_total
  if (pct == last_pct_) return;
  last_pct_ = pct;
  console_.DrawTopLeft("\x10P " + std::to_string(pct) + " %\x11");
}

}  // namespace fand

/*
 * Converts Kamenický text to UTF-8 and writes it to standard output, flushing each time.
 * ProgressDisplay passes only changed percentages to DrawProgress, whose drawn_ flag tells
 * EndProgress whether there is anything to erase.
 */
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
  // An int, so that EOF stays distinct from the byte 0xFF.
  int c;
  while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
  }
}

std::string ProgressDrawing(std::string_view text) {
  return "\r" + TerminalText(text) + "\x1b[K\r";
}

void TerminalConsole::DrawProgress(std::string_view text) {
  if (!is_terminal_) return;
  std::string s = ProgressDrawing(text);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
  drawn_ = true;
}

void TerminalConsole::EndProgress() {
  if (!drawn_) return;
  std::fwrite(kProgressErasing.data(), 1, kProgressErasing.size(), stdout);
  std::fflush(stdout);
  drawn_ = false;
}

void ProgressDisplay::Show(Real rec_no, Real rec_total) {
  // Record 1 of 300 gives 0.33, rounded to 0, which last_pct_ starts with: nothing is drawn.
  // Record 2 gives 0.67, so 1 is drawn.
  Real p = Round(rec_no / rec_total * Real(100));
  int pct = static_cast<int>(p.value());  // 0..100 for rec_no <= rec_total
  if (pct == last_pct_) return;
  last_pct_ = pct;
  console_.DrawProgress("\x10P " + std::to_string(pct) + " %\x11");
}

}  // namespace fand

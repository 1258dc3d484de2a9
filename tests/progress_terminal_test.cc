// The programs' progress display on a real terminal: `fandhost run` on a
// pseudo-terminal whose screen already shows a line at the top. The display must be
// drawn on the cursor's line and erased at the end, so that nothing of the screen is
// overwritten, with the same draws as the display makes (the same texts, in the same
// order, none dropped or added). A small screen model plays the terminal.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <regex>
#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "stockpost/stockpost.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand {
namespace {

// A terminal screen of `rows` x `cols` cells: the characters, the cursor, and the
// control sequences that the host and the programs may write. An unknown sequence
// fails the test: the model must not pass over what it cannot show.
class Screen {
 public:
  Screen(int rows, int cols)
      : rows_(rows), cols_(cols), cells_(rows, std::vector<std::string>(cols, " ")) {}

  void Feed(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '\r') {
        col_ = 0;
        ++i;
      } else if (c == '\n') {
        LineFeed();
        ++i;
      } else if (c == '\b') {
        if (col_ > 0) --col_;
        ++i;
      } else if (c == 0x1b) {
        i = Escape(s, i);
      } else if (c < 0x20) {
        ADD_FAILURE() << "control byte " << int(c);
        ++i;
      } else {
        std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        Put(std::string(s.substr(i, n)));
        i += n;
      }
    }
  }

  std::string Row(int r) const {
    std::string out;
    for (const std::string& cell : cells_[r]) out += cell;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  int row() const { return row_; }
  int addressed() const { return addressed_; }  // cursor positionings to a row and column

 private:
  void Put(const std::string& ch) {
    if (col_ >= cols_) {
      col_ = 0;
      LineFeed();
    }
    cells_[row_][col_++] = ch;
  }
  void LineFeed() {
    if (row_ + 1 < rows_) {
      ++row_;
      return;
    }
    cells_.erase(cells_.begin());
    cells_.emplace_back(cols_, " ");
  }
  void EraseLine(int mode) {
    int from = mode == 0 ? col_ : 0, to = mode == 1 ? col_ + 1 : cols_;
    for (int k = from; k < to && k < cols_; ++k) cells_[row_][k] = " ";
  }
  std::size_t Escape(std::string_view s, std::size_t i) {
    if (i + 1 >= s.size()) {
      ADD_FAILURE() << "a lone ESC at the end";
      return s.size();
    }
    char kind = s[i + 1];
    if (kind == '7') {
      saved_ = {row_, col_};
      return i + 2;
    }
    if (kind == '8') {
      row_ = saved_[0];
      col_ = saved_[1];
      return i + 2;
    }
    if (kind != '[') {
      ADD_FAILURE() << "unknown sequence ESC " << kind;
      return i + 2;
    }
    std::size_t j = i + 2;
    std::vector<int> params{0};
    while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) {
      if (s[j] == ';') {
        params.push_back(0);
      } else {
        params.back() = params.back() * 10 + (s[j] - '0');
      }
      ++j;
    }
    if (j >= s.size()) {
      ADD_FAILURE() << "a sequence cut off";
      return s.size();
    }
    int p = params[0];
    switch (s[j]) {
      case 'H':
      case 'f':
        ++addressed_;
        row_ = std::max(1, p) - 1;
        col_ = std::max(1, params.size() > 1 ? params[1] : 1) - 1;
        break;
      case 'K':
        EraseLine(p);
        break;
      case 'G':
        col_ = std::max(1, p) - 1;
        break;
      case 'm':
        break;
      default:
        ADD_FAILURE() << "unknown sequence ESC [ ... " << s[j];
    }
    return j + 1;
  }

  int rows_, cols_;
  std::vector<std::vector<std::string>> cells_;
  int row_ = 0, col_ = 0;
  std::array<int, 2> saved_{0, 0};
  int addressed_ = 0;
};

// Runs `command` under /bin/sh on a new pseudo-terminal of 24 x 80; returns all it
// wrote there and the exit status.
std::string RunOnTerminal(const std::string& command, int& exit_code) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return "";
  }
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) {
      ADD_FAILURE() << "no end after 30 s";
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO: the child side is closed
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::vector<std::string> DrawsIn(const std::string& output) {
  std::vector<std::string> draws;
  std::regex draw("►P [0-9]+ %◄");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), draw);
       it != std::sregex_iterator(); ++it) {
    draws.push_back(it->str());
  }
  return draws;
}

TEST(ProgressOnTerminal, IsDrawnOnTheCursorLineAndErasedLeavingTheScreenAsItWas) {
  struct Case {
    const char* name;
    const char* mending;  // SQL applied to the examples
    int exit_code;
  } cases[] = {
      {"normal end", "", kExitOk},
      {"error stop", "DELETE FROM BS1006 WHERE SuAu = '501200'", kExitErrorStop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HostDb expected, db;
    for (testing::HostDb* d : {&expected, &db}) {
      d->LoadExamples();
      if (*c.mending) d->Exec(c.mending);
    }
    // The draws the display makes, as a recording console hears them.
    testing::RunResult reference =
        testing::RunInProcess(expected, [](Dml& d, Console& con) { StockPost(d, con).Run(); });
    ASSERT_EQ(reference.exit_code, c.exit_code);
    ASSERT_GT(reference.draws.size(), 5u);

    int exit_code = -1;
    std::string output =
        RunOnTerminal("printf 'total 772\\n'; exec " + testing::BinPath("fandhost") +
                          " run --quiet '" + db.path() + "' " + testing::BinPath("stockpost"),
                      exit_code);
    EXPECT_EQ(exit_code, c.exit_code) << output;
    EXPECT_EQ(DrawsIn(output), reference.draws) << output;

    Screen screen(24, 80);
    screen.Feed(output);
    EXPECT_EQ(screen.addressed(), 0) << "the cursor was put to a row and column";
    EXPECT_EQ(screen.Row(0), "total 772");
    for (int r = 1; r < 24; ++r) EXPECT_EQ(screen.Row(r), "") << "row " << r + 1;
    EXPECT_EQ(screen.row(), 1) << "the cursor stays on the line after the shell's";
  }
}

}  // namespace
}  // namespace fand

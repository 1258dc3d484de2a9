// Start and stop of a hosted program, against a fake host: DMLADDR, the two start-up
// messages, refusal, the exit action and the exit codes.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "common/exit_codes.h"
#include "common/startup.h"
#include "common/wire.h"
#include "tests/support/recording_console.h"

namespace fand {
namespace {

using testing::RecordingConsole;

// Answers every request with success and zeroed results, or refuses Connect.
class FakeHost : public Channel {
 public:
  // The operation code is the first byte of a request. It is noted before the failure check, so a
  // request that breaks the link still shows up in ops.
  std::vector<std::uint8_t> Call(std::span<const std::uint8_t> request) override {
    ops.push_back(static_cast<wire::Op>(request[0]));
    if (fail) throw ChannelError("the peer has gone");
    // Only Connect is refused. A Disconnect sent afterwards gets the ordinary reply, which lets a
    // test see the whole way out after a refusal.
    if (refuse && ops.back() == wire::Op::kConnect) {
      return {static_cast<std::uint8_t>(wire::Status::kRefused)};
    }
    std::vector<std::uint8_t> reply(16, 0);
    return reply;
  }
  int Count(wire::Op op) const { return static_cast<int>(std::count(ops.begin(), ops.end(), op)); }

  bool refuse = false;
  bool fail = false;  // the link breaks at the first request
  std::vector<wire::Op> ops;
};

// Holds everything a run touches, so a test can look at it after RunHosted has returned. Start
// hands out pointers and references into this object, so it has to stay in place for the whole
// call.
struct Started {
  int code;
  RecordingConsole console;
  FakeHost host;
  // Stays -1 when open_channel is not called. A DMLADDR that is no number would give 0, so the two
  // cases cannot be confused.
  long entry = -1;
  bool body_ran = false;
  struct : Diagnostics {
    void Line(std::string_view text) override { lines.emplace_back(text); }
    std::vector<std::string> lines;
  } diagnostics;
};

// Runs one hosted program against the parts of s and leaves the exit code there. A missing dmladdr
// stands for an unset variable, which is distinct from an empty string.
void Start(
    Started& s, std::optional<std::string> dmladdr, std::function<void(Dml&)> body = [](Dml&) {}) {
  HostedRun run;
  run.dmladdr = std::move(dmladdr);
  run.console = &s.console;
  run.diagnostics = &s.diagnostics;
  run.open_channel = [&s](long entry) -> std::unique_ptr<Channel> {
    s.entry = entry;
    // The run takes ownership of the channel it opens, while the fake host must outlive it for its
    // ops to be examined. This wrapper is what the run may destroy; it only passes requests on to
    // s.host.
    struct Borrowed : Channel {
      explicit Borrowed(Channel& c) : c_(c) {}
      std::vector<std::uint8_t> Call(std::span<const std::uint8_t> r) override {
        return c_.Call(r);
      }
      Channel& c_;
    };
    return std::make_unique<Borrowed>(s.host);
  };
  s.code = RunHosted(run, [&](Dml& dml, Console&) {
    // Set before the body is called, so a body that throws still counts as having run.
    s.body_ran = true;
    body(dml);
  });
}

TEST(StartupTest, DmlAddrIsReadAsDecimalOfAtMostSixCharacters) {
  struct Case {
    const char* raw;
    long entry;
  };
  // The cut to six characters comes before the reading: "1234567" gives 123456, and the blank in "
  // 12345" uses up one of the six places. Whatever is not a positive number gives 0.
  for (const Case& c : std::initializer_list<Case>{
           {"7", 7},
           {"1234567", 123456},
           {" 12345", 12345},
           {"abc", 0},
           {"12a", 0},
           {"      ", 0},
           {"0", 0},
           {"-5", 0},
       }) {
    EXPECT_EQ(ParseDmlAddr(c.raw), c.entry) << '"' << c.raw << '"';
  }
}

TEST(StartupTest, WithoutDmlAddrTheFirstMessageAndEnter) {
  // An unset variable and an empty one must behave alike.
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    Started s;
    Start(s, value);
    EXPECT_EQ(s.code, kExitOk);
    ASSERT_EQ(s.console.lines.size(), 1u);
    EXPECT_EQ(s.console.lines[0],
              "start a program using FANDDML only by exec() in a FAND-procedure");
    EXPECT_EQ(s.console.enters, 1);
    EXPECT_EQ(s.entry, -1) << "the host must not be called";
    EXPECT_FALSE(s.body_ran);
  }
}

TEST(StartupTest, NotANumberGivesTheSecondMessage) {
  // A written "0" cannot be told from a text that is no number, since both are read as 0. In
  // either case no request goes out, not even a Disconnect.
  for (const char* raw : {"letters", "0", "      "}) {
    Started s;
    Start(s, raw);
    EXPECT_EQ(s.code, kExitOk);
    ASSERT_EQ(s.console.lines.size(), 1u) << raw;
    EXPECT_EQ(s.console.lines[0],
              "program using FANDDML started from FAND version without DML support");
    EXPECT_EQ(s.console.enters, 1);
    EXPECT_TRUE(s.host.ops.empty());
  }
}

TEST(StartupTest, RefusalEndsWithOneAfterTheExitActionDisconnects) {
  Started s;
  s.host.refuse = true;
  Start(s, "1234567");
  EXPECT_EQ(s.entry, 123456);
  EXPECT_EQ(s.code, kExitRefused);
  EXPECT_FALSE(s.body_ran);
  EXPECT_EQ(s.host.ops, (std::vector<wire::Op>{wire::Op::kConnect, wire::Op::kDisconnect}));
}

// What goes wrong on the program's side is said through the run's diagnostics, once.
TEST(StartupTest, FailuresAreSaidThroughTheDiagnosticsOnce) {
  {
    Started s;
    // The link breaks at Connect, and a Disconnect tried after it would fail as well. Comparing
    // the whole list makes sure that only the first failure is said.
    s.host.fail = true;
    Start(s, "5");
    EXPECT_EQ(s.code, kExitRefused);
    EXPECT_EQ(s.diagnostics.lines,
              std::vector<std::string>{"the host cannot be reached: the peer has gone"});
  }
  {
    Started s;
    Start(s, "5", [](Dml&) { throw std::runtime_error("out of memory"); });
    EXPECT_EQ(s.code, kExitRefused);
    EXPECT_EQ(s.diagnostics.lines, std::vector<std::string>{"program failure: out of memory"});
  }
}

TEST(StartupTest, ExitActionDisconnectsOnEveryWayOut) {
  struct Case {
    const char* name;
    std::function<void(Dml&)> body;
    int code;
  };
  // The four ways out are a plain return, ReportError, a thrown ProgramExit and an exception of
  // another kind. Each must send Disconnect exactly once and as the last request.
  for (const Case& c : std::initializer_list<Case>{
           {"normal end", [](Dml&) {}, kExitOk},
           {"error stop",
            [](Dml& dml) {
              // The handles are made up: the fake host looks at nothing in a request beyond its
              // operation code.
              std::array<FileHandle, 2> close{FileHandle{1}, FileHandle{2}};
              ReportError(dml, close, "chyba", Real(17));
            },
            kExitErrorStop},
           {"host failure", [](Dml&) { throw ProgramExit{kExitRefused}; }, kExitRefused},
           {"program failure", [](Dml&) { throw std::runtime_error("x"); }, kExitRefused},
       }) {
    Started s;
    Start(s, "42", c.body);
    EXPECT_EQ(s.code, c.code) << c.name;
    EXPECT_EQ(s.console.ends, 1) << c.name << ": the progress display is erased";
    EXPECT_EQ(s.host.ops.front(), wire::Op::kConnect) << c.name;
    EXPECT_EQ(s.host.ops.back(), wire::Op::kDisconnect) << c.name;
    EXPECT_EQ(s.host.Count(wire::Op::kDisconnect), 1) << c.name;
  }
}

TEST(StartupTest, ErrorStopAppendsThenClosesTheList) {
  Started s;
  Start(s, "42", [](Dml& dml) {
    std::array<FileHandle, 3> close{FileHandle{1}, FileHandle{2}, FileHandle{3}};
    ReportError(dml, close, "chyba", Real(17));
  });
  EXPECT_EQ(s.code, kExitErrorStop);
  using wire::Op;
  // The error record is written completely, from finding its file and two fields to the append,
  // before the first close. Then comes one CloseFile for each of the three handles, and Disconnect
  // ends the run.
  std::vector<Op> expected{Op::kConnect,     Op::kFileByName,     Op::kFieldByName,
                           Op::kFieldByName, Op::kOpenForWriting, Op::kSetString,
                           Op::kSetReal,     Op::kAppendRecord,   Op::kCloseFile,
                           Op::kCloseFile,   Op::kCloseFile,      Op::kDisconnect};
  EXPECT_EQ(s.host.ops, expected);
}

TEST(ProgressTest, DrawsOnlyWhenTheRoundedPercentageChanges) {
  RecordingConsole console;
  ProgressDisplay progress(console);
  for (int i = 1; i <= 100; ++i) progress.Show(Real(i), Real(100));
  ASSERT_EQ(console.draws.size(), 100u);
  EXPECT_EQ(console.draws.front(), "►P 1 %◄");
  EXPECT_EQ(console.draws.back(), "►P 100 %◄");

  RecordingConsole slow;
  ProgressDisplay big(slow);
  // Ten steps make one percent, and halves round up: 5 of 1000 is 0.5 % and draws 1, while 995 is
  // 99.5 % and already draws 100. That gives 100 draws for 1000 calls.
  for (int i = 1; i <= 1000; ++i) big.Show(Real(i), Real(1000));
  EXPECT_EQ(slow.draws.size(), 100u);
  EXPECT_EQ(slow.draws.front(), "►P 1 %◄");  // 1..4 of 1000 round to 0: nothing drawn

  RecordingConsole none;
  ProgressDisplay zero(none);
  zero.Show(Real(1), Real(1000));
  EXPECT_TRUE(none.draws.empty());
}

}  // namespace
}  // namespace fand

namespace fand {
namespace {

TEST(ProgressTest, TerminalDrawingStaysOnTheCursorLine) {
  // The bytes 0x10 and 0x11 come out as the two arrowheads. The drawing starts at the left edge,
  // erases what a longer text left behind it and returns to the left edge, so the next drawing
  // covers this one.
  EXPECT_EQ(ProgressDrawing("\x10P 42 %\x11"), "\r►P 42 %◄\x1b[K\r");
  EXPECT_EQ(kProgressErasing, "\r\x1b[K");
}

}  // namespace
}  // namespace fand

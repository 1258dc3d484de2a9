// The process channel when a peer fails: a host that dies, a program that dies, and a
// message that is not a batch of requests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/exit_codes.h"
#include "common/frame.h"
#include "common/process_channel.h"
#include "common/startup.h"
#include "common/wire.h"
#include "host/engine/server.h"
#include "host/engine/session.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/recording_console.h"

namespace fand {
namespace {

using Clock = std::chrono::steady_clock;
using testing::HostDb;

struct Pair {
  int host = -1, program = -1;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0)
      host = fds[0], program = fds[1];
  }
};

// Appends one KodChyba record through the layer (posted: no reply is waited for).
void AppendError(Dml& dml, std::string_view text) {
  FileHandle f = dml.FileByName("KodChyba"_k);
  FieldHandle h = dml.FieldByName(f, "Hlaseni"_k);
  dml.OpenForWriting(f);
  dml.SetString(f, h, text);
  dml.AppendRecord(f);
}

TEST(ProcessChannel, AProgramWhoseHostDiesEndsWithinASecond) {
  HostDb db;
  for (int i = 0; i < 3; ++i) db.Add("BS1206", {{"DP", std::to_string(100 + i)}});
  Pair p;
  ASSERT_GE(p.host, 0);
  pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    close(p.program);
    host::Session session(db.path(), [](std::string_view) {});
    std::thread serve([&] { host::ServeChannel(session, p.host, [](std::string_view) {}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    raise(SIGKILL);  // mid-run: no reply, no close of the region
  }
  close(p.host);

  Clock::time_point died;
  std::thread reaper([&] {
    int status = 0;
    waitpid(host, &status, 0);
    died = Clock::now();
  });
  testing::RecordingConsole console;
  HostedRun run;
  run.dmladdr = "7";
  run.console = &console;
  run.open_channel = [&](long) -> std::unique_ptr<Channel> {
    return std::make_unique<ProcessChannel>(p.program);
  };
  ::testing::internal::CaptureStderr();
  int code = RunHosted(run, [](Dml& dml, Console&) {
    // A program that would never end by itself: it searches and reads for ever.
    FileHandle f = dml.FileByName("BS1206"_k);
    KeyHandle k = dml.KeyByName(f, ""_k);
    dml.OpenFile(f, 2);
    SearchValue v;
    for (;;) {
      dml.KeySetString(v, "101", 1);
      if (dml.KeySearch(f, k, v)) dml.ReadRecord(f);
      dml.AtEnd(f);
    }
  });
  Clock::time_point ended = Clock::now();
  std::string shown = ::testing::internal::GetCapturedStderr();
  reaper.join();
  EXPECT_EQ(code, kExitRefused);
  EXPECT_LT(ended - died, std::chrono::seconds(1));
  EXPECT_NE(shown.find("the host cannot be reached: the host has gone"), std::string::npos)
      << shown;
}

TEST(ProcessChannel, StockpostWhoseHostIsKilledMidRunEndsWithinASecond) {
  HostDb db;
  db.AddReceiptCodeLists();
  // Receipts enough for many seconds of posting.
  db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400000) "
      "INSERT INTO BQ1121 (SklPolA, ZavStrA, ZavStrB, Doklad, DP, CenaU, MnozMatA, Zakazka, Stroj,"
      " VykonB, SpecVyk, Pozemek, MS, ZnakV, Znak, poradi) SELECT '000000000000123', 'S1', 'S1',"
      " '000042', '100', 100.5, 4, '0000000000', '000000', '0000', '00', '00000', '01', '0', '1', "
      "i FROM n");
  Pair p;
  ASSERT_GE(p.host, 0);
  pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    close(p.program);
    host::Session session(db.path(), [](std::string_view) {});
    std::thread serve([&] { host::ServeChannel(session, p.host, [](std::string_view) {}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    raise(SIGKILL);
  }
  close(p.host);
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    int flags = fcntl(p.program, F_GETFD);
    fcntl(p.program, F_SETFD, flags & ~FD_CLOEXEC);
    dup2(err[1], 2);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    setenv("DMLADDR", std::to_string(p.program).c_str(), 1);
    std::string bin = testing::BinPath("stockpost");
    execl(bin.c_str(), "stockpost", static_cast<char*>(nullptr));
    _exit(kExitCannotExec);
  }
  close(p.program);
  close(err[1]);
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);
  Clock::time_point died = Clock::now();
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(waitpid(program, &status, 0), program);
  Clock::time_point ended = Clock::now();
  std::string shown;
  char buf[512];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof buf)) > 0) shown.append(buf, static_cast<std::size_t>(n));
  close(err[0]);
  EXPECT_LT(ended - died, std::chrono::seconds(1));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitRefused);
  EXPECT_NE(shown.find("the host cannot be reached: the host has gone"), std::string::npos)
      << shown;
}

TEST(ProcessChannel, WhatADeadProgramPostedIsAppended) {
  HostDb db;
  Pair p;
  ASSERT_GE(p.host, 0);
  pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    close(p.host);
    ProcessChannel channel(p.program);
    Dml dml(channel);
    if (!dml.Connect(0)) _exit(3);
    for (const char* t : {"first", "second", "third"}) AppendError(dml, t);
    raise(SIGKILL);  // the appends are posted, never sent with a call
  }
  close(p.program);
  std::vector<std::string> shown;
  {
    host::Session session(db.path(), [&](std::string_view l) { shown.emplace_back(l); });
    host::ServeChannel(session, p.host, [&](std::string_view l) { shown.emplace_back(l); });
    session.Finish();
  }
  close(p.host);
  int status = 0;
  waitpid(program, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  auto rows = db.Rows("KodChyba");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2]["Hlaseni"], "third");
  EXPECT_TRUE(shown.empty()) << shown[0];
}

// The host serves posted requests as the program writes them, before the batch that
// sends them: a failed one is shown while the program goes on, nothing posted after it
// is served, and the program learns of it at its next operation that waits.
TEST(ProcessChannel, PostedRequestsAreServedAsTheyComeAndNothingAfterAFailedOne) {
  HostDb db;
  Pair p;
  ASSERT_GE(p.host, 0);
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::string> shown;
  auto sink = [&](std::string_view l) {
    std::lock_guard<std::mutex> lock(m);
    shown.emplace_back(l);
    changed.notify_all();
  };
  host::Session session(db.path(), sink);
  std::thread serve([&] {
    host::ServeChannel(session, p.host, sink);
    close(p.host);
  });
  {
    ProcessChannel channel(p.program);
    Dml dml(channel);
    ASSERT_TRUE(dml.Connect(0));
    AppendError(dml, "before");
    FileHandle f = dml.FileByName("KodChyba"_k);  // sends the posted ones
    FieldHandle h = dml.FieldByName(f, "Hlaseni"_k);
    dml.HostMessage("streamed");
    dml.SetString(f, FieldHandle{999999}, "x");  // no such field: a host error
    dml.SetString(f, h, "after");
    dml.AppendRecord(f);
    EXPECT_TRUE(dml.has_posted());
    {
      std::unique_lock<std::mutex> lock(m);
      EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] {
        return shown.size() >= 2;
      })) << "the posted requests were not served before the batch";
    }
    EXPECT_THROW(dml.RecordCount(f), ProgramExit);
  }
  serve.join();
  session.Finish();
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[0], "streamed");
  EXPECT_EQ(db.Count("KodChyba"), 1u);
}

TEST(ProcessChannel, AMalformedBatchIsAHostErrorThatChangesNothing) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> tail;  // what follows a well-formed AppendRecord request
  };
  for (const Case& c : std::initializer_list<Case>{
           {"length beyond the batch", {200, 0, 0, 0, 1, 2, 3}},
           {"ends inside a length", {1, 0}},
       }) {
    HostDb db;
    Pair p;
    ASSERT_GE(p.host, 0);
    std::vector<std::string> shown;
    host::Session session(db.path(), [&](std::string_view l) { shown.emplace_back(l); });
    std::thread serve([&] {
      host::ServeChannel(session, p.host, [&](std::string_view l) { shown.emplace_back(l); });
      close(p.host);
    });
    {
      ProcessChannel channel(p.program);
      Dml dml(channel);
      ASSERT_TRUE(dml.Connect(0));
      AppendError(dml, "appended");
      FileHandle f = dml.FileByName("KodChyba"_k);  // sends the posted ones
      // Another append, then bytes that are no request: none of it is served.
      std::vector<std::uint8_t> batch = {5, 0, 0, 0,
                                         static_cast<std::uint8_t>(wire::Op::kAppendRecord)};
      for (int i = 0; i < 4; ++i) batch.push_back(static_cast<std::uint8_t>(f.id >> (8 * i)));
      batch.insert(batch.end(), c.tail.begin(), c.tail.end());
      std::span<const std::uint8_t> reply = channel.SendRawBatch(batch);
      ASSERT_FALSE(reply.empty()) << c.name;
      EXPECT_EQ(reply[0], static_cast<std::uint8_t>(wire::Status::kHostError)) << c.name;
      // The run has ended: the host serves nothing more.
      EXPECT_THROW(dml.RecordCount(f), ProgramExit) << c.name;
    }
    serve.join();
    session.Finish();
    ASSERT_FALSE(shown.empty()) << c.name;
    EXPECT_NE(shown[0].find("malformed message from the program"), std::string::npos) << shown[0];
    EXPECT_EQ(db.Count("KodChyba"), 1u) << c.name;
  }
}

// The host serves posted requests as they come, and cannot tell the last one posted
// from the request that the batch after it waits for: the last one it took must still
// get its whole reply (here the record of a ReadRecord), not the status alone.
TEST(ProcessChannel, ARequestTakenAsPostedBeforeItsBatchStillGetsItsWholeReply) {
  HostDb db;
  db.Exec("INSERT INTO KodChyba (Hlaseni) VALUES ('stored')");
  Pair p;
  ASSERT_GE(p.host, 0);
  host::Session session(db.path(), [](std::string_view) {});
  std::thread serve([&] {
    host::ServeChannel(session, p.host, [](std::string_view) {});
    close(p.host);
  });
  {
    ProcessChannel channel(p.program);
    Dml dml(channel);
    ASSERT_TRUE(dml.Connect(0));
    FileHandle f = dml.FileByName("KodChyba"_k);
    dml.OpenFileDefault(f);
    ASSERT_EQ(dml.RecordCount(f), 1);  // nothing posted is left
    std::vector<std::uint8_t> batch = {5, 0, 0, 0,
                                       static_cast<std::uint8_t>(wire::Op::kReadRecord)};
    for (int i = 0; i < 4; ++i) batch.push_back(static_cast<std::uint8_t>(f.id >> (8 * i)));
    channel.Post(std::span(batch).subspan(4));
    // Time for the host to take it as posted; if it has not, the batch serves it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::span<const std::uint8_t> reply = channel.SendRawBatch(batch);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], static_cast<std::uint8_t>(wire::Status::kOk));
    std::string_view bytes(reinterpret_cast<const char*>(reply.data()), reply.size());
    EXPECT_NE(bytes.find("stored"), std::string_view::npos) << "the reply carries no record";
    dml.Disconnect();
  }
  serve.join();
  session.Finish();
}

// What a program does when the peer at DMLADDR does not take it over: each way ends
// within the answer limit, with exit code 1, one message naming the cause, and nothing
// sent after the Connect.
TEST(ProcessChannel, APeerThatDoesNotTakeTheProgramOverEndsItAtOnceWithOneMessage) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> answer;  // written after the Connect frame was read
    bool close;                        // then the peer closes its end
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"no answer", {}, false, "the host cannot be reached: no answer within 0.3 s"},
      {"closed", {}, true, "the host cannot be reached: the host closed the channel"},
      {"garbage", {3, 0, 0, 0, 'x', 'y', 'z'}, false, "the host did not take the program over"},
      {"huge length",
       {0xFF, 0xFF, 0xFF, 0xFF},
       false,
       "the host cannot be reached: frame of 4294967295"},
      {"part of a frame",
       {10, 0, 0, 0, 0, 1},
       false,
       "the host cannot be reached: no answer within 0.3 s"},
      {"taken over without a region", {1, 0, 0, 0, 0}, false, "without a channel region"},
  };
  std::signal(SIGPIPE, SIG_IGN);  // as OpenProcessChannel does for the program
  for (const Case& c : cases) {
    Pair p;
    ASSERT_GE(p.host, 0);
    std::size_t after = 0;  // bytes the program sent after its Connect
    std::thread peer([&] {
      std::vector<std::uint8_t> connect;
      if (!ReadFrame(p.host, connect)) return;
      if (!c.answer.empty()) (void)!write(p.host, c.answer.data(), c.answer.size());
      if (!c.close) {
        // Until the program closes its end, or for long enough to tell a hang.
        pollfd w{p.host, POLLIN, 0};
        char buf[256];
        while (poll(&w, 1, 3000) > 0) {
          ssize_t n = read(p.host, buf, sizeof buf);
          if (n <= 0) break;
          after += static_cast<std::size_t>(n);
        }
      }
      close(p.host);
    });
    testing::RecordingConsole console;
    HostedRun run;
    run.dmladdr = "7";
    run.console = &console;
    run.open_channel = [&](long) -> std::unique_ptr<Channel> {
      return std::make_unique<ProcessChannel>(p.program, 300);
    };
    bool body = false;
    Clock::time_point t0 = Clock::now();
    ::testing::internal::CaptureStderr();
    int code = RunHosted(run, [&](Dml&, Console&) { body = true; });
    std::string shown = ::testing::internal::GetCapturedStderr();
    Clock::time_point t1 = Clock::now();
    peer.join();
    EXPECT_EQ(code, kExitRefused) << c.name;
    EXPECT_FALSE(body) << c.name;
    EXPECT_LT(t1 - t0, std::chrono::seconds(2)) << c.name;
    EXPECT_EQ(after, 0u) << c.name;
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << c.name << ": " << shown;
    EXPECT_NE(shown.find(c.shown), std::string::npos) << c.name << ": " << shown;
  }
}

}  // namespace
}  // namespace fand

// `fandhost run` and the program's process: the run ends when the program ends, not
// when the last holder of the channel closes it, and the program gets the standard
// three descriptors and the channel, nothing else.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/dml.h"
#include "common/process_channel.h"
#include "host/engine/server.h"
#include "host/engine/session.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand {
namespace {

using Clock = std::chrono::steady_clock;
using testing::HostDb;

// A run whose program leaves a background child behind, holding the channel it
// inherited: over the socket (before Connect), and in the shared region after it.
TEST(HostProgramProcess, TheRunEndsWhenTheProgramEndsThoughAChildHoldsTheChannel) {
  if (testing::ChannelUnderTest() == testing::TestChannel::kProcess)
    GTEST_SKIP() << "channel-independent";
  {
    HostDb db;
    Clock::time_point t0 = Clock::now();
    testing::RunResult r =
        testing::RunCommand({testing::BinPath("fandhost"), "run", "--quiet", db.path(), "/bin/sh",
                             "-c", "sleep 3 >/dev/null 2>&1 & exit 4"});
    EXPECT_EQ(r.exit_code, 4) << r.output;
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500)) << r.output;
  }
  {
    HostDb db;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      close(fds[0]);
      ProcessChannel channel(fds[1]);
      Dml dml(channel);
      if (!dml.Connect(0)) _exit(3);
      FileHandle f = dml.FileByName("KodChyba"_k);
      FieldHandle h = dml.FieldByName(f, "Hlaseni"_k);
      dml.OpenForWriting(f);
      dml.SetString(f, h, "posted");
      dml.AppendRecord(f);  // posted, never sent with a call
      if (fork() == 0) {
        // Holds the socket and the region, and nothing of the test's own.
        int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
        sleep(3);
        _exit(0);
      }
      _exit(0);  // no Disconnect
    }
    close(fds[1]);
    int watch = static_cast<int>(syscall(SYS_pidfd_open, program, 0));
    ASSERT_GE(watch, 0);
    Clock::time_point t0 = Clock::now();
    {
      host::Session session(db.path(), [](std::string_view) {});
      host::ServeChannel(
          session, fds[0], [](std::string_view) {}, watch);
      session.Finish();
    }
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
    close(watch);
    close(fds[0]);
    int status = 0;
    waitpid(program, &status, 0);
    EXPECT_EQ(db.Count("KodChyba"), 1u);  // what the program posted still counts
  }
}

// The descriptors the program sees, with fandhost started with an extra descriptor
// open and with standard input and output closed.
TEST(HostProgramProcess, TheProgramGetsTheStandardThreeAndTheChannelOnly) {
  if (testing::ChannelUnderTest() == testing::TestChannel::kProcess)
    GTEST_SKIP() << "channel-independent";
  HostDb db;
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(err[1], 2);
    close(err[0]);
    close(err[1]);
    int extra = open("/dev/null", O_RDONLY);  // inherited by fandhost, not for the program
    dup2(extra, 9);
    close(0);
    close(1);
    std::string bin = testing::BinPath("fandhost");
    execl(bin.c_str(), "fandhost", "run", "--quiet", db.path().c_str(), "/bin/sh", "-c",
          "set -- /proc/$$/fd/*; echo \"channel $DMLADDR $*\" >&2", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(err[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  std::istringstream in(out);
  std::string word;
  int channel = -1;
  std::set<int> open;
  while (in >> word) {
    if (word == "channel") {
      in >> channel;
    } else if (word.starts_with("/proc/")) {
      open.insert(std::stoi(word.substr(word.rfind('/') + 1)));
    }
  }
  EXPECT_GE(channel, 3) << out;
  // Reading the directory of descriptors takes the lowest free one while it lists.
  int listing = channel == 3 ? 4 : 3;
  EXPECT_EQ(open, (std::set<int>{0, 1, 2, channel, listing})) << out;
}

// The program starts with the dispositions a program expects, whatever fandhost set
// for itself (it ignores SIGPIPE and SIGXFSZ and catches SIGINT and SIGTERM during a
// run), and with no signal blocked.
TEST(HostProgramProcess, TheProgramStartsWithTheUsualSignalDispositions) {
  if (testing::ChannelUnderTest() == testing::TestChannel::kProcess)
    GTEST_SKIP() << "channel-independent";
  HostDb db;
  testing::RunResult r =
      testing::RunCommand({testing::BinPath("fandhost"), "run", "--quiet", db.path(), "/bin/sh",
                           "-c", "exec grep -E '^Sig(Ign|Blk)' /proc/self/status"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto mask = [&](const std::string& field) {
    std::size_t at = r.output.find(field + ":");
    return at == std::string::npos ? ~0ull : std::stoull(r.output.substr(at + 7), nullptr, 16);
  };
  for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM}) {
    EXPECT_EQ(mask("SigIgn") & (1ull << (sig - 1)), 0u) << "signal " << sig << "\n" << r.output;
  }
  EXPECT_EQ(mask("SigBlk"), 0u) << r.output;
}

// A program that sends garbage before Connect: the host shows the first failure and
// ends the link, instead of one message per frame and one for the broken channel.
TEST(HostProgramProcess, GarbageBeforeConnectGivesOneHostMessage) {
  if (testing::ChannelUnderTest() == testing::TestChannel::kProcess)
    GTEST_SKIP() << "channel-independent";
  HostDb db;
  testing::RunResult r = testing::RunCommand(
      {testing::BinPath("fandhost"), "run", "--quiet", db.path(), "/bin/sh", "-c",
       "printf '\\002\\000\\000\\000\\000F' >&$DMLADDR; "
       "for i in 1 2 3; do printf '\\001\\000\\000\\000\\010' >&$DMLADDR; done; sleep 0.2; exit "
       "1"});
  EXPECT_NE(r.exit_code, 0) << r.output;  // 1, or SIGPIPE when it writes after the end
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = r.output.find("fandhost: ", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 1u) << r.output;
  EXPECT_NE(r.output.find("fandhost: host error 608: malformed request of operation 0"),
            std::string::npos)
      << r.output;
}

}  // namespace
}  // namespace fand

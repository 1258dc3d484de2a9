// Two at once: a command while a run holds the database, a wait for another
// connection's lock, and a run interrupted by SIGINT or SIGTERM.
//
// The interrupted runs need a program that stays in the middle of its run: this test
// binary is that program when FAND_TEST_WAITING_PROGRAM is set (see kAsProgram).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/dml.h"
#include "common/exit_codes.h"
#include "common/process_channel.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand {
namespace {

using Clock = std::chrono::steady_clock;
using testing::HostDb;

// As a program under fandhost: appends one KodChyba record, asks for the file's count
// (so the append has been served), says "appended <its process id>" on standard error
// and waits to be ended (or for its host to go). FAND_TEST_WAITING_PROGRAM=deaf ignores
// SIGTERM.
const bool kAsProgram = [] {
  const char* mode = std::getenv("FAND_TEST_WAITING_PROGRAM");
  const char* addr = std::getenv("DMLADDR");
  if (!mode || !addr) return false;
  if (std::string(mode) == "deaf") signal(SIGTERM, SIG_IGN);
  int fd = static_cast<int>(std::strtol(addr, nullptr, 10));
  ProcessChannel channel(fd);
  Dml dml(channel);
  if (!dml.Connect(0)) _exit(3);
  FileHandle f = dml.FileByName("KodChyba"_k);
  FieldHandle h = dml.FieldByName(f, "Hlaseni"_k);
  dml.OpenForWriting(f);
  dml.SetString(f, h, "half a run");
  dml.AppendRecord(f);
  dml.RecordCount(f);
  std::string line = "appended " + std::to_string(getpid()) + "\n";
  [[maybe_unused]] ssize_t n = write(2, line.data(), line.size());
  // Until it is ended, or its host has gone.
  while (!shm::PeerGone(fd)) usleep(10000);
  _exit(1);
}();

std::string ProgramName() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A second command while a run holds the database: it says which run holds it and
// that it did nothing, at once (it waited 5 s for "database is locked" before).
TEST(HostConcurrency, ACommandWhileARunHoldsTheDatabaseNamesTheRunAndDoesNothing) {
  if (testing::ChannelUnderTest() == testing::TestChannel::kProcess)
    GTEST_SKIP() << "channel-independent";
  HostDb db;
  std::string fandhost = testing::BinPath("fandhost");
  std::string csv = db.path() + ".csv";
  ASSERT_EQ(std::system(("printf 'Hlaseni\\nx\\n' > '" + csv + "'").c_str()), 0);
  // The holder's program waits for the test to close the pipe: it holds the database
  // from before it starts until then.
  std::string fifo = db.path() + ".fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  testing::RunResult holder;
  std::thread run([&] {
    holder = testing::RunCommand(
        {fandhost, "run", "--quiet", db.path(), "/bin/sh", "-c", "cat '" + fifo + "'"});
  });
  int started = open(fifo.c_str(), O_WRONLY);  // returns once the program has it open
  ASSERT_GE(started, 0);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int exit_code;
    const char* nothing;
  };
  const Case cases[] = {
      {"run", {fandhost, "run", db.path(), "/bin/true"}, kExitHostFailure, "nothing was started"},
      {"import",
       {fandhost, "import", db.path(), "KodChyba", csv},
       kExitFailure,
       "nothing imported"},
      {"revert", {fandhost, "revert", db.path(), "--run", "1"}, kExitFailure, "nothing reverted"},
  };
  for (const Case& c : cases) {
    Clock::time_point t0 = Clock::now();
    testing::RunResult r = testing::RunCommand(c.argv);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000)) << c.name;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.output;
    EXPECT_TRUE(Contains(r.output, "database " + db.path() + " is in use by a run of sh, process "))
        << c.name << ": " << r.output;
    EXPECT_TRUE(Contains(r.output, " UTC; ") && Contains(r.output, c.nothing))
        << c.name << ": " << r.output;
  }
  close(started);
  run.join();
  unlink(csv.c_str());
  unlink(fifo.c_str());
  EXPECT_EQ(holder.exit_code, 0) << holder.output;
  EXPECT_EQ(db.Count("KodChyba"), 0u);
  // Neither the refused run nor the holder (whose program never connected) is logged.
  EXPECT_EQ(db.Query("SELECT count(*) FROM _runs"), "0");
  struct stat st {};
  EXPECT_NE(stat((db.path() + "-run").c_str(), &st), 0) << "the run's mark is left behind";
}

// A name planted where the run keeps its mark (a symbolic or a hard link to another
// file) is never written through: the run goes on without a mark.
TEST(HostConcurrency, ARunsMarkIsNeverWrittenThroughAPlantedName) {
  if (testing::ChannelUnderTest() == testing::TestChannel::kProcess)
    GTEST_SKIP() << "channel-independent";
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    HostDb db;
    std::string victim = db.path() + ".victim";
    std::string mark = db.path() + "-run";
    ASSERT_EQ(std::system(("printf 'keep me' > '" + victim + "'").c_str()), 0);
    ASSERT_EQ(hard ? link(victim.c_str(), mark.c_str()) : symlink(victim.c_str(), mark.c_str()), 0);
    testing::RunResult r = testing::RunCommand(
        {testing::BinPath("fandhost"), "run", "--quiet", db.path(), "/bin/true"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    FILE* f = std::fopen(victim.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[32] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, n), "keep me");
    unlink(mark.c_str());
    unlink(victim.c_str());
  }
}

// Another connection holds the write lock for 1.5 s: each command that waits for it
// says so after a second, and then does its work (before, the bounded waits said
// nothing; only the commit's did).
TEST(HostConcurrency, EveryWaitForAnotherConnectionSaysSoAfterASecond) {
  if (testing::ChannelUnderTest() == testing::TestChannel::kProcess)
    GTEST_SKIP() << "channel-independent";
  HostDb db;
  std::string fandhost = testing::BinPath("fandhost");
  std::string csv = db.path() + ".csv";
  ASSERT_EQ(std::system(("printf 'Hlaseni\\nx\\n' > '" + csv + "'").c_str()), 0);
  const std::vector<std::vector<std::string>> commands = {
      {fandhost, "run", "--quiet", db.path(), "/bin/true"},
      {fandhost, "import", db.path(), "KodChyba", csv},
  };
  for (const std::vector<std::string>& argv : commands) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    testing::RunResult r = testing::RunCommand(argv);
    release.join();
    sqlite3_close(other);
    EXPECT_EQ(r.exit_code, 0) << argv[1] << ": " << r.output;
    EXPECT_TRUE(Contains(r.output, "fandhost: waiting for another connection to " + db.path() +
                                       " to end its reading or writing, at most 5 s"))
        << argv[1] << ": " << r.output;
  }
  unlink(csv.c_str());
  EXPECT_EQ(db.Count("KodChyba"), 1u);
}

// Ctrl-C or SIGTERM in the middle of a run: the program is stopped (SIGKILL after a
// second when it ignores SIGTERM), nothing of the run is kept, no run takes a number,
// and fandhost says so and ends with 128 + the signal (before: no word at all).
TEST(HostConcurrency, AnInterruptedRunStopsTheProgramKeepsNothingAndSaysSo) {
  if (testing::ChannelUnderTest() == testing::TestChannel::kProcess)
    GTEST_SKIP() << "channel-independent";
  struct Case {
    int sig;
    const char* mode;
    const char* said;
  };
  const Case cases[] = {
      {SIGINT, "plain", "interrupted by SIGINT"},
      {SIGTERM, "plain", "interrupted by SIGTERM"},
      {SIGTERM, "deaf", "interrupted by SIGTERM"},
  };
  std::string program = ProgramName();
  std::string name = program.substr(program.rfind('/') + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.said) + ", program " + c.mode);
    HostDb db;
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
      dup2(err[1], 1);
      dup2(err[1], 2);
      close(err[0]);
      close(err[1]);
      setenv("FAND_TEST_WAITING_PROGRAM", c.mode, 1);
      std::string bin = testing::BinPath("fandhost");
      execl(bin.c_str(), "fandhost", "run", db.path().c_str(), program.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(err[1]);
    std::string out;
    char buf[512];
    pollfd p{err[0], POLLIN, 0};
    while (!Contains(out, "appended ") || out.back() != '\n') {
      ASSERT_GT(poll(&p, 1, 5000), 0) << "the program did not append: " << out;
      ssize_t n = read(err[0], buf, sizeof buf);
      ASSERT_GT(n, 0) << out;
      out.append(buf, static_cast<std::size_t>(n));
    }
    pid_t child = std::stoi(out.substr(out.find("appended ") + 9));
    Clock::time_point t0 = Clock::now();
    kill(host, c.sig);
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitSignalBase + c.sig)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                : "exit code " + std::to_string(WEXITSTATUS(status)))
        << "\n"
        << out;
    EXPECT_TRUE(Contains(out, "fandhost: " + std::string(c.said) + ": the run of " + name +
                                  " was stopped; nothing of it was kept"))
        << out;
    EXPECT_NE(kill(child, 0), 0) << "the program still runs";
    EXPECT_EQ(db.Count("KodChyba"), 0u);
    EXPECT_EQ(db.Query("SELECT count(*) FROM _runs"), "0");
  }
}

}  // namespace
}  // namespace fand

// The threads of the host's storage: one way to stop and join them, their failures
// carried to the run's end, and the thread setting.
//
// A whole run fails once at each thread it starts, in turn: the thread does not start,
// or its body throws std::bad_alloc. Each such run ends with 125 and one message, and
// leaves the database exactly as before. Under FANDHOST_THREADS=1 (CTest's `.threads1`
// runs) a run starts no thread at all.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/exit_codes.h"
#include "host/runs/run.h"
#include "host/storage/sql.h"
#include "host/storage/threads.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand::host {
namespace {

using fand::testing::BinPath;
using fand::testing::HostDb;

// A body that waits until it is stopped, as the storage's threads do.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  void Stop() {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return stop; });
  }
};

TEST(ThreadGroup, AFailingBodyStopsTheOthersAndJoinThrowsItAsAStorageFailure) {
  struct Case {
    std::function<void()> fail;
    bool thread_error;  // thrown as a ThreadError, not as it was
    const char* what;
  };
  for (const Case& c :
       {Case{[] { throw StorageError("disk full"); }, false, "disk full"},
        Case{[] { throw DatabaseError("row 7 is bad"); }, false, "row 7 is bad"},
        Case{[] { throw std::bad_alloc(); }, true, "ran out of memory"},
        Case{[] { throw std::system_error(EIO, std::generic_category()); }, true, "failed: "},
        Case{[] { throw 42; }, true, "storage failed"}}) {
    SCOPED_TRACE(c.what);
    Waiter waiter;
    ThreadGroup group([&] { waiter.Stop(); });
    group.Start([&] { waiter.Wait(); });  // ends only when stopped
    group.Start(c.fail);
    try {
      group.Join();
      ADD_FAILURE() << "nothing thrown";
    } catch (const ThreadError& e) {
      EXPECT_TRUE(c.thread_error) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
    } catch (const DatabaseError& e) {
      EXPECT_FALSE(c.thread_error) << e.what();
      EXPECT_EQ(std::string(e.what()), c.what);
    }
  }
}

TEST(ThreadGroup, EveryWayOutStopsAndJoinsTheThreadsStarted) {
  // A thread that cannot start: the ones before it are stopped and joined as the group
  // ends, not left joinable (which would end the process).
  std::atomic<int> ended{0};
  Waiter waiter;
  try {
    ThreadGroup group([&] { waiter.Stop(); });
    InjectThreadFaults(3, 0);
    for (int i = 0; i < 4; ++i) {
      group.Start([&] {
        waiter.Wait();
        ++ended;
      });
    }
    ADD_FAILURE() << "the third thread started";
  } catch (const ThreadError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot start a thread"), std::string::npos) << e.what();
  }
  InjectThreadFaults(0, 0);
  EXPECT_EQ(ended, 2);

  // Join waits for the bodies without stopping them; a group without `stop` joins too.
  std::atomic<int> ran{0};
  {
    ThreadGroup group;
    for (int i = 0; i < 3; ++i) group.Start([&] { ++ran; });
    group.Join();
    EXPECT_EQ(ran, 3);
  }
}

// FANDHOST_THREADS as the README gives it; restored afterwards, for CTest's variants.
TEST(ThreadSetting, ReadsTheVariableAndCountsTheProcessorsOtherwise) {
  const char* was = std::getenv("FANDHOST_THREADS");
  std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  unsetenv("FANDHOST_THREADS");
  const unsigned processors = ThreadSetting();
  EXPECT_GE(processors, 1u);
  EXPECT_LE(processors, std::thread::hardware_concurrency());
  struct Case {
    const char* value;
    unsigned threads;  // 0: the processors
  };
  for (const Case& c : {Case{"1", 1}, Case{"3", 3}, Case{"0", 0}, Case{"", 0}, Case{"two", 0},
                        Case{"-1", 0}, Case{"2x", 0}, Case{"99999999999999999999", 0}}) {
    SCOPED_TRACE(std::string("FANDHOST_THREADS=") + c.value);
    setenv("FANDHOST_THREADS", c.value, 1);
    EXPECT_EQ(ThreadSetting(), c.threads ? c.threads : processors);
  }
  if (saved) {
    setenv("FANDHOST_THREADS", saved->c_str(), 1);
  } else {
    unsetenv("FANDHOST_THREADS");
  }
}

std::string Dump(const std::string& path) {
  Connection db(path, Connection::Mode::kExisting);
  std::string out;
  std::vector<std::string> tables;
  {
    Statement st = db.Prepare("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name");
    while (st.Step()) tables.emplace_back(st.ColumnText(0));
  }
  for (const std::string& t : tables) {
    out += t + "\n";
    Statement rows = db.Prepare("SELECT rowid, * FROM " + QuoteIdentifier(t) + " ORDER BY rowid");
    while (rows.Step()) {
      for (int i = 0; i < rows.ColumnCount(); ++i) out += std::string(rows.ColumnText(i)) + "|";
      out += "\n";
    }
  }
  return out;
}

struct Logged {
  int exit_code = -1;
  std::vector<std::string> messages;
};

Logged RunStockpost(const std::string& path) {
  Logged out;
  RunOptions o;
  o.db_path = path;
  o.argv = {BinPath("stockpost")};
  o.quiet = true;
  std::FILE* devnull = std::fopen("/dev/null", "w");
  out.exit_code = RunLogged(
      o, [&](std::string_view line) { out.messages.emplace_back(line); }, devnull, devnull);
  std::fclose(devnull);
  return out;
}

// An installation whose movement file is large enough for every thread of a run: the
// check at open in ranges, the reading ahead, the digest's readers, the write-out at
// the commit. The movements are the example's, many times over.
void Grow(HostDb& db) {
  db.LoadExamples();
  db.Exec(
      "CREATE TEMP TABLE m AS SELECT * FROM BQ1121;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 22000 / "
      "(SELECT count(*) FROM m)) INSERT INTO BQ1121 SELECT m.* FROM n, m;"
      "DROP TABLE m;");
}

TEST(StorageThreadFaults, EveryThreadOfARunFailingOnceEndsTheRunWith125AndKeepsNothing) {
  HostDb db;
  Grow(db);
  const std::string before = Dump(db.path());
  std::string work = db.path() + ".work";

  auto fresh = [&] {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::remove((work + suffix).c_str());
    }
    std::filesystem::copy_file(db.path(), work);
  };
  fresh();
  InjectThreadFaults(0, 0);
  Logged clean = RunStockpost(work);
  const unsigned started = InjectThreadFaults(0, 0);
  ASSERT_EQ(clean.exit_code, kExitOk) << (clean.messages.empty() ? "" : clean.messages.back());
  if (ThreadSetting() == 1) {
    EXPECT_EQ(started, 0u) << "a thread started under FANDHOST_THREADS=1";
    return;
  }
  // The check at open, the reading ahead, the digest's readers and the write-out.
  EXPECT_GE(started, 4u);

  for (bool at_start : {true, false}) {
    for (unsigned n = 1; n <= started; ++n) {
      SCOPED_TRACE(std::string(at_start ? "start of" : "body of") + " thread " + std::to_string(n) +
                   " of " + std::to_string(started));
      fresh();
      InjectThreadFaults(at_start ? n : 0, at_start ? 0 : n);
      Logged r = RunStockpost(work);
      InjectThreadFaults(0, 0);
      EXPECT_EQ(r.exit_code, kExitHostFailure);
      ASSERT_FALSE(r.messages.empty());
      std::string all;
      for (const std::string& m : r.messages) all += m + "\n";
      EXPECT_NE(all.find(at_start ? "cannot start a thread" : "ran out of memory"),
                std::string::npos)
          << all;
      // "nothing of the run … was kept", or "nothing was started" before the program
      EXPECT_NE(r.messages.back().find("nothing "), std::string::npos) << all;
      EXPECT_TRUE(Dump(work) == Dump(db.path())) << "the failed run left something behind";
    }
  }
  EXPECT_TRUE(Dump(db.path()) == before);
  std::printf("threads of the run failed in turn: %u, each failing to start and throwing\n",
              started);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::remove((work + suffix).c_str());
}

}  // namespace
}  // namespace fand::host

// The host's storage under stress: readers at commit time, a full disk, a file size
// limit, and a storage layer that fails at its Nth call over a whole run.
//
// FaultyVfs is a SQLite VFS registered as the default for the test process: it passes
// every call to the system's VFS and counts the calls that touch the files (open,
// read, write, sync, truncate, lock, shared memory), failing the one numbered
// fail_at (a write as a full disk, the rest as I/O errors).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/exit_codes.h"
#include "host/engine/direct_channel.h"
#include "host/engine/request_decoder.h"
#include "host/engine/server.h"
#include "host/engine/session.h"
#include "host/runs/run.h"
#include "host/storage/run_store.h"
#include "host/storage/sql.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand::host {
namespace {

using fand::testing::BinPath;
using fand::testing::HostDb;
using fand::testing::RunCommand;
using fand::testing::RunResult;

// --- A storage layer that fails at call N ---

std::atomic<long> g_calls{0};
std::atomic<long> g_fail_at{0};          // 0: never
std::atomic<bool> g_writes_only{false};  // count (and fail) writes alone
sqlite3_vfs* g_real = nullptr;

struct FaultyFile {
  sqlite3_file base;
  sqlite3_file* real;  // the system VFS's file, in the memory after this header
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<FaultyFile*>(f)->real; }

// Counts a call; true when it is the one to fail.
bool Fails(bool write = false) {
  if (g_writes_only && !write) return false;
  return ++g_calls == g_fail_at.load();
}

int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int Read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
  if (Fails()) return SQLITE_IOERR_READ;
  return Real(f)->pMethods->xRead(Real(f), p, n, off);
}
int Write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  if (Fails(/*write=*/true)) return SQLITE_FULL;
  return Real(f)->pMethods->xWrite(Real(f), p, n, off);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (Fails()) return SQLITE_IOERR_TRUNCATE;
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) {
  if (Fails()) return SQLITE_IOERR_FSYNC;
  return Real(f)->pMethods->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
int Lock(sqlite3_file* f, int level) {
  if (Fails()) return SQLITE_IOERR_LOCK;
  return Real(f)->pMethods->xLock(Real(f), level);
}
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
  if (Fails()) return SQLITE_IOERR_SHMMAP;
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, p);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int del) { return Real(f)->pMethods->xShmUnmap(Real(f), del); }
// No memory mapping: every page goes through xRead, where it can fail.
int Fetch(sqlite3_file*, sqlite3_int64, int, void** p) {
  *p = nullptr;
  return SQLITE_OK;
}
int Unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods kMethods = {3,
                                     Close,
                                     Read,
                                     Write,
                                     Truncate,
                                     Sync,
                                     FileSize,
                                     Lock,
                                     Unlock,
                                     CheckReservedLock,
                                     FileControl,
                                     SectorSize,
                                     DeviceCharacteristics,
                                     ShmMap,
                                     ShmLock,
                                     ShmBarrier,
                                     ShmUnmap,
                                     Fetch,
                                     Unfetch};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* mine = reinterpret_cast<FaultyFile*>(f);
  mine->base.pMethods = nullptr;
  if (Fails()) return SQLITE_CANTOPEN;
  mine->real = reinterpret_cast<sqlite3_file*>(mine + 1);
  int rc = g_real->xOpen(g_real, name, mine->real, flags, out_flags);
  if (rc == SQLITE_OK && mine->real->pMethods) mine->base.pMethods = &kMethods;
  return rc;
}

sqlite3_vfs MakeVfs() {
  g_real = sqlite3_vfs_find(nullptr);
  sqlite3_vfs v = *g_real;
  v.zName = "faulty";
  v.szOsFile = static_cast<int>(sizeof(FaultyFile)) + g_real->szOsFile;
  v.pNext = nullptr;
  v.xOpen = Open;
  return v;
}

// While it lives, every connection of this process opens its files through FaultyVfs.
class FaultyStorage {
 public:
  FaultyStorage() {
    static sqlite3_vfs vfs = MakeVfs();
    sqlite3_vfs_register(&vfs, 1);
    vfs_ = &vfs;
  }
  ~FaultyStorage() {
    g_fail_at = 0;
    sqlite3_vfs_unregister(vfs_);
    sqlite3_vfs_register(g_real, 1);
  }
  // Fails call n from now on (counted from 1); 0: none. Returns the calls so far.
  long FailAt(long n) {
    long before = g_calls.exchange(0);
    g_fail_at = n;
    return before;
  }
  long calls() const { return g_calls.load(); }

 private:
  sqlite3_vfs* vfs_;
};

std::string CopyDb(const std::string& from, const std::string& to) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::remove((to + suffix).c_str());
  std::filesystem::copy_file(from, to);
  return to;
}

std::string IntegrityCheck(const std::string& path) {
  Connection db(path, Connection::Mode::kExisting);
  Statement st = db.Prepare("PRAGMA integrity_check");
  st.Step();
  return std::string(st.ColumnText(0));
}

struct Logged {
  int exit_code;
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

// The dump of a database without its host tables' timestamps getting in the way: the
// run log is compared as it is (a failed run leaves none).
std::string DumpOf(const std::string& path) {
  // HostDb::Dump reads through its own path; open a throwaway fixture view of `path`.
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

long long Rows(const std::string& path, const std::string& table) {
  Connection db(path, Connection::Mode::kExisting);
  Statement st = db.Prepare("SELECT count(*) FROM " + QuoteIdentifier(table));
  st.Step();
  return st.ColumnInt(0);
}

// Every storage call of a whole run of the example installation fails once, in turn:
// the run ends with 125 and a message, and the database is exactly as before it
// (nothing half kept), or (a failure after the commit) the run is kept whole.
TEST(HostStorageFaults, AFailureAtAnyStorageCallKeepsNothingOfTheRunAndEndsWith125) {
  HostDb db;
  db.LoadExamples();
  std::string dir = db.path().substr(0, db.path().rfind('/'));
  std::string work = dir + "/work.db";
  std::string before = DumpOf(db.path());

  CopyDb(db.path(), work);
  Logged clean = RunStockpost(work);
  ASSERT_EQ(clean.exit_code, kExitOk);
  long long journal = Rows(work, "BC00S06W");
  ASSERT_GT(journal, 0);

  FaultyStorage storage;
  long points = 0, failed_runs = 0;
  for (long n = 1;; ++n) {
    CopyDb(db.path(), work);
    storage.FailAt(n);
    Logged r = RunStockpost(work);
    long calls = storage.FailAt(0);
    SCOPED_TRACE("failure at storage call " + std::to_string(n) + " of " + std::to_string(calls));
    if (calls < n) {
      EXPECT_EQ(r.exit_code, kExitOk);
      break;  // the whole run made fewer calls: every one has failed once
    }
    ++points;
    ASSERT_EQ(IntegrityCheck(work), "ok");
    if (r.exit_code == kExitHostFailure) {
      ++failed_runs;
      EXPECT_FALSE(r.messages.empty());
      ASSERT_TRUE(DumpOf(work) == before) << "the failed run left something behind";
    } else {
      // Failed after the commit (a checkpoint as the connection closed): kept whole.
      ASSERT_EQ(r.exit_code, kExitOk) << (r.messages.empty() ? "" : r.messages.back());
      EXPECT_EQ(Rows(work, "BC00S06W"), journal);
      EXPECT_EQ(Rows(work, "_runs"), 1);
    }
  }
  EXPECT_GT(failed_runs, 10);
  std::printf("storage failure points injected: %ld, runs ended with 125: %ld\n", points,
              failed_runs);
}

// A write that fails in the middle of a run (at a batch of appends, or as SQLite
// spills its cache): the transaction is over, so the run must stop within a few
// batches (the batches are written while the run goes on). Later appends must not be
// committed on their own.
TEST(HostStorageFaults, AWriteThatFailsMidRunStopsTheRunAndLaterAppendsAreNotKept) {
  HostDb db;
  std::string before = DumpOf(db.path());
  std::vector<std::string> shown;
  {
    FaultyStorage storage;
    Session s(db.path(), [&](std::string_view line) { shown.emplace_back(line); });
    // A cache of a few pages spills to the file while the run goes on.
    SqlOf(s.store().database()).Exec("PRAGMA cache_size = 2");
    std::vector<std::uint8_t> connect = {static_cast<std::uint8_t>(wire::Op::kConnect)};
    wire::Writer w;
    w.Raw(wire::kMagic).U16(wire::kProtocolVersion).U8(wire::kInterfaceVersion).U32(1).U32(0);
    std::vector<std::uint8_t> bytes = w.Take();
    connect.insert(connect.end(), bytes.begin(), bytes.end());
    ASSERT_EQ(Serve(s, connect)[0], static_cast<std::uint8_t>(wire::Status::kOk));
    std::uint32_t f = s.FileByName("BS1206");
    std::uint32_t dp = s.FieldByName(f, "DP");
    s.OpenForWriting(f);
    g_writes_only = true;
    storage.FailAt(1);  // the first write from here on fails: the disk is full
    auto append = [&] {
      wire::Writer req;
      req.U8(static_cast<std::uint8_t>(wire::Op::kAppendRecord)).U32(f);
      return Serve(s, req.Take());
    };
    int refused = 0, first = -1;
    const int appends = 1000;
    for (int i = 0; i < appends; ++i) {
      s.SetString(f, dp, std::to_string(i));
      std::vector<std::uint8_t> reply = append();
      if (reply[0] != static_cast<std::uint8_t>(wire::Status::kHostError)) continue;
      if (first < 0) first = i;
      ++refused;
    }
    storage.FailAt(0);
    g_writes_only = false;
    EXPECT_TRUE(s.failed());
    ASSERT_GE(first, 0);
    EXPECT_EQ(refused, appends - first);  // from the failure on, every append is refused
    EXPECT_THROW(s.Finish(), DatabaseError);
  }
  EXPECT_EQ(IntegrityCheck(db.path()), "ok");
  EXPECT_TRUE(DumpOf(db.path()) == before) << "a slice of the run was kept";
  ASSERT_FALSE(shown.empty());
  EXPECT_NE(shown.front().find("disk full"), std::string::npos) << shown.front();
  EXPECT_NE(shown.front().find("nothing of it is kept"), std::string::npos) << shown.front();
  EXPECT_EQ(shown.size(), 1u) << shown.back();
}

// The same failure in process, where the program calls the host engine directly: the
// run stops as it does over a channel, and what follows is refused without a word more.
TEST(HostStorageFaults, AWriteThatFailsMidRunInProcessStopsTheRunOnce) {
  HostDb db;
  std::vector<std::string> shown;
  FaultyStorage storage;
  Session s(db.path(), [&](std::string_view line) { shown.emplace_back(line); });
  SqlOf(s.store().database()).Exec("PRAGMA cache_size = 2");
  s.Connect();
  DirectChannel direct(s);
  fand::HostEngine& engine = *direct.Engine();
  std::uint32_t f = s.FileByName("BS1206");
  std::uint32_t dp = s.FieldByName(f, "DP");
  s.OpenForWriting(f);
  g_writes_only = true;
  storage.FailAt(1);
  int refused = 0;
  for (int i = 0; i < 1000 && refused == 0; ++i) {  // found within a few batches
    try {
      engine.SetString(f, dp, std::to_string(i));
      engine.AppendRecord(f);
    } catch (const fand::HostFailed&) {
      ++refused;
    }
  }
  storage.FailAt(0);
  g_writes_only = false;
  ASSERT_EQ(refused, 1);
  EXPECT_TRUE(s.failed());
  EXPECT_THROW(engine.AppendRecord(f), fand::HostFailed);
  ASSERT_EQ(shown.size(), 1u) << shown.back();
  EXPECT_NE(shown.front().find("nothing of it is kept"), std::string::npos) << shown.front();
  EXPECT_THROW(s.Finish(), DatabaseError);
}

// A file size limit (ulimit -f) makes writes fail with EFBIG: the host says so and
// ends with 125 instead of being killed by SIGXFSZ, and the database stays as it was.
TEST(HostStorageFaults, AFileSizeLimitIsAMessageAnd125NotASignal) {
  HostDb db;
  db.LoadExamples();
  std::string before = DumpOf(db.path());
  // 20 KB: less than SQLite's shared memory index of the write-ahead log.
  RunResult r = RunCommand({"/bin/sh", "-c",
                            "ulimit -f 40 && exec " + BinPath("fandhost") + " run " + db.path() +
                                " " + BinPath("stockpost")});
  EXPECT_EQ(r.exit_code, kExitHostFailure) << r.output;
  EXPECT_NE(r.output.find("File too large"), std::string::npos) << r.output;
  EXPECT_EQ(IntegrityCheck(db.path()), "ok");
  EXPECT_TRUE(DumpOf(db.path()) == before);
}

// A reader with a read transaction open while the run ends (a query piped into a
// pager): the run's commit goes on beside it, and the run is kept whole.
TEST(HostStorageReaders, AReaderAtCommitTimeCostsTheRunNothing) {
  HostDb db;
  db.LoadExamples();
  Connection reader(db.path(), Connection::Mode::kExisting);
  reader.Exec("BEGIN");
  Statement rows = reader.Prepare("SELECT * FROM BQ1121");
  ASSERT_TRUE(rows.Step());  // holds its snapshot open
  RunResult r = RunCommand({BinPath("fandhost"), "run", db.path(), BinPath("stockpost")});
  EXPECT_EQ(r.exit_code, kExitOk) << r.output;
  rows.Rewind();
  reader.Exec("COMMIT");
  EXPECT_GT(Rows(db.path(), "BC00S06W"), 0);
  EXPECT_EQ(Rows(db.path(), "_runs"), 1);
}

// A database kept in the old journal mode, whose reader keeps it from switching: the
// commit waits for the reader as long as it takes, and says that it waits.
TEST(HostStorageReaders, ACommitHeldUpByAReaderWaitsAndSaysSo) {
  HostDb db;
  db.LoadExamples();
  db.Exec("PRAGMA journal_mode = DELETE");
  auto reader = std::make_unique<Connection>(db.path(), Connection::Mode::kExisting);
  reader->Exec("BEGIN");
  auto rows = std::make_unique<Statement>(reader->Prepare("SELECT * FROM BQ1121"));
  ASSERT_TRUE(rows->Step());
  std::string err = db.path() + ".err";
  int status = -1;
  std::thread run([&] {
    std::string cmd = BinPath("fandhost") + " run " + db.path() + " " + BinPath("stockpost") +
                      " > /dev/null 2> " + err;
    status = std::system(cmd.c_str());
  });
  // The reader lets go once the host has said that it waits (or after 30 s, so that a
  // host that never says so fails the test rather than hanging it).
  std::string said;
  for (int i = 0; i < 3000 && said.find("waiting for another connection") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(err);
    said.assign(std::istreambuf_iterator<char>(in), {});
  }
  rows.reset();
  reader.reset();
  run.join();
  std::ifstream in(err);
  said.assign(std::istreambuf_iterator<char>(in), {});
  std::remove(err.c_str());
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << said;
  EXPECT_NE(said.find("waiting for another connection"), std::string::npos) << said;
  EXPECT_GT(Rows(db.path(), "BC00S06W"), 0);
}

// After a run's commit its connection, still open, holds its lock on the database file
// (SQLite's in write-ahead-log mode: another process that opens and closes the database
// then leaves the log and its index alone). Nothing of the host may close a descriptor
// of the file meanwhile, which on Linux drops every POSIX lock of the process on it.
TEST(HostStorageLocks, TheRunKeepsItsLockOnTheDatabaseAfterItsCommit) {
  HostDb db;
  db.LoadExamples();
  // Whether another process sees a lock of this one on the file: a write lock over the
  // whole file, asked by a child, conflicts with any lock of ours.
  auto locked_by_us = [&] {
    pid_t self = getpid();
    pid_t child = fork();
    if (child == 0) {
      int fd = open(db.path().c_str(), O_RDONLY);
      struct flock probe {};
      probe.l_type = F_WRLCK;
      probe.l_whence = SEEK_SET;
      if (fd < 0 || fcntl(fd, F_GETLK, &probe) != 0) _exit(2);
      _exit(probe.l_type != F_UNLCK && probe.l_pid == self ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  Session s(db.path(), [](std::string_view) {});
  s.Connect();
  std::uint32_t f = s.FileByName("KodChyba");
  s.OpenForWriting(f);
  for (int i = 0; i < 100; ++i) s.AppendRecord(f);
  ASSERT_EQ(locked_by_us(), 0);  // the run's lock, to begin with
  s.Finish();
  EXPECT_EQ(locked_by_us(), 0) << "the run's connection has lost its lock on the database";
  EXPECT_TRUE(std::filesystem::exists(db.path() + "-wal"));
}

}  // namespace
}  // namespace fand::host

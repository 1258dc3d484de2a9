// The files that fandhost writes and the databases it takes: an output is never the
// database or one of SQLite's files beside it, an export's temporary file cannot be
// planted, a new database is its owner's only, a database must be a regular file, and
// no failure leaves a command as an exception. Names that reach the terminal are
// escaped.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "common/exit_codes.h"
#include "tests/support/fixture.h"

namespace {

using fand::kExitFailure;
using fand::kExitHostFailure;
using fand::kExitOk;
using fand::kExitUsage;
using fand::testing::HostDb;

struct Result {
  int exit_code;
  std::string out;
  std::string err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string DirOf(const HostDb& db) { return db.path().substr(0, db.path().rfind('/')); }

// Runs `fandhost ARGS` in the fixture's directory, after the shell words `before`
// (an umask, a ulimit).
Result Fandhost(const HostDb& db, const std::string& args, const std::string& before = "",
                const std::string& out_redirect = "> out.txt") {
  std::string dir = DirOf(db);
  std::string cmd = "cd '" + dir + "' && " + before + " " FAND_BIN_DIR "/fandhost " + args + " " +
                    "2> err.txt " + out_redirect + " < /dev/null";
  int status = std::system(cmd.c_str());
  Result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(dir + "/out.txt"),
           Slurp(dir + "/err.txt")};
  std::remove((dir + "/out.txt").c_str());
  std::remove((dir + "/err.txt").c_str());
  return r;
}

// The names in a directory, without . and ..
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(d);
  return names;
}

// A bound on the memory of the fandhost started, so that a fault cannot take the
// machine's: its address space, or under AddressSanitizer (which reserves terabytes of
// it) the sanitizer's own limit of resident memory.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kMemoryBound = "ASAN_OPTIONS=\"$ASAN_OPTIONS:hard_rss_limit_mb=1000\"";
#else
constexpr const char* kMemoryBound = "ulimit -v 1000000;";
#endif

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(HostFileSafety, AnOutputThatIsTheDatabaseOrItsSidecarIsRefusedBeforeAnythingIsWritten) {
  HostDb db;
  db.Add("BS1206", {{"DP", "310"}});
  std::string dir = DirOf(db);
  std::string base = dir.substr(dir.rfind('/') + 1);
  ASSERT_EQ(symlink("host.db", (dir + "/link.db").c_str()), 0);
  ASSERT_EQ(link(db.path().c_str(), (dir + "/hard.db").c_str()), 0);
  ASSERT_EQ(symlink(".", (dir + "/here").c_str()), 0);
  // A dangling link whose target is the log that SQLite would create beside the database.
  ASSERT_EQ(symlink("host.db-wal", (dir + "/to-wal.csv").c_str()), 0);
  std::string before = db.Dump();
  std::set<std::string> names = Names(dir);
  for (const std::string& target :
       {std::string("host.db"), std::string("./host.db"), "../" + base + "/host.db", db.path(),
        std::string("link.db"), std::string("hard.db"), std::string("here/host.db"),
        std::string("host.db-wal"), std::string("here/host.db-shm"), std::string("host.db-journal"),
        std::string("host.db-run"), std::string("to-wal.csv")}) {
    for (const std::string& database : {std::string("host.db"), std::string("link.db")}) {
      Result r = Fandhost(db, "export " + database + " BS1206 " + target);
      EXPECT_EQ(r.exit_code, kExitFailure) << database << " " << target;
      EXPECT_NE(r.err.find("cannot write " + target + ": that is "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("the database " + database), std::string::npos)
          << target << ": " << r.err;
      EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
      EXPECT_EQ(db.Dump(), before) << target;
      EXPECT_EQ(Names(dir), names) << target;
    }
  }
  // Standard output or error appended to the database: nothing is written there either.
  for (const char* redirect : {">> host.db", ">> link.db", "> out.txt 2>> host.db"}) {
    for (const char* command : {"export host.db BS1206", "runs host.db", "files host.db"}) {
      Result r = Fandhost(db, command, "", redirect);
      EXPECT_EQ(r.exit_code, kExitFailure) << command << " " << redirect;
      EXPECT_EQ(db.Dump(), before) << command << " " << redirect;
    }
  }
  Result r = Fandhost(db, "runs host.db", "", ">> host.db");
  EXPECT_NE(r.err.find("standard output is the database host.db"), std::string::npos) << r.err;
  r = Fandhost(db, "run host.db /bin/sh -c 'echo started'", "", ">> host.db");
  EXPECT_EQ(r.exit_code, kExitHostFailure);
  EXPECT_EQ(db.Dump(), before);
  // Another file of the same directory is written as always.
  r = Fandhost(db, "export link.db BS1206 here/out.csv");
  EXPECT_EQ(r.exit_code, kExitOk) << r.err;
  EXPECT_EQ(Slurp(dir + "/out.csv").substr(0, 3), "DP,");
  for (const char* f : {"/link.db", "/hard.db", "/here", "/to-wal.csv", "/out.csv"}) {
    std::remove((dir + f).c_str());
  }
}

TEST(HostFileSafety, AnExportWritesAnUnpredictableTemporaryFileBesideTheTargetAndRemovesIt) {
  HostDb db;
  db.Add("BS1206", {{"DP", "310"}});
  std::string dir = DirOf(db);
  // Links planted by another user under the names a fixed temporary file would have.
  Write(dir + "/victim", "keep me\n");
  for (const char* planted : {"/out.csv.part", "/.out.csv.part", "/out.csv.tmp", "/out.csv~"}) {
    ASSERT_EQ(symlink("victim", (dir + planted).c_str()), 0);
  }
  std::set<std::string> names = Names(dir);
  Result r = Fandhost(db, "export host.db BS1206 out.csv");
  EXPECT_EQ(r.exit_code, kExitOk) << r.err;
  EXPECT_EQ(Slurp(dir + "/victim"), "keep me\n");
  EXPECT_EQ(Slurp(dir + "/out.csv").substr(0, 3), "DP,");
  names.insert("out.csv");
  EXPECT_EQ(Names(dir), names);  // no temporary file left

  // Replacing a file keeps its permissions; a new one gets the umask's.
  ASSERT_EQ(chmod((dir + "/out.csv").c_str(), 0640), 0);
  r = Fandhost(db, "export host.db BS1206 out.csv");
  EXPECT_EQ(r.exit_code, kExitOk) << r.err;
  EXPECT_EQ(Mode(dir + "/out.csv"), 0640u);
  r = Fandhost(db, "export host.db BS1206 new.csv", "umask 027 &&");
  EXPECT_EQ(r.exit_code, kExitOk) << r.err;
  EXPECT_EQ(Mode(dir + "/new.csv"), 0640u);
  names.insert("new.csv");

  // A failed export leaves the old file and no temporary one.
  db.Exec("INSERT INTO BS1206 (DP) VALUES ('5 €')");
  r = Fandhost(db, "export host.db BS1206 out.csv");
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_EQ(Slurp(dir + "/out.csv").substr(0, 3), "DP,");
  EXPECT_EQ(Names(dir), names);
  for (const std::string& n : Names(dir)) {
    if (n != "host.db") std::remove((dir + "/" + n).c_str());
  }
}

TEST(HostFileSafety, ADatabaseAndItsLogAreTheOwnersOnlyWhateverTheUmaskAChmodIsKept) {
  HostDb db;
  std::string stat_files = "run new.db /bin/sh -c 'stat -c %a new.db new.db-wal new.db-shm'";
  for (const char* umask : {"umask 000 &&", "umask 022 &&", "umask 077 &&"}) {
    Result r = Fandhost(db, "init new.db", umask);
    EXPECT_EQ(r.exit_code, kExitOk) << r.err;
    EXPECT_EQ(Mode(DirOf(db) + "/new.db"), 0600u) << umask;
    r = Fandhost(db, stat_files, umask);
    EXPECT_EQ(r.exit_code, kExitOk) << r.err;
    EXPECT_EQ(r.out, "600\n600\n600\n") << umask;
    // Shared with a group by hand: the log that SQLite makes follows the database.
    ASSERT_EQ(chmod((DirOf(db) + "/new.db").c_str(), 0660), 0);
    r = Fandhost(db, stat_files, umask);
    EXPECT_EQ(r.out, "660\n660\n660\n") << umask;
    EXPECT_EQ(Mode(DirOf(db) + "/new.db"), 0660u) << umask;
    std::remove((DirOf(db) + "/new.db").c_str());
  }
}

// Two other users of a group share the books as the README says; one outside it is
// kept out. (Needs root, to be those users; setpriv is in every Debian.)
TEST(HostFileSafety, AGroupSharesTheBooksThroughASetgidDirectoryAnOutsiderIsKeptOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  if (std::system("command -v setpriv > /dev/null") != 0) GTEST_SKIP() << "no setpriv";
  HostDb db;
  std::string shared = DirOf(db) + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chown(shared.c_str(), 0, 4242), 0);
  ASSERT_EQ(chmod(DirOf(db).c_str(), 0755), 0);
  auto as = [&](int uid, int group, const std::string& args) {
    return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
           " --groups=" + std::to_string(group) + " " FAND_BIN_DIR "/fandhost " + args;
  };
  std::string books = shared + "/books.db";
  ASSERT_EQ(std::system((FAND_BIN_DIR "/fandhost init " + books).c_str()), 0);
  ASSERT_EQ(chown(books.c_str(), 0, 4242), 0);
  ASSERT_EQ(chmod(books.c_str(), 0660), 0);
  for (mode_t dir_mode : {02770, 0770}) {
    ASSERT_EQ(chmod(shared.c_str(), dir_mode), 0);
    std::remove((shared + "/started").c_str());
    std::remove((shared + "/done").c_str());
    // The first member's run holds the database until the test says it may end.
    std::string first =
        as(65534, 4242,
           "run -q " + books + " /bin/sh -c 'touch " + shared + "/started; while [ ! -e " + shared +
               "/done ]; do sleep 0.02; done'");
    std::thread run([&] { EXPECT_EQ(std::system(first.c_str()), 0); });
    for (int i = 0; i < 500 && !Exists(shared + "/started"); ++i) usleep(10000);
    std::string second = as(65533, 4242, "runs " + books + " > /dev/null 2>&1");
    std::string outsider = as(65532, 65532, "runs " + books + " > /dev/null 2>&1");
    int second_rc = std::system(second.c_str());
    int outsider_rc = std::system(outsider.c_str());
    Write(shared + "/done", "");
    run.join();
    EXPECT_EQ(second_rc == 0, dir_mode == 02770) << std::oct << dir_mode;
    EXPECT_NE(outsider_rc, 0);
  }
  for (const char* f : {"/started", "/done", "/books.db", "/books.db-wal", "/books.db-shm"}) {
    std::remove((shared + f).c_str());
  }
  rmdir(shared.c_str());
}

TEST(HostFileSafety, ADatabaseThatIsNoRegularFileIsRefusedBeforeAnythingStarts) {
  HostDb db;
  std::string dir = DirOf(db);
  ASSERT_EQ(mkdir((dir + "/adir").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  bool null_journal = Exists("/dev/null-journal");
  for (const std::string& database : {std::string("/dev/null"), dir + "/adir", dir + "/fifo"}) {
    std::set<std::string> names = Names(dir);
    Result r = Fandhost(db, "run " + database + " /bin/sh -c 'echo started'");
    EXPECT_EQ(r.exit_code, kExitHostFailure) << database;
    EXPECT_EQ(r.out, "") << database;
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    for (const char* command : {"files", "runs", "report", "export", "import", "revert"}) {
      std::string args = std::string(command) + " " + database;
      if (args.rfind("export", 0) == 0) args += " BS1206";
      if (args.rfind("import", 0) == 0) args += " BS1206 -";
      if (args.rfind("revert", 0) == 0) args += " --run 1";
      r = Fandhost(db, args);
      EXPECT_EQ(r.exit_code, kExitFailure) << args << ": " << r.err;
      EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << args << ": " << r.err;
    }
    EXPECT_EQ(Names(dir), names) << database;
  }
  EXPECT_EQ(Exists("/dev/null-journal"), null_journal);

  // An empty name is no database, and no name SQLite reads its own way either.
  for (const char* args : {"init ''", "files ''", "run '' /bin/true"}) {
    Result r = Fandhost(db, args);
    EXPECT_EQ(r.exit_code, kExitUsage) << args;
    EXPECT_NE(r.err.find("DATABASE"), std::string::npos) << args << ": " << r.err;
  }
  for (const char* name : {":memory:", "file:x.db?mode=memory"}) {
    Result r = Fandhost(db, std::string("init '") + name + "'");
    EXPECT_EQ(r.exit_code, kExitOk) << name << ": " << r.err;
    EXPECT_TRUE(Exists(dir + "/" + name)) << name;
    r = Fandhost(db, std::string("files '") + name + "'");
    EXPECT_EQ(r.exit_code, kExitOk) << name << ": " << r.err;
    std::remove((dir + "/" + name).c_str());
  }
  // A directory or a device as the CSV of an import: a message, not an abort.
  for (const std::string& csv : {dir + "/adir", std::string("/dev/zero")}) {
    Result r = Fandhost(db, "import host.db BS1206 " + csv, kMemoryBound);
    EXPECT_EQ(r.exit_code, kExitFailure) << csv << ": " << r.err;
    EXPECT_NE(r.err.find(csv), std::string::npos) << r.err;
  }
  Result r = Fandhost(db, "import host.db BS1206 " + dir + "/adir");
  EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << r.err;
  r = Fandhost(db, "import host.db BS1206 /dev/zero", kMemoryBound);
  EXPECT_NE(r.err.find("line 1: a field longer than"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing imported"), std::string::npos) << r.err;
  rmdir((dir + "/adir").c_str());
  std::remove((dir + "/fifo").c_str());
}

TEST(HostFileSafety, AProgramsNameIsEscapedInTheSummaryTheRunLogAndTheReport) {
  HostDb db;
  std::string dir = DirOf(db);
  // A file name that would draw on the terminal and plant a line of its own.
  std::string name = "ok\x1b[2J\nfandhost: run 99, stockpost: normal end";
  // A real program, so that the run connects and is logged (over empty files it posts
  // nothing and ends normally).
  ASSERT_EQ(symlink(FAND_BIN_DIR "/stockpost", (dir + "/" + name).c_str()), 0);
  std::string escaped = "ok\\x1B[2J\\nfandhost: run 99, stockpost: normal end";
  Result r = Fandhost(db,
                      "run host.db \"./$(printf 'ok\\033[2J\\nfandhost: run 99, stockpost: "
                      "normal end')\"");
  EXPECT_EQ(r.exit_code, kExitOk) << r.err;
  EXPECT_NE(r.err.find("run 1, " + escaped + ": normal end"), std::string::npos) << r.err;
  std::size_t lines = 0;
  for (char c : r.err) lines += c == '\n';
  EXPECT_EQ(lines, 4u) << r.err;  // the summary's own four lines
  std::string check =
      "check host.db \"./$(printf 'ok\\033[2J\\nfandhost: run 99, stockpost: normal end')\"";
  for (const std::string& command :
       {std::string("runs host.db"), std::string("report host.db"), check}) {
    r = Fandhost(db, command);
    EXPECT_EQ(r.exit_code, kExitOk) << r.err;
    EXPECT_NE(r.out.find(escaped), std::string::npos) << command << ": " << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << command << ": " << r.out;
    EXPECT_EQ(r.out.find("\nfandhost: run 99"), std::string::npos) << command << ": " << r.out;
  }
  std::remove((dir + "/" + name).c_str());
}

}  // namespace

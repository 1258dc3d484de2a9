// fandhost as a command: arguments and help, init/import/export on files, and `run`
// (the channel descriptor in DMLADDR, exit codes, a host that cannot start).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "common/exit_codes.h"
#include "tests/support/fixture.h"

namespace {

using fand::kExitCannotExec;
using fand::kExitFailure;
using fand::kExitHostFailure;
using fand::kExitOk;
using fand::kExitSignalBase;
using fand::kExitUsage;
using fand::testing::HostDb;
using fand::testing::OnServer;

// Starts the fandhost binary through the shell and judges it from outside, by its exit code, its
// two output streams and the files and records it leaves. A test writes its command line with the
// word host.db; WithDatabase turns that into the database of the fixture, and Fandhost runs the
// line in the fixture's directory and returns a Result. Where a test needs a pipe or a device of
// its own as a stream, it builds the shell line itself, still with WithDatabase. Tests about
// SQLite files as such are skipped on the server.
struct Result {
  // The exit code as the shell reports it, or -1 if the shell itself did not exit normally.
  int exit_code;
  std::string out;
  std::string err;
};

// Reads bytes without any conversion, so that comparisons before and after a command are exact. A
// file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The stream is a temporary that closes at the end of the statement,
// so the text is in the file before the next command starts.
void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// `args` with the word host.db as the fixture's database: its file in its directory, or
// on the server its connection string (quoted for the shell).
std::string WithDatabase(const HostDb& db, std::string args) {
  if (!OnServer()) return args;
  for (std::size_t at = 0; (at = args.find("host.db", at)) != std::string::npos;) {
    // The length of "host.db" is 7. In "export host.db BS1206" the word is found at 7 and ends at
    // 14, where a space follows, so it is replaced; in "host.db.empty" a dot follows and the word
    // is left alone.
    std::size_t end = at + 7;
    if (end < args.size() && args[end] != ' ') {
      at = end;  // host.db.csv and the like: files beside it
      continue;
    }
    std::string quoted = "'" + db.path() + "'";
    args.replace(at, 7, quoted);
    // Goes on behind the inserted text: a connection string that itself contained host.db would
    // otherwise be found and replaced again.
    at += quoted.size();
  }
  return args;
}

// The name of the database in messages.
std::string Shown(const HostDb& db) { return OnServer() ? db.path() : "host.db"; }

// Runs fandhost with `args` (shell words) in the fixture's directory.
Result Fandhost(const HostDb& db, const std::string& args) {
  const std::string& dir = db.dir();
  // The redirections come after the cd, so out.txt and err.txt are created in the fixture's
  // directory. Standard input is /dev/null, so a command that reads it gets an empty text at once
  // instead of waiting for a terminal.
  std::string cmd = "cd '" + dir + "' && " FAND_BIN_DIR "/fandhost " + WithDatabase(db, args) +
                    " > out.txt 2> err.txt < /dev/null";
  int status = std::system(cmd.c_str());
  Result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(dir + "/out.txt"),
           Slurp(dir + "/err.txt")};
  // Removed after reading, so that no output of one command is left for the next call or lies
  // beside the database.
  std::remove((dir + "/out.txt").c_str());
  std::remove((dir + "/err.txt").c_str());
  return r;
}

TEST(HostCli, BadArgumentsGiveUsageAndExitCode2HelpGoesToStandardOutput) {
  HostDb db;
  // No command, an unknown command, then too few or too many arguments for a known one.
  for (const char* args : {"", "frob", "init", "init a b", "import host.db BS1206",
                           "export host.db", "export host.db BS1206 a b", "run host.db"}) {
    Result r = Fandhost(db, args);
    EXPECT_EQ(r.exit_code, kExitUsage) << args;
    EXPECT_NE(r.err.find("usage"), std::string::npos) << args;
  }
  for (const char* args :
       {"--help", "init --help", "import --help", "export --help", "run --help"}) {
    Result r = Fandhost(db, args);
    EXPECT_EQ(r.exit_code, kExitOk) << args;
    EXPECT_NE(r.out.find("usage: fandhost"), std::string::npos) << args;
  }
}

TEST(HostCli, InitRefusesAnExistingFileAndMissingDatabaseIsAnError) {
  FAND_SKIP_ON_SERVER();  // a server's init: pg_transfer_test
  HostDb db;
  // Puts a record into the file, so that the byte comparison below would also notice an init that
  // emptied it.
  db.Add("BS1206", {{"DP", "310"}});
  std::string before = Slurp(db.path());
  Result r = Fandhost(db, "init host.db");
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_NE(r.err.find("exists"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(db.path()), before);

  r = Fandhost(db, "export missing.db BS1206");
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_NE(r.err.find("missing.db"), std::string::npos) << r.err;
  r = Fandhost(db, "run missing.db /bin/true");
  // The same missing database gives kExitFailure for export but kExitHostFailure for run, since
  // run otherwise hands on the exit code of the program it started.
  EXPECT_EQ(r.exit_code, kExitHostFailure);
  EXPECT_NE(r.err.find("missing.db"), std::string::npos) << r.err;
  r = Fandhost(db, "export host.db NoSuchFile");
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_NE(r.err.find("NoSuchFile"), std::string::npos) << r.err;
}

TEST(HostCli, ImportAndExportThroughFiles) {
  HostDb db;
  const std::string& dir = db.dir();
  // The second record has letters outside ASCII; the export must give back the same bytes, in the
  // same order, as were imported.
  Write(dir + "/in.csv", "SuAu,CHARSUAU\n131000,1\nčíslo,9\n");
  Result r = Fandhost(db, "import host.db BS1006 in.csv");
  EXPECT_EQ(r.exit_code, kExitOk) << r.err;
  r = Fandhost(db, "export host.db BS1006");
  EXPECT_EQ(r.exit_code, kExitOk) << r.err;
  EXPECT_EQ(r.out, "SuAu,CHARSUAU\n131000,1\nčíslo,9\n");
  r = Fandhost(db, "export host.db BS1006 out.csv");
  EXPECT_EQ(r.exit_code, kExitOk) << r.err;
  EXPECT_EQ(Slurp(dir + "/out.csv"), "SuAu,CHARSUAU\n131000,1\nčíslo,9\n");

  Write(dir + "/bad.csv", "SuAu,CHARSUAU\n200000,1\n300000,123\n");
  r = Fandhost(db, "import host.db BS1006 bad.csv");
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_NE(r.err.find("line 3"), std::string::npos) << r.err;
  EXPECT_EQ(db.Count("BS1006"), 2u);
  r = Fandhost(db, "import host.db BS1006 nothere.csv");
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_NE(r.err.find("nothere.csv"), std::string::npos) << r.err;
  for (const char* f : {"/in.csv", "/out.csv", "/bad.csv"}) std::remove((dir + f).c_str());
}

TEST(HostCli, RunHandsTheProgramItsChannelAndPassesItsExitCodeOn) {
  HostDb db;
  // DMLADDR names an open socket, and the host's own end does not leak into the program.
  Result r = Fandhost(db,
                      "run host.db /bin/sh -c '"
                      "test -S /proc/$$/fd/$DMLADDR || exit 10; "
                      "n=0; for f in /proc/$$/fd/*; do test -S $f && n=$((n+1)); done; "
                      "echo $DMLADDR $n; exit 3'");
  // The script's own exit code 3 comes through; a 10 would mean that the descriptor in DMLADDR is
  // no socket.
  EXPECT_EQ(r.exit_code, 3) << r.err;
  int fd = -1, sockets = -1;
  // Must stop the test on failure, as the checks below would otherwise judge the initial -1
  // values.
  ASSERT_EQ(std::sscanf(r.out.c_str(), "%d %d", &fd, &sockets), 2) << r.out;
  // Descriptors 0 to 2 are the standard streams, so the channel has to lie above them; the upper
  // bound keeps the number within six digits.
  EXPECT_GE(fd, 3);
  EXPECT_LE(fd, 999999);
  // The standard streams are /dev/null and two plain files here, so the channel is the one socket
  // that the program may hold.
  EXPECT_EQ(sockets, 1);

  // The single quotes keep the outer shell from expanding $$, so the inner shell kills itself.
  // SIGTERM is 15, and fandhost itself exits normally with kExitSignalBase + 15.
  r = Fandhost(db, "run host.db /bin/sh -c 'kill -TERM $$'");
  EXPECT_EQ(r.exit_code, kExitSignalBase + SIGTERM);
  r = Fandhost(db, "run host.db ./no-such-program");
  EXPECT_EQ(r.exit_code, kExitCannotExec);
  EXPECT_NE(r.err.find("no-such-program"), std::string::npos) << r.err;
}

TEST(HostCli, UnknownOptionsAreRefusedWithTheUsageNotTakenForNames) {
  HostDb db;
  std::string before = db.Dump();
  // Besides unknown options the list has an option without its value, a revert that does not say
  // what to take back, a surplus argument and an unknown command. No in.csv exists here, so the
  // import must fail on its option before it looks for the file.
  for (const char* args : {"init --frob new.db", "import --bogus host.db BS1006 in.csv",
                           "export host.db BS1006 --csv-out x", "run --fast host.db /bin/true",
                           "run host.db --fast /bin/true", "report host.db --run", "revert host.db",
                           "runs host.db extra", "files -x host.db", "frob host.db"}) {
    Result r = Fandhost(db, args);
    EXPECT_EQ(r.exit_code, kExitUsage) << args;
    // rfind with position 0 compares at the start alone: the message must begin with "fandhost: ",
    // not just contain it.
    EXPECT_EQ(r.err.rfind("fandhost: ", 0), 0u) << args << ": " << r.err;
    EXPECT_NE(r.err.find("usage: fandhost"), std::string::npos) << args << ": " << r.err;
    EXPECT_EQ(r.out, "") << args;
  }
  EXPECT_EQ(db.Dump(), before);
  for (const char* args :
       {"--version", "init --version", "import --version", "export --version", "run --version",
        "runs --version", "report --version", "revert --version", "files --version"}) {
    Result r = Fandhost(db, args);
    EXPECT_EQ(r.exit_code, kExitOk) << args;
    EXPECT_EQ(r.out.rfind("fandhost ", 0), 0u) << args << ": " << r.out;
  }
}

TEST(HostCli, DashIsStandardInputOrOutputAndReplaceEmptiesTheFileFirst) {
  HostDb db;
  // This record was there before the imports; it tells appending, which keeps it, from --replace,
  // which removes it.
  db.Add("BS1006", {{"SuAu", "100000"}});
  Result r = Fandhost(db, "import host.db BS1006 -");  // standard input is empty
  EXPECT_EQ(r.exit_code, kExitFailure);                // an empty text has no header
  EXPECT_NE(r.err.find("fandhost: standard input, the CSV text has no header row"),
            std::string::npos)
      << r.err;
  const std::string& dir = db.dir();
  Write(dir + "/in.csv", "SuAu,CHARSUAU\n131000,1\n");
  // Built by hand because the Fandhost helper ties standard input to /dev/null. The exit status of
  // a pipeline is that of its last command, here fandhost.
  std::string cmd = "cd '" + dir + "' && cat in.csv | " FAND_BIN_DIR "/fandhost " +
                    WithDatabase(db, "import host.db BS1006 -");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  r = Fandhost(db, "export host.db BS1006 -");
  EXPECT_EQ(r.out, "SuAu,CHARSUAU\n100000,\n131000,1\n");
  r = Fandhost(db, "import --replace host.db BS1006 in.csv");
  EXPECT_EQ(r.exit_code, kExitOk) << r.err;
  r = Fandhost(db, "export host.db BS1006");
  EXPECT_EQ(r.out, "SuAu,CHARSUAU\n131000,1\n");
  // A bad row keeps the records that --replace would have removed.
  Write(dir + "/bad.csv", "SuAu,CHARSUAU\n1234567,1\n");
  r = Fandhost(db, "import --replace host.db BS1006 bad.csv");
  EXPECT_EQ(r.exit_code, kExitFailure);
  // The one record is 131000 from the import before. Emptying the file and reading the new rows
  // therefore have to succeed or fail together.
  EXPECT_EQ(db.Count("BS1006"), 1u);
  for (const char* f : {"/in.csv", "/bad.csv"}) std::remove((dir + f).c_str());
}

TEST(HostCli, ImportReadsAPipeAndExportWritesADeviceAsTheyAre) {
  HostDb db;
  const std::string& dir = db.dir();
  // Opening a pipe for writing waits for a reader, so the printf runs in the background; otherwise
  // the shell would hang before it started fandhost. A pipe can be read once and cannot be
  // rewound, which the import has to cope with.
  std::string cmd =
      "cd '" + dir +
      "' && mkfifo in.csv && (printf 'SuAu,CHARSUAU\\n131000,1\\n' > in.csv &) && " FAND_BIN_DIR
      "/fandhost " +
      WithDatabase(db, "import host.db BS1006 in.csv");
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::remove((dir + "/in.csv").c_str());
  EXPECT_EQ(db.Count("BS1006"), 1u);
  // Not replaced by a file, not even as root.
  Result r = Fandhost(db, "export host.db BS1006 /dev/null");
  EXPECT_EQ(r.exit_code, kExitOk) << r.err;
  struct stat st {};
  ASSERT_EQ(stat("/dev/null", &st), 0);
  // An export that wrote a new file and renamed it over the target would leave a regular file in
  // place of the device.
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(HostCli, OperatingSystemFailuresSayTheirReason) {
  HostDb db;
  Result r = Fandhost(db, "import host.db BS1006 nothere.csv");
  EXPECT_EQ(r.exit_code, kExitFailure);
  // Compares the whole message, so the system's own text for the error must follow the name, with
  // nothing else on standard error.
  EXPECT_EQ(r.err, "fandhost: cannot read nothere.csv: No such file or directory\n");
  r = Fandhost(db, "export host.db BS1006 no/such/dir/out.csv");
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_EQ(r.err, "fandhost: cannot write no/such/dir/out.csv: No such file or directory\n");
}

TEST(HostCli, FilesListsRecordCountsAndOneFilesFieldsAndKeys) {
  HostDb db;
  db.Add("BS1006", {{"SuAu", "100000"}});
  db.Add("BS1006", {{"SuAu", "200000"}});
  Result r = Fandhost(db, "files host.db");
  EXPECT_EQ(r.exit_code, kExitOk) << r.err;
  // The leading newline ties the match to the start of a line, and the blanks are part of the
  // expected column layout. The 2 is the count of the two records added above.
  EXPECT_NE(r.out.find("\nBS1006          2  code list     accounts and their kind\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nBQ1121          0  input         stock movements that stockpost posts\n"),
            std::string::npos)
      << r.out;
  // The host's own table of runs is not one of the files and must not be listed among them.
  EXPECT_EQ(r.out.find("_runs"), std::string::npos) << r.out;
  r = Fandhost(db, "files host.db BS1206");
  EXPECT_EQ(r.exit_code, kExitOk) << r.err;
  // The type column is aligned by characters, not bytes: "Příj_výdej" has 10 characters and 2
  // blanks, "PočStav" 7 and 5, so both types start after 12. In UTF-8 they take 13 and 8 bytes,
  // and padding by bytes would break the column.
  EXPECT_NE(r.out.find("Příj_výdej  CHAR(1)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("PočStav     BOOLEAN\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("key \"\": DP\n"), std::string::npos) << r.out;
  r = Fandhost(db, "files host.db Nothing");
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_NE(r.err.find("fandhost: database " + Shown(db) + " has no file \"Nothing\""),
            std::string::npos)
      << r.err;
}

TEST(HostCli, RunRefusesABadDatabaseWithoutStartingTheProgram) {
  FAND_SKIP_ON_SERVER();  // an empty file, a read-only file or directory
  HostDb db;
  // An empty file is no host database: SQLite would write a header into it.
  Write(db.path() + ".empty", "");
  Result r = Fandhost(db, "run host.db.empty /bin/sh -c 'echo started'");
  EXPECT_EQ(r.exit_code, kExitHostFailure);
  // Had the program been started, "started" would stand here; the empty output is the proof that
  // it was not.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("not a host database; create one with fandhost init"), std::string::npos)
      << r.err;
  EXPECT_EQ(Slurp(db.path() + ".empty"), "");
  // Commands other than run refuse the empty file too, but with kExitFailure. The comparison after
  // the loop makes sure that none of them wrote into it.
  for (const char* command :
       {"export host.db.empty BS1206", "import host.db.empty BS1206 -", "files host.db.empty"}) {
    r = Fandhost(db, command);
    EXPECT_EQ(r.exit_code, kExitFailure) << command;
    EXPECT_NE(r.err.find("not a host database"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Slurp(db.path() + ".empty"), "");
  std::remove((db.path() + ".empty").c_str());

  // A database or directory that cannot be written: refused before the program starts
  // (even for root, a file that nobody may write is meant to stay as it is).
  std::string before = Slurp(db.path());
  const std::string& dir = db.dir();
  // The directory matters as well as the file: SQLite creates its journal beside the database, so
  // it cannot write where it may not create files.
  for (const std::string& target : {db.path(), dir}) {
    struct stat st {};
    stat(target.c_str(), &st);
    // Clears the write bits of owner, group and others and keeps the rest of the mode.
    chmod(target.c_str(), st.st_mode & ~0222);
    r = Fandhost(db, "run host.db /bin/sh -c 'echo started'");
    // Restored before the checks, so that a failed one leaves nothing read-only and the second
    // round tests the directory alone.
    chmod(target.c_str(), st.st_mode);
    EXPECT_EQ(r.exit_code, kExitHostFailure) << target;
    EXPECT_EQ(r.out, "") << target;
    EXPECT_NE(r.err.find("read-only"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Slurp(db.path()), before);
}

TEST(HostCli, AWriteToAFullDeviceIsAFailure) {
  HostDb db;
  std::string csv = "DP\n";
  // The values 0 to 999 repeat 200 times. A thousand rows take 20 + 270 + 3600 = 3890 bytes, so
  // the text is about 778 kB, too much for an output buffer to hold back: the export fails while
  // writing. The short listings of files and runs can fail as late as the final flush.
  for (int i = 0; i < 200000; ++i) csv += std::to_string(i % 1000) + "\n";
  const std::string& dir = db.dir();
  Write(dir + "/in.csv", csv);
  ASSERT_EQ(Fandhost(db, "import host.db BS1206 in.csv").exit_code, kExitOk);
  std::remove((dir + "/in.csv").c_str());
  // Writing to /dev/full always fails with "no space left". The list covers standard output, the
  // dash that stands for it, and the device named as the output file.
  for (const char* command :
       {"export host.db BS1206 > /dev/full", "export host.db BS1206 - > /dev/full",
        "export host.db BS1206 /dev/full", "files host.db > /dev/full",
        "files host.db BS1206 > /dev/full", "runs host.db > /dev/full"}) {
    // The Fandhost helper would add its own "> out.txt", and as the shell applies redirections
    // from left to right, that later one would take the output away from /dev/full.
    std::string cmd = "cd '" + dir + "' && " FAND_BIN_DIR "/fandhost " + WithDatabase(db, command) +
                      " 2> err.txt";
    int status = std::system(cmd.c_str());
    std::string err = Slurp(dir + "/err.txt");
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << command;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << command << ": " << err;
  }
  std::remove((dir + "/err.txt").c_str());
}

TEST(HostCli, ATableOfTheUsersOwnStandsInNobodysWayABadFileIsNamedWhereUsed) {
  HostDb db;
  // A table with a column type that the host does not take for its files; it stays harmless until
  // a command names it.
  db.Exec("CREATE TABLE my_notes(note TEXT); INSERT INTO my_notes VALUES ('keep me')");
  db.Add("BS1206", {{"DP", "310"}});
  Result r = Fandhost(db, "run host.db /bin/sh -c 'echo started'");
  EXPECT_EQ(r.exit_code, kExitOk) << r.err;
  EXPECT_EQ(r.out, "started\n");
  r = Fandhost(db, "export host.db BS1206");
  EXPECT_EQ(r.exit_code, kExitOk) << r.err;
  EXPECT_NE(r.out.find("\n310,"), std::string::npos) << r.out;
  r = Fandhost(db, "files host.db");
  EXPECT_EQ(r.exit_code, kExitOk) << r.err;
  EXPECT_NE(r.out.find("my_notes"), std::string::npos) << r.out;
  // Each command that uses the table itself must fail and name the table and column at fault, here
  // my_notes.note.
  for (const char* command :
       {"export host.db my_notes", "import host.db my_notes -", "files host.db my_notes"}) {
    r = Fandhost(db, command);
    EXPECT_EQ(r.exit_code, kExitFailure) << command;
    EXPECT_NE(r.err.find("my_notes.note"), std::string::npos) << r.err;
    // The type is shown as the database reports it: lower case text on the server, the declared
    // "TEXT" in quotes from SQLite.
    EXPECT_NE(r.err.find(OnServer() ? "type text;" : "\"TEXT\""), std::string::npos) << r.err;
  }
  // The failed import, too, must have left the user's row alone.
  EXPECT_EQ(db.Query("SELECT note FROM my_notes"), "keep me");
}

}  // namespace

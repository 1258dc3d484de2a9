// The commands that show the books (balance, register, runs, files, report, export
// --run) in text, CSV and JSON on the example installation after one stockpost run;
// help, the errors of their options, the local time of text, and the pager.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand {
namespace {

using testing::BinPath;
using testing::HostDb;
using testing::RunCommand;
using testing::RunResult;

// A time zone an hour east of UTC in winter, without the system's zone files.
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// The tests share one database and one logged run, because loading the examples and running
// stockpost for each test would repeat the same work. The tests only read it, so they may run in
// any order. A test that added a second run would upset the others: the export of run 1 would no
// longer have to equal the whole journal, and the numbers 5 and 9 count on staying unused.
class Commands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new HostDb;
    db_->LoadExamples();
    // If this run fails, the ASSERT returns from the set-up at once and started_ stays empty.
    RunResult r = RunCommand({BinPath("fandhost"), "run", "-q", db_->path(), BinPath("stockpost")});
    ASSERT_EQ(r.exit_code, kExitOk) << r.output;
    // The run's times, as the log keeps them, for the expectations of local time.
    started_ = db_->Query("SELECT started FROM _runs WHERE run = 1");
  }
  // The pointer is cleared so that a repeated suite starts from a new database and not from a
  // deleted one.
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  // Takes the arguments by value because it changes them: the program goes in front, and an
  // argument that is exactly "DB" becomes the database's path. So {"runs", "DB"} runs fandhost
  // with runs and the path. The case tables need this, as the path differs from one database to
  // the next.
  static RunResult Fandhost(std::vector<std::string> args) {
    args.insert(args.begin(), BinPath("fandhost"));
    for (std::string& a : args) {
      if (a == "DB") a = db_->path();
    }
    // The zone is fixed here so that the local times in text don't depend on the machine's own
    // setting.
    return RunCommand(args, {{"TZ", kZone}});
  }
  static HostDb* db_;
  // The log's start of run 1, in UTC, with a space between date and time.
  static std::string started_;
};

HostDb* Commands::db_ = nullptr;
std::string Commands::started_;

// A plain search, so spaces and line ends count: a part that holds a whole table row also checks
// the column widths.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(Commands, EachInTextCsvAndJson) {
  // In the expected figures a balance is debit less credit: 0.00 - 3630.09 gives -3630.09. The
  // register's balance runs from line to line, -1100.00 and then -1100.00 - 2100.00 = -3200.00. It
  // starts from zero with the lines selected, so with --doc the first line shows -11.00 and the
  // second -121.00. Accounts are chosen by their beginning: 32 finds 321000.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expected;  // parts of the output, each as it must appear
  } cases[] = {
      {{"balance", "DB"},
       {"BC00S06W\naccount     debit    credit    balance  lines\n"
        "111900       0.00   3630.09   -3630.09      5\n",
        "total    48032.00  48032.00       0.00     80\n",
        "BC00S06W: quantities of the natural-unit lines (not money)\n",
        "998000    0.00   30.00   -30.00      1\n"}},
      {{"balance", "DB", "--format", "csv", "--account", "32"},
       {"section,account,debit,credit,balance,lines\n"
        "accounts,321000,0.00,29735.91,-29735.91,8\n"
        "accounts total,total,0.00,29735.91,-29735.91,8\n"}},
      {{"balance", "DB", "BC00S06W", "--format", "json", "--from", "1.1.2025", "--to", "1.1.2025"},
       {"\"from\": \"2025-01-01\"",
        "{\"account\": \"112100\", \"debit\": 12100.00, \"credit\": 0.00, \"balance\": 12100.00, "
        "\"lines\": 2}",
        "\"accounts_total\": {\"account\": \"total\", \"debit\": 16900.00, \"credit\": 16900.00, "
        "\"balance\": 0.00, \"lines\": 6}"}},
      {{"register", "DB", "1119", "--to", "2025-01-02"},
       {"BC00S06W, to 2025-01-02, accounts 1119…\n"
        "rec  date        doc         account  counter  debit   credit   balance  kind    run\n"
        "  3  2025-01-01  3101000101  111900   112100    0.00  1100.00  -1100.00  amount    1\n"
        "  9  2025-01-02  3103000103  111900   112300    0.00  2100.00  -3200.00  amount    1\n"}},
      {{"register", "DB", "111900", "--format", "csv", "--doc", "3131000405"},
       {"rec,date,doc,account,counter,debit,credit,balance,kind,run,input_rec\n"
        "81,2025-01-18,3131000405,111900,112100,0.00,11.00,-11.00,amount,1,28\n"
        "82,2025-01-18,3131000405,111900,112100,0.00,110.00,-121.00,amount,1,28\n"}},
      {{"register", "DB", "998100", "--format", "json", "--run", "1"},
       {"\"kind\": \"quantity\"", "\"balance\": -5.00"}},
      {{"runs", "DB", "--format", "csv"},
       {"run,program,started,ended,exit,outcome,input,read,appended,reverted,command,signal,"
        "message,poradi,new_only,stop_record,stop_doklad,stop_datum,stop_miss,host_message\n"
        "1,stockpost,"}},
      {{"runs", "DB", "--format", "json"},
       {"\"runs\": [\n    {\"run\": 1, \"program\": \"stockpost\", \"started\": \"",
        "\"appended\": \"BC00S06W 84 (0-83), BC06W06 8 (0-7)\", \"reverted\": null"}},
      {{"files", "DB"}, {"BS1206         17  code list     movement types\n"}},
      {{"files", "DB", "--format", "csv"}, {"file,records,kind,description\n", "BQ1121,29,input,"}},
      {{"files", "DB", "--format", "json"},
       {"{\"file\": \"BC00S06W\", \"records\": 84, \"kind\": \"journal\""}},
      {{"files", "DB", "BS1206", "--format", "json"},
       {"\"file\": \"BS1206\"", "{\"field\": \"Příj_výdej\", \"type\": \"CHAR(1)\"}",
        "{\"key\": \"\", \"parts\": \"DP\"}"}},
      {{"report", "DB", "--section", "check"},
       {"Appended: BC00S06W 84 (records 0-83), BC06W06 8 (records 0-7)\n\n"
        "BC00S06W: balance check\n  every movement balances (23)\n"}},
      {{"report", "DB", "--format", "csv", "--section", "documents"},
       {"section,file,key,date,debit,credit,balance,lines\n",
        "document,BC00S06W,3101000101,2025-01-01,12100.00,12100.00,0.00,4\n"}},
      {{"report", "DB", "--format", "json"},
       {"\"run\": 1,", "\"BC00S06W.accounts\": [",
        "{\"what\": \"document\", \"key\": \"3401000401\", \"debit\": 110.00, \"credit\": 115.00, "
        "\"balance\": -5.00, \"lines\": 3}"}},
      {{"export", "DB", "BC06W06", "--run", "1"}, {"DP,CenaJed,MnozMat,Rozdil"}},
  };
  for (const Case& c : cases) {
    RunResult r = Fandhost(c.args);
    std::string shown;
    // Names the command in a failure message, since the cases share the same two checks.
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(r.exit_code, kExitOk) << shown << r.output;
    // EXPECT and not ASSERT, so one missing part doesn't hide the others or the remaining cases.
    for (const std::string& part : c.expected)
      EXPECT_TRUE(Has(r.output, part)) << shown << r.output;
  }
  // Sections leave the others out; balance and register leave the trial balance's
  // figures as the report gives them.
  RunResult r = Fandhost({"report", "DB", "--section", "check"});
  // Absence alone would also hold for a command that printed nothing; the same command is among
  // the cases above, which check its exit code and its text.
  EXPECT_FALSE(Has(r.output, "trial balance")) << r.output;
  EXPECT_FALSE(Has(r.output, "per document")) << r.output;
}

TEST_F(Commands, TextShowsLocalTimeCsvAndJsonUtc) {
  // Stops the test before an empty or short time is used: iso[10] below would be out of range, and
  // the search for started_ would look for a lone space.
  ASSERT_EQ(started_.size(), 19u);
  RunResult text = Fandhost({"runs", "DB"});
  // The run takes place when the test does, so the offset is +0100 in winter and +0200 in summer.
  EXPECT_TRUE(Has(text.output, " +0100 ") || Has(text.output, " +0200 ")) << text.output;
  EXPECT_FALSE(Has(text.output, started_ + " ")) << text.output;  // not the UTC time
  RunResult report = Fandhost({"report", "DB", "--section", "error"});
  EXPECT_TRUE(Has(report.output, " +0100 to ") || Has(report.output, " +0200 to "))
      << report.output;
  std::string iso = started_;
  // Position 10 is the space after the date: "2025-01-18 09:30:00" becomes "2025-01-18T09:30:00".
  iso[10] = 'T';
  // The commas, and the quotes in JSON, make the time match as a whole field.
  EXPECT_TRUE(Has(Fandhost({"runs", "DB", "--format", "csv"}).output, "," + iso + "Z,"));
  EXPECT_TRUE(Has(Fandhost({"runs", "DB", "--format", "json"}).output, "\"" + iso + "Z\""));
}

TEST_F(Commands, ExportOfOneRunHasItsRecordsOnly) {
  RunResult all = Fandhost({"export", "DB", "BC00S06W"});
  RunResult one = Fandhost({"export", "DB", "BC00S06W", "--run", "1"});
  EXPECT_EQ(one.output, all.output);  // the only run appended every line
  RunResult none = Fandhost({"export", "DB", "BS1206", "--run", "1"});
  EXPECT_EQ(none.exit_code, kExitOk);
  // For a lone header "a,b\n" both sides are 3; a record after it would put the first line end
  // before the last character.
  EXPECT_EQ(none.output.find('\n'), none.output.size() - 1) << none.output;  // the header only
  RunResult missing = Fandhost({"export", "DB", "BC00S06W", "--run", "9"});
  // A run that exists but added nothing to the file is a success; a run number that isn't in the
  // log is a failure.
  EXPECT_EQ(missing.exit_code, kExitFailure);
  EXPECT_TRUE(Has(missing.output, "no run 9")) << missing.output;
}

// Two kinds of error are kept apart by exit code: kExitUsage for arguments that are wrong in
// themselves, kExitFailure for well-formed ones that this database can't satisfy.
TEST_F(Commands, HelpAndBadOptionsSayWhatIsWrong) {
  RunResult help = Fandhost({"help", "register"});
  EXPECT_EQ(help.exit_code, kExitOk);
  EXPECT_TRUE(Has(help.output, "usage: fandhost register [OPTIONS] DATABASE ACCOUNT [JOURNAL]"))
      << help.output;
  RunResult all = Fandhost({"help"});
  EXPECT_EQ(all.exit_code, kExitOk);
  EXPECT_TRUE(Has(all.output, "balance")) << all.output;
  EXPECT_TRUE(Has(all.output, "serve")) << all.output;
  // A value can have the right shape and still be refused, as 31.2.2025 is, since February has no
  // such day.
  struct Case {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"balance", "DB", "--frob"}, "fandhost: unknown option \"--frob\""},
      {{"runs", "DB", "--csv"}, "fandhost: unknown option \"--csv\""},
      {{"balance", "DB", "--from", "31.2.2025"}, "\"31.2.2025\" is no date"},
      {{"balance", "DB", "--run", "0x1"}, "\"0x1\" is no number"},
      {{"balance", "DB", "--run", "-1"}, "is no number"},
      {{"balance", "DB", "--format", "xml"}, "--format"},
      {{"report", "DB", "--section", "everything"}, "--section"},
      {{"register", "DB"}, "ACCOUNT"},
      {{"help", "frob"}, "unknown command \"frob\""},
  };
  for (const Case& c : cases) {
    RunResult r = Fandhost(c.args);
    EXPECT_EQ(r.exit_code, kExitUsage) << c.said << ": " << r.output;
    EXPECT_TRUE(Has(r.output, c.said)) << r.output;
  }
  // BS1206 is a file of this database, but a code list, so the name is found and still refused.
  RunResult r = Fandhost({"balance", "DB", "BS1206"});
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_TRUE(Has(r.output, "\"BS1206\" is no journal")) << r.output;
  r = Fandhost({"balance", "DB", "--run", "5"});
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_TRUE(Has(r.output, "has no run 5")) << r.output;
}

// On a terminal (script(1) gives the command one) the output goes through PAGER;
// --no-pager and a pipe leave it out.
TEST_F(Commands, ThePagerTakesTheOutputOnATerminalOnly) {
  // script's -e passes on the command's exit status, which the checks below rely on; -c hands the
  // line to a shell, so args must be quoted for one.
  auto on_terminal = [&](const std::string& args) {
    std::string cmd = BinPath("fandhost") + " " + args;
    return RunCommand({"/usr/bin/script", "-qec", cmd, "/dev/null"},
                      {{"PAGER", "sed s/^/paged:/"}, {"FANDHOST_PAGER", std::nullopt}});
  };
  // The path in single quotes: a server's connection string holds '&' and '?'.
  const std::string db = "'" + db_->path() + "'";
  RunResult paged = on_terminal("runs " + db);
  EXPECT_EQ(paged.exit_code, kExitOk) << paged.output;
  // sed marks each line it passes, so the prefix on the heading shows that the output went through
  // the pager.
  EXPECT_TRUE(Has(paged.output, "paged:run  program")) << paged.output;
  RunResult plain = on_terminal("runs --no-pager " + db);
  EXPECT_TRUE(Has(plain.output, "run  program")) << plain.output;
  EXPECT_FALSE(Has(plain.output, "paged:")) << plain.output;
  // PAGER is set just as before and only the terminal is gone, so a missing prefix is due to the
  // pipe.
  RunResult piped = RunCommand({BinPath("fandhost"), "runs", db_->path()},
                               {{"PAGER", "sed s/^/paged:/"}, {"FANDHOST_PAGER", std::nullopt}});
  EXPECT_FALSE(Has(piped.output, "paged:")) << piped.output;
  // A pager that quits at once is no failure of the command.
  RunResult quit = RunCommand(
      {"/usr/bin/script", "-qec", BinPath("fandhost") + " register " + db + " 1", "/dev/null"},
      {{"PAGER", "true"}, {"FANDHOST_PAGER", std::nullopt}});
  // true ends without reading its input, so fandhost may find the pipe closed while it still
  // writes, and must end with success all the same.
  EXPECT_EQ(quit.exit_code, kExitOk) << quit.output;
}

}  // namespace
}  // namespace fand

// The stockpost run as a whole: start-up, the record loop, the progress display, the
// normal end and the error stop, in process and as a process under fandhost.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "common/exit_codes.h"
#include "stockpost/stockpost.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand::testing {
namespace {

// The in-process form of the program. The tests that also run it under the host start it there by
// its name, "stockpost".
const Program kStockPost = [](Dml& dml, Console& console) { StockPost(dml, console).Run(); };

// An installation with one receipt movement type and what a receipt of item 123 into
// store S1 needs; `counter` is the posting rule's counter account.
void Installation(HostDb& db, std::string_view kvyk = "1", std::string_view counter = "321000") {
  // A test may add further BSB0A01 records after this one; the last of them then decides KVyk.
  db.Add("BSB0A01", {{"KVyk", kvyk}});
  db.Add("BC00A02", {{"Ucto", "A"}, {"UzelFyz", "001"}, {"KODP", "1"}, {"Objekt99", "0"}});
  db.Add("BC06W01", {{"Kod", "1"}});
  // The only movement type the installation knows. A receipt with another DP ends in the error
  // stop unless the test adds that type itself.
  db.Add("BS1206", {{"DP", "100"},
                    {"Příj_výdej", "P"},
                    {"AutPřev", " "},
                    {"PřevDP", "100"},
                    {"Nákup", "0"},
                    {"Prodej", " "},
                    {"KD", " "}});
  db.Add("BS1201", {{"MatSkup", "01"}, {"SuAuRid", "112100"}, {"Druh_MS", "01"}});
  // The rule is found for movement type 100 and material group 01, so DP and MatSkup must agree
  // with the BS1206 and BS1201 records above and with the receipt. Its SuAuSvz becomes the account
  // of the second journal line.
  db.Add("BS1202P", {{"DP", "100"},
                     {"MatSkup", "01"},
                     {"VykonOd", "0000"},
                     {"SuAuSvz", counter},
                     {"SuAuRidIIUc", "000000"},
                     {"SuAuSvzIIUc", "000000"},
                     {"VykonB", "0000"},
                     {"SuAuNatur", "000000"},
                     {"Priz1211", "0"},
                     {"DanSP", "0"}});
  db.Add("BS1203", {{"ZavStrSkl", "S1"},
                    {"ZavStrHosp", "10001"},
                    {"VykonB", "0000"},
                    {"SuAu", "000000"},
                    {"TypSklad", "M"}});
  // Both accounts of the posting are entered here, the material account from BS1201 and the
  // counter account, so a test that passes another counter gets a matching record.
  db.Add("BS1006", {{"SuAu", "112100"}, {"CHARSUAU", "1"}});
  db.Add("BS1006", {{"SuAu", std::string(counter)}, {"CHARSUAU", "1"}});
  // The item number is padded with zeros to 15 characters and must be the same text as SklPolA and
  // SklPolB in Receipt.
  db.Add("BC03N05", {{"ZavStr", "S1"}, {"SklPol", "000000000000123"}});
}

// Adds one movement of 4 units worth 100, with the same item and store on both sides. The poradi
// value is what an error record repeats as Poradi; the records are processed in the order they
// were added, whatever their poradi.
void Receipt(HostDb& db, int poradi, std::string_view dp = "100") {
  std::string n = std::to_string(poradi);
  db.Add("BQ1121", {{"SklPolA", "000000000000123"},
                    {"SklPolB", "000000000000123"},
                    {"ZavStrA", "S1"},
                    {"ZavStrB", "S1"},
                    {"Doklad", "000042"},
                    {"DP", dp},
                    {"CenaU", "100"},
                    {"MnozMatA", "4"},
                    {"MnozMatB", "4"},
                    {"Zakazka", "0000000000"},
                    {"Stroj", "000000"},
                    {"VykonB", "0000"},
                    {"SpecVyk", "00"},
                    {"Pozemek", "00000"},
                    {"MS", "01"},
                    {"MSB", "01"},
                    {"ZnakV", "0"},
                    {"Znak", "1"},
                    {"Tecka", " "},
                    {"poradi", n},
                    {"DatumIII", "20261223.5"}});
}

TEST(StockPostRun, ReceiptIsPostedInProcessAndThroughTheHost) {
  // The same expectations hold for both ways of running, so a difference between the direct and
  // the hosted path would show up here.
  for (bool through_host : {false, true}) {
    HostDb db;
    Installation(db);
    Receipt(db, 1);
    RunResult r = through_host ? RunThroughHost(db, "stockpost") : RunInProcess(db, kStockPost);
    ASSERT_EQ(r.exit_code, kExitOk) << r.output;
    auto lines = db.Rows("BC00S06W");
    // One receipt gives two lines of the same amount: 100 on the debit side of the material
    // account 112100 and 100 on the credit side of the counter account 321000.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["SuAuRid"], "112100");
    EXPECT_EQ(lines[0]["SuAuSvz"], "321000");
    EXPECT_EQ(lines[0]["KcsMD"], "100");
    EXPECT_EQ(lines[0]["KcsDal"], "0");
    EXPECT_EQ(lines[0]["MnozMat"], "4");
    // Made up of the prefix 2, the movement type 100 and the document number 000042.
    EXPECT_EQ(lines[0]["Doklad"], "2100000042");
    // The fraction in the receipt's DatumIII does not reach the journal: only the whole part is
    // kept.
    EXPECT_EQ(lines[0]["DatSplat"], "20261223");
    EXPECT_EQ(lines[1]["SuAuRid"], "321000");
    EXPECT_EQ(lines[1]["KcsDal"], "100");
    EXPECT_EQ(db.Count("KodChyba"), 0u);
    if (!through_host) {
      EXPECT_EQ(r.draws, std::vector<std::string>{"►P 100 %◄"});
    }
  }
}

TEST(StockPostRun, ProgressShowsEveryPercentOnceAndSkipsPassedOverRecords) {
  HostDb db;
  Installation(db);
  db.Add("BS1206", {{"DP", "900"}, {"Příj_výdej", "P"}, {"KD", "Z"}});  // always passed over
  // Record 50 of 100 gets the passed-over type. It still counts in the percentage, so the drawing
  // goes from 49 straight to 51.
  for (int i = 1; i <= 100; ++i) Receipt(db, i, i == 50 ? "900" : "100");
  RunResult r = RunInProcess(db, kStockPost);
  ASSERT_EQ(r.exit_code, kExitOk);
  ASSERT_EQ(r.draws.size(), 99u);
  EXPECT_EQ(r.draws[0], "►P 1 %◄");
  EXPECT_EQ(r.draws[48], "►P 49 %◄");
  EXPECT_EQ(r.draws[49], "►P 51 %◄");  // the passed-over 50th drew nothing
  EXPECT_EQ(r.draws.back(), "►P 100 %◄");
  // The 99 posted receipts give two lines each; the passed-over one gives none.
  EXPECT_EQ(db.Count("BC00S06W"), 198u);
}

TEST(StockPostRun, EmptyInputEndsAtOnce) {
  HostDb db;
  Installation(db);
  RunResult r = RunInProcess(db, kStockPost);
  EXPECT_EQ(r.exit_code, kExitOk);
  EXPECT_TRUE(r.draws.empty());
  EXPECT_EQ(db.Count("BC00S06W"), 0u);
  EXPECT_EQ(db.Count("KodChyba"), 0u);
}

TEST(StockPostRun, ErrorStopKeepsTheLinesWrittenBefore) {
  for (bool through_host : {false, true}) {
    HostDb db;
    Installation(db);
    for (int i = 1; i <= 6; ++i) Receipt(db, i);
    // The poradi 17 differs from the record's position, seven, so the check of Poradi below proves
    // that the field is reported and not a running count.
    Receipt(db, 17, "999");  // the seventh record: a movement type nobody knows
    // Must never be posted, as the run stops one record earlier. Were the records taken by poradi,
    // this one would come before 17 and there would be 14 lines.
    Receipt(db, 8);
    RunResult r = through_host ? RunThroughHost(db, "stockpost") : RunInProcess(db, kStockPost);
    EXPECT_EQ(r.exit_code, kExitErrorStop) << r.output;
    auto errors = db.Rows("KodChyba");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["Hlaseni"], "není v BS1206");
    EXPECT_EQ(errors[0]["Poradi"], "17");
    // Six receipts with two lines each: the error stop takes back nothing that was already
    // written.
    EXPECT_EQ(db.Count("BC00S06W"), 12u);
  }
}

TEST(StockPostRun, ParametersComeFromTheLastRecord) {
  // The counter account begins with 5: a profit-and-loss account, which needs a
  // performance code when KVyk is "0".
  struct Case {
    std::vector<std::string> kvyk;
    int exit_code;
  };
  // The receipt, the store and the posting rule all carry the empty code 0000 in VykonB, so the
  // outcome hangs on KVyk alone. With "1" then "0" the last record demands a code and the run
  // stops; in the reverse order it ends normally.
  for (const Case& c :
       std::initializer_list<Case>{{{"1", "0"}, kExitErrorStop}, {{"0", "1"}, kExitOk}}) {
    HostDb db;
    Installation(db, c.kvyk.front().substr(0, 1), "501000");
    // Starts at 1 because Installation has already added the first value.
    for (std::size_t i = 1; i < c.kvyk.size(); ++i) db.Add("BSB0A01", {{"KVyk", c.kvyk[i]}});
    Receipt(db, 1);
    RunResult r = RunInProcess(db, kStockPost);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.kvyk.back();
    if (c.exit_code == kExitErrorStop) {
      EXPECT_EQ(db.Rows("KodChyba").at(0)["Hlaseni"],
                "Ucet 501000 je vysledkovy ucet musi byt u nich vyplnen vykon");
    }
  }
}

TEST(StockPostRun, StartUpWithoutAHost) {
  struct Case {
    std::optional<std::string> dmladdr;
    int exit_code;
    std::string output;
  };
  // Without a usable number the program gives its message and ends with kExitOk; a number that
  // leads nowhere is a refusal. The number in the text is the one read from DMLADDR: "1234567" is
  // cut to 123456 and " 4321" loses its blank.
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, kExitOk,
            "start a program using FANDDML only by exec() in a FAND-procedure\n"},
           {"letters", kExitOk,
            "program using FANDDML started from FAND version without DML support\n"},
           {"1234567", kExitRefused, "DMLADDR 123456 leads to no host\n"},
           {" 4321", kExitRefused, "DMLADDR 4321 leads to no host\n"},
       }) {
    RunResult r = RunWithoutHost("stockpost", c.dmladdr);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.dmladdr.value_or("(unset)");
    EXPECT_EQ(r.output, c.output);
  }
}

// The opens and closes of a run, in order.
std::vector<std::string> OpensAndCloses(const std::vector<std::string>& trace) {
  std::vector<std::string> out;
  for (const std::string& line : trace) {
    // Searching backwards from position 0 can only match at the start of the line, so this is a
    // test for a prefix. "Open" covers OpenFile, OpenFileDefault and OpenForWriting alike.
    if (line.rfind("Open", 0) == 0 || line.rfind("CloseFile", 0) == 0) out.push_back(line);
  }
  return out;
}

TEST(StockPostRun, OpensItsFilesInOrderAndClosesItsListOnEveryEnd) {
  // BSB0A01 and BC00A02 are closed again before the next file is opened, while BC06W01 stays open
  // until all the others are. These three are therefore absent from the closing list.
  const std::vector<std::string> start{
      "OpenFile BSB0A01 2",      "CloseFile BSB0A01",       "OpenFile BC00A02 2",
      "CloseFile BC00A02",       "OpenFile BS1202P 2",      "OpenFile BS1204P 2",
      "OpenFile BS1203 2",       "OpenFile BS1012 2",       "OpenForWriting BC00S06W",
      "OpenFile BQ1121 2",       "OpenFileDefault BC06W01", "OpenFileDefault BC00D01",
      "OpenFileDefault BC00W01", "OpenForWriting BC06W06",  "OpenFile BS1201 2",
      "OpenFile BS1006 2",       "OpenFile BS1206 2",       "OpenFile BS1261 2",
      "OpenFile BC03N05 2",      "CloseFile BC06W01"};
  // The list has its own order, which is not the order of opening. The comparison below is exact,
  // so an added, dropped or moved close fails the test.
  const std::vector<std::string> close_list{
      "CloseFile BS1202P",  "CloseFile BS1204P", "CloseFile BS1012",
      "CloseFile BC00S06W", "CloseFile BQ1121",  "CloseFile BC06W06",
      "CloseFile BS1206",   "CloseFile BC00D01", "CloseFile BC00W01"};
  for (bool error_stop : {false, true}) {
    HostDb db;
    Installation(db);
    Receipt(db, 1, error_stop ? "999" : "100");
    RunResult r = RunInProcess(db, kStockPost, std::string("7"), /*trace=*/true);
    EXPECT_EQ(r.exit_code, error_stop ? kExitErrorStop : kExitOk);
    std::vector<std::string> expected = start;
    // KodChyba is opened only once there is an error to write, after the start-up and before the
    // first close of the list. No close of its own is expected.
    if (error_stop) expected.push_back("OpenForWriting KodChyba");
    expected.insert(expected.end(), close_list.begin(), close_list.end());
    EXPECT_EQ(OpensAndCloses(r.trace), expected) << (error_stop ? "error stop" : "normal end");
    EXPECT_EQ(r.trace.back(), "Disconnect");
  }
}

TEST(StockPostRun, SocketWithoutAHostIsARefusal) {
  // The number of sv[0] serves as DMLADDR, so here the address does lead to a socket and only the
  // peer is gone. That sets this case apart from an address that leads to no host.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[1]);  // nobody will ever answer
  RunResult r = RunWithoutHost("stockpost", std::to_string(sv[0]));
  // Our end is closed only after the run, since the program needs the descriptor to be open while
  // it tries to connect.
  close(sv[0]);
  EXPECT_EQ(r.exit_code, kExitRefused);
  // Only the fixed beginning of the message is looked for; the reason that follows it is left
  // open.
  EXPECT_NE(r.output.find("the host cannot be reached"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace fand::testing

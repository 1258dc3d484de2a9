// The view's pages in a real browser: headless Chromium loads the run log, the report
// of a run and the balance from `fandhost serve`, and the DOM it renders must hold the
// figures that the query layer computes. A screenshot of each page is kept in the build
// directory (view-screenshots/; those of a server's books in view-screenshots/server/).
// Skipped where Chromium is not installed; the test command installs it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/exit_codes.h"
#include "host/query/times.h"
#include "host/runs/report.h"
#include "host/storage/books.h"
#include "host/storage/sql.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/view_server.h"

namespace fand {
namespace {

namespace fs = std::filesystem;
using testing::BinPath;
using testing::RunCommand;
using testing::RunResult;

constexpr const char* kChromium = "/usr/bin/chromium";

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "no " << kChromium;
    // The channel is no part of what a browser sees: once is enough.
    if (testing::ChannelUnderTest() == testing::TestChannel::kProcess) {
      GTEST_SKIP() << "the same as over the direct channel";
    }
    // Chromium's profile in a folder of its own (the database may be on a server, with
    // no folder of its own to put it beside).
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/fandhost-browser-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr) << dir;
    dir_ = dir;
    profile_ = dir_ / "profile";
    // The screenshots of a server's books apart, so that both runs of the suite may go at
    // once.
    shots_ = fs::path(FAND_BUILD_DIR) / "view-screenshots";
    if (testing::OnServer()) shots_ /= "server";
    fs::create_directories(shots_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Chromium's command line: headless, nothing from the network, a fresh profile, no
  // sandbox only where it cannot have one (as root).
  std::string Chromium(const std::string& what, const std::string& url) {
    fs::remove_all(profile_);
    std::string cmd = std::string("timeout 60 ") + kChromium +
                      " --headless --disable-gpu --disable-quic --no-first-run"
                      " --disable-background-networking --disable-component-update"
                      " --disable-sync --hide-scrollbars --window-size=900,800 --user-data-dir=" +
                      Quoted(profile_.string());
    if (geteuid() == 0) cmd += " --no-sandbox";
    return cmd + " " + what + " " + Quoted(url) + " 2>/dev/null";
  }

  // The DOM of the page after it has rendered, and a screenshot of it as `name`.png.
  std::string Load(const std::string& url, const std::string& name) {
    RunResult dom = RunCommand({"/bin/sh", "-c", Chromium("--dump-dom", url)});
    EXPECT_EQ(dom.exit_code, 0) << name;
    fs::path shot = shots_ / (name + ".png");
    fs::remove(shot);
    RunResult s =
        RunCommand({"/bin/sh", "-c", Chromium("--screenshot=" + Quoted(shot.string()), url)});
    EXPECT_EQ(s.exit_code, 0) << name;
    std::ifstream png(shot, std::ios::binary);
    std::string head(8, '\0');
    png.read(head.data(), 8);
    EXPECT_EQ(head, "\x89PNG\r\n\x1a\n") << shot;
    return dom.output;
  }

  testing::HostDb db_;
  fs::path dir_, profile_, shots_;
};

TEST_F(Browser, RunLogReportAndBalanceShowTheFiguresOfTheQueryLayer) {
  db_.LoadExamples();
  ASSERT_EQ(testing::RunThroughHost(db_, "stockpost").exit_code, kExitOk);
  host::Connection c(db_.path(), host::Connection::Mode::kReadOnly);
  host::query::Books books(c);
  host::RunEntry run = books.Run(1);
  host::query::TrialBalance balance = books.Balance(host::query::kDefaultJournal, {});
  host::query::Filter of_run;
  of_run.rowids = std::make_pair(run.files[1].first_rowid, run.files[1].last_rowid);
  ASSERT_EQ(run.files[1].file, host::query::kDefaultJournal);
  host::query::JournalFigures report = books.Figures(host::query::kDefaultJournal, of_run);

  testing::ViewServer server(db_.path());
  ASSERT_GT(server.port(), 0) << server.errors();
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  std::string token = "token=" + server.token();
  auto cell = [](const std::string& col, const std::string& value) {
    return "<td data-col=\"" + col + "\" class=\"num" + (value[0] == '-' ? " neg" : "") + "\">" +
           value + "</td>";
  };

  std::string runs = Load(base + "/?" + token, "runs");
  EXPECT_TRUE(Has(runs, "<a href=\"/run?n=1\">1</a>")) << runs;
  EXPECT_TRUE(Has(runs, "<td data-col=\"outcome\">normal end</td>")) << runs;
  EXPECT_TRUE(Has(runs, host::query::LocalTime(run.started))) << runs;

  std::string page = Load(base + "/run?n=1&" + token, "report");
  for (const host::query::AccountSum& a : report.balance.accounts) {
    EXPECT_TRUE(Has(page, ">" + a.account + "</a></td>" +
                              cell("debit", host::FormatHundredths(a.sum.debit)) +
                              cell("credit", host::FormatHundredths(a.sum.credit)) +
                              cell("balance", host::FormatHundredths(a.sum.balance()))))
        << a.account;
  }
  for (const host::query::DocumentSum& d : report.documents) {
    EXPECT_TRUE(Has(
        page, ">" + d.doc + "</a></td><td data-col=\"date\">" + host::FormatDate(d.date) + "</td>"))
        << d.doc;
  }

  std::string shown = Load(base + "/balance?" + token, "balance");
  for (const host::query::AccountSum& a : balance.accounts) {
    EXPECT_TRUE(Has(shown, ">" + a.account + "</a></td>" +
                               cell("debit", host::FormatHundredths(a.sum.debit)) +
                               cell("credit", host::FormatHundredths(a.sum.credit)) +
                               cell("balance", host::FormatHundredths(a.sum.balance()))))
        << a.account;
    EXPECT_TRUE(Has(shown, "<g data-account=\"" + a.account + "\">")) << a.account;  // its bar
  }
  EXPECT_TRUE(Has(shown, cell("debit", host::FormatHundredths(balance.total.debit)))) << shown;
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace fand

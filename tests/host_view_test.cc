// `fandhost serve` over HTTP on the example installation after a run that stopped:
// the address it prints, the token (403 without it, the cookie after the first page),
// GET only, every page and its CSV and JSON (the same as the commands'), escaping,
// the loopback, and that neither the pages nor the server change the database or
// stand in a run's way.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "host/view/pages.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/view_server.h"

namespace fand {
namespace {

using testing::BinPath;
using testing::HostDb;
using testing::Http;
using testing::HttpReply;
using testing::RunCommand;
using testing::RunResult;
using testing::ViewServer;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The example installation with account 501200 gone: stockpost stops at the movement
// that posts to it, and its error record carries markup to be escaped.
class View : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new HostDb;
    db_->LoadExamples();
    db_->Exec("DELETE FROM \"BS1006\" WHERE \"SuAu\" = '501200'");
    RunResult r = RunCommand({BinPath("fandhost"), "run", "-q", db_->path(), BinPath("stockpost")});
    ASSERT_EQ(r.exit_code, kExitErrorStop) << r.output;
    db_->Exec("UPDATE \"KodChyba\" SET \"Hlaseni\" = \"Hlaseni\" || ' <b>&amp;</b>'");
    db_->Exec("UPDATE _runs SET message = message || ' <b>&amp;</b>'");
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  static std::string Cli(std::vector<std::string> args) {
    args.insert(args.begin(), BinPath("fandhost"));
    return RunCommand(args).output;
  }
  static HostDb* db_;
};

HostDb* View::db_ = nullptr;

TEST_F(View, PrintsItsAddressAndAnswersOnlyWithTheToken) {
  ViewServer server(db_->path());
  ASSERT_FALSE(server.url().empty()) << server.errors();
  EXPECT_EQ(server.url().rfind("http://127.0.0.1:", 0), 0u) << server.url();
  EXPECT_EQ(server.token().size(), 64u);
  std::string cookie = "fandhost_token=" + server.token();

  // The printed address answers itself, and gives the cookie.
  HttpReply first = Http(server.port(), "GET", "/?token=" + server.token());
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(Has(first.headers, "Set-Cookie: " + cookie + "; Path=/; HttpOnly; SameSite=Strict"))
      << first.headers;
  EXPECT_TRUE(Has(first.headers, "Content-Security-Policy: default-src 'none'")) << first.headers;
  EXPECT_TRUE(Has(first.body, "error stop")) << first.body;

  // Without the token, or with a wrong one, nothing of the books on any page.
  std::string wrong = server.token();
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  for (const std::string& target :
       {std::string("/"), std::string("/balance"), std::string("/balance?format=csv"),
        std::string("/run?n=1"), "/?token=" + wrong, std::string("/nowhere"),
        "/records?f=KodChyba&token=" + server.token().substr(0, 63)}) {
    HttpReply r = Http(server.port(), "GET", target);
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_FALSE(Has(r.body, "BC00S06W")) << target << r.body;
    EXPECT_FALSE(Has(r.body, "Ucet")) << target << r.body;
    EXPECT_FALSE(Has(r.headers, "Set-Cookie")) << target;
  }
  EXPECT_EQ(Http(server.port(), "GET", "/", "fandhost_token=" + wrong).status, 403);
  EXPECT_EQ(Http(server.port(), "GET", "/", cookie).status, 200);

  // GET only: every other method is refused, with the token too.
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    HttpReply r = Http(server.port(), method, "/?token=" + server.token(), cookie);
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_TRUE(Has(r.headers, "Allow: GET, HEAD")) << method << r.headers;
  }
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(View, EveryPageShowsTheFiguresOfTheQueryLayerAndItsTablesAsTheCommandsGiveThem) {
  std::string before = db_->Dump();
  ViewServer server(db_->path());
  ASSERT_GT(server.port(), 0) << server.errors();
  std::string cookie = "fandhost_token=" + server.token();
  struct Case {
    std::string target;
    std::vector<std::string> parts;
  } cases[] = {
      {"/", {"stockpost", "error stop", "href=\"/run?n=1\""}},
      {"/run?n=1",
       {"BC00S06W: trial balance of the lines with amounts",
        "<td data-col=\"balance\" class=\"num "
        "neg\">-960.00</td>",
        "Ucet 501200 neexistuje v ciselniku BS1006 &lt;b&gt;&amp;amp;&lt;/b&gt;",
        "It stopped at record 5 of BQ1121", "3201000203"}},
      {"/journal?j=BC00S06W&doc=3201000203", {"3201000203", "href=\"/line?j=BC00S06W&amp;rec="}},
      {"/journal?page=1", {"page 1 of 1 (19)"}},
      {"/line?j=BC00S06W&rec=18",
       {"The movement: BQ1121 record 5", "BC00S06W: what the run appended from it",
        "<td data-col=\"DatumIII\">2025-01-05</td>",  // dates as dates
        "<td data-col=\"DatSplat\">2025-01-05</td>"}},
      {"/balance", {"<svg", "data-account=\"321000\"", "-25800.00", "31820.00"}},
      {"/balance?from=4.1.2025&to=2025-01-05", {"from 2025-01-04, to 2025-01-05"}},
      {"/register?account=112100", {"12100.00", "9350.00"}},
      {"/files", {"stock movements that stockpost posts", "href=\"/records?f=BS1206\""}},
      {"/records?f=BS1206&q=40", {"401", "402"}},
      {"/records?f=KodChyba", {"&lt;b&gt;&amp;amp;&lt;/b&gt;"}},
  };
  for (const Case& c : cases) {
    HttpReply r = Http(server.port(), "GET", c.target, cookie);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_TRUE(Has(r.headers, "Content-Type: text/html; charset=utf-8")) << c.target;
    for (const std::string& part : c.parts)
      EXPECT_TRUE(Has(r.body, part)) << c.target << "\n" << part;
    EXPECT_FALSE(Has(r.body, "<b>&amp;</b>")) << c.target;  // the markup never unescaped
    // Nothing fetched from elsewhere: no sources, no outside links, no style imports.
    EXPECT_FALSE(Has(r.body, "src=")) << c.target;
    EXPECT_FALSE(Has(r.body, "href=\"http")) << c.target;
    EXPECT_FALSE(Has(r.body, "url(")) << c.target;
    EXPECT_FALSE(Has(r.body, "@import")) << c.target;
    // The same tables as CSV and JSON.
    std::string sep = c.target.find('?') == std::string::npos ? "?" : "&";
    for (const char* format : {"csv", "json"}) {
      HttpReply t = Http(server.port(), "GET", c.target + sep + "format=" + format, cookie);
      EXPECT_EQ(t.status, 200) << c.target << " " << format;
      EXPECT_FALSE(t.body.empty()) << c.target << " " << format;
    }
  }
  // The view's tables are the commands': the same query, the same cells.
  EXPECT_EQ(Http(server.port(), "GET", "/balance?format=csv", cookie).body,
            Cli({"balance", db_->path(), "--format", "csv"}));
  EXPECT_EQ(
      Http(server.port(), "GET", "/register?account=1121&to=5.1.2025&format=json", cookie).body,
      Cli({"register", db_->path(), "1121", "--to", "5.1.2025", "--format", "json"}));
  EXPECT_EQ(Http(server.port(), "GET", "/files?format=json", cookie).body,
            Cli({"files", db_->path(), "--format", "json"}));

  // What the books do not have is 404, a parameter that cannot be read 400.
  for (const char* target : {"/nowhere", "/run?n=7", "/balance?j=BS1206", "/records?f=Nothing",
                             "/line?j=BC00S06W&rec=999"}) {
    EXPECT_EQ(Http(server.port(), "GET", target, cookie).status, 404) << target;
  }
  for (const char* target :
       {"/run?n=1x", "/balance?from=31.2.2025", "/register", "/journal?page=-1", "/?format=xml"}) {
    EXPECT_EQ(Http(server.port(), "GET", target, cookie).status, 400) << target;
  }
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(db_->Dump(), before);  // no page changed anything
}

TEST_F(View, ListensOnTheLoopbackAndStandsInNoRunsWay) {
  ViewServer server(db_->path(), {"--port", "0"});
  ASSERT_GT(server.port(), 0) << server.errors();
  // The listening socket, as the system lists it: 127.0.0.1 (0100007F) and the port.
  std::ifstream tcp("/proc/net/tcp");
  std::string line, bound;
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, ":%04X", server.port());
  while (std::getline(tcp, line)) {
    if (Has(line, port_hex) && Has(line, " 0A ")) bound = line;  // 0A: listening
  }
  EXPECT_TRUE(Has(bound, "0100007F" + std::string(port_hex))) << bound;

  // A run commits while the view is open and serving; the view then shows it.
  std::string cookie = "fandhost_token=" + server.token();
  EXPECT_EQ(Http(server.port(), "GET", "/balance", cookie).status, 200);
  RunResult run =
      RunCommand({BinPath("fandhost"), "run", "-q", db_->path(), BinPath("accrualpost")});
  EXPECT_EQ(run.exit_code, kExitOk) << run.output;
  EXPECT_TRUE(Has(Http(server.port(), "GET", "/", cookie).body, "accrualpost"));
  EXPECT_EQ(RunCommand({BinPath("fandhost"), "revert", db_->path(), "--run", "2"}).exit_code,
            kExitOk);
  EXPECT_EQ(server.Stop(), 0);

  // Elsewhere only when asked, with a warning; a bad port or database is refused at once.
  ViewServer open(db_->path(), {"--listen", "0.0.0.0"});
  open.Stop();
  EXPECT_TRUE(Has(open.errors(), "warning: listening on 0.0.0.0")) << open.errors();
  RunResult bad = RunCommand({BinPath("fandhost"), "serve", db_->path(), "--port", "70000"});
  EXPECT_NE(bad.exit_code, kExitOk);
  bad = RunCommand({BinPath("fandhost"), "serve", db_->path() + ".none"});
  EXPECT_EQ(bad.exit_code, kExitFailure);
  // A file that does not exist; on a server a schema of that name.
  EXPECT_TRUE(Has(bad.output, "does not exist") || Has(bad.output, "names no schema that exists"))
      << bad.output;
}

TEST(ViewEscape, EveryCharacterOfMarkup) {
  EXPECT_EQ(host::view::Escape("<a href=\"x\">&'č</a>"),
            "&lt;a href=&quot;x&quot;&gt;&amp;&#39;č&lt;/a&gt;");
}

}  // namespace
}  // namespace fand

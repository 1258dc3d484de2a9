// init, import, export and files on a server installation, as a user runs them: the
// example installation lists and exports byte for byte as it does from a SQLite file,
// and what only a server shows (char(n) padding, a `real` column, a row the server
// refuses, the lock of an import, a password in the connection string) is handled there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "host/storage/catalogue.h"
#include "host/storage/postgres/pq.h"
#include "tests/support/pg_fixture.h"
#include "tests/support/program_run.h"

namespace fand::testing {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A directory of the test's own, removed with what is in it at the end.
class PgTransfer : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    std::string dir = fs::temp_directory_path() / "fand-pg-transfer-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
    PgTest::TearDown();
  }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

  // The example installation imported into `db` by the commands.
  void LoadExamples(const std::string& db) {
    ASSERT_EQ(Fandhost({"init", db}).exit_code, kExitOk);
    for (const auto& entry : fs::directory_iterator(FAND_SOURCE_DIR "/examples")) {
      if (entry.path().extension() != ".csv") continue;
      RunResult r = Fandhost({"import", db, entry.path().stem(), entry.path()});
      ASSERT_EQ(r.exit_code, kExitOk) << entry.path() << ": " << r.output;
    }
  }

 private:
  std::string dir_;
};

TEST_F(PgTransfer, TheExampleInstallationListsAndExportsByteForByteAsFromSqlite) {
  const std::string sqlite = File("books.db");
  const std::string server = schema().conninfo();
  LoadExamples(sqlite);
  LoadExamples(server);
  // The example run, so that the journals and the trace are there too.
  for (const std::string& db : {sqlite, server}) {
    for (const char* program : {"stockpost", "accrualpost"}) {
      RunResult r = Fandhost({"run", "--quiet", db, BinPath(program)});
      ASSERT_EQ(r.exit_code, kExitOk) << program << ": " << r.output;
    }
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{"files"},
                                               {"files", "--format", "json"},
                                               {"files", "BQ1121"},
                                               {"files", "--format", "csv", "BS1206"}}) {
    std::vector<std::string> a = args, b = args;
    a.insert(a.begin() + 1, sqlite);
    b.insert(b.begin() + 1, server);
    RunResult from_sqlite = Fandhost(a), from_server = Fandhost(b);
    EXPECT_EQ(from_sqlite.exit_code, kExitOk) << from_sqlite.output;
    EXPECT_EQ(from_server.output, from_sqlite.output) << args.back();
  }
  for (const host::catalogue::FileDef& f : host::catalogue::Files()) {
    for (const std::vector<std::string>& options : {std::vector<std::string>{},
                                                    {"--trace"},
                                                    {"--spreadsheet"},
                                                    {"--run", "1", "--trace"},
                                                    {"--run", "2"}}) {
      std::vector<std::string> a = {"export"}, b = {"export"};
      a.insert(a.end(), options.begin(), options.end());
      b.insert(b.end(), options.begin(), options.end());
      a.insert(a.end(), {sqlite, std::string(f.name), File("a.csv")});
      b.insert(b.end(), {server, std::string(f.name), File("b.csv")});
      ASSERT_EQ(Fandhost(a).exit_code, kExitOk) << f.name;
      RunResult r = Fandhost(b);
      ASSERT_EQ(r.exit_code, kExitOk) << f.name << ": " << r.output;
      EXPECT_EQ(Slurp(File("b.csv")), Slurp(File("a.csv"))) << f.name;
    }
  }
  // And back: what the server exported replaces the file's records with the same ones.
  ASSERT_EQ(Fandhost({"export", server, "BQ1121", File("bq.csv")}).exit_code, kExitOk);
  RunResult r = Fandhost({"import", "--replace", server, "BQ1121", File("bq.csv")});
  ASSERT_EQ(r.exit_code, kExitOk) << r.output;
  ASSERT_EQ(Fandhost({"export", server, "BQ1121", File("again.csv")}).exit_code, kExitOk);
  EXPECT_EQ(Slurp(File("again.csv")), Slurp(File("bq.csv")));
  EXPECT_EQ(Slurp(File("again.csv")), Slurp(FAND_SOURCE_DIR "/examples/BQ1121.csv"));

  // A second init changes nothing.
  r = Fandhost({"init", server});
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_NE(r.output.find("holds an installation already; nothing was created"), std::string::npos)
      << r.output;
  EXPECT_EQ(db().Query("SELECT count(*) FROM \"BQ1121\"").Int(0, 0), 29);
  EXPECT_EQ(db().Query("SELECT count(*) FROM \"_runs\"").Int(0, 0), 2);
}

TEST_F(PgTransfer, TextsRoundTripThroughCharPaddingAsTheHostStoresThem) {
  const std::string server = schema().conninfo();
  ASSERT_EQ(Fandhost({"init", server}).exit_code, kExitOk);
  // Full length in letters beyond ASCII (5 characters, 10 bytes), blanks in front and
  // inside, an empty value, and one of one character.
  const std::string csv =
      "ZavStrSkl,ZavStrHosp,SuAu,TypSklad\n"
      "ŽščřŘ, a b,112000,M\n"
      "  1,,ab,\n"
      "x,12345,123456,Z\n";
  std::ofstream(File("in.csv"), std::ios::binary) << csv;
  RunResult r = Fandhost({"import", server, "BS1203", File("in.csv")});
  ASSERT_EQ(r.exit_code, kExitOk) << r.output;
  // The server pads char(n); the host hands texts over without the padding.
  EXPECT_EQ(db().Query("SELECT \"SuAu\" FROM \"BS1203\" ORDER BY _rec").Text(1, 0), "ab    ");
  ASSERT_EQ(Fandhost({"export", server, "BS1203", File("out.csv")}).exit_code, kExitOk);
  std::string out = Slurp(File("out.csv"));
  EXPECT_NE(out.find("\nŽščřŘ, a b,,112000,,,M\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  1,,,ab,,,\n"), std::string::npos) << out;
  // Written by another tool with trailing blanks: read as the same text.
  db().Exec("INSERT INTO \"BS1203\" (\"ZavStrSkl\", \"SuAu\", _rec) VALUES ('y    ', 'ab   ', 10)");
  ASSERT_EQ(Fandhost({"export", server, "BS1203", File("out.csv")}).exit_code, kExitOk);
  out = Slurp(File("out.csv"));
  EXPECT_TRUE(out.ends_with("\ny,,,ab,,,\n")) << out;
}

TEST_F(PgTransfer, ARealColumnOrAConstraintMadeByHandIsNamedWhereTheFileIsUsed) {
  const std::string server = schema().conninfo();
  ASSERT_EQ(Fandhost({"init", server}).exit_code, kExitOk);
  db().Exec("ALTER TABLE \"BS1203\" ALTER COLUMN \"ProcRozvrNP\" TYPE real");
  std::ofstream(File("in.csv"), std::ios::binary) << "ZavStrSkl\n1\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"import", server, "BS1203", File("in.csv")},
        {"export", server, "BS1203"},
        {"files", server, "BS1203"}}) {
    RunResult r = Fandhost(args);
    EXPECT_EQ(r.exit_code, kExitFailure) << args[0];
    EXPECT_NE(r.output.find("real"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("double precision"), std::string::npos) << r.output;
  }
  RunResult r = Fandhost({"import", server, "BS1006", File("in.csv")});
  EXPECT_EQ(r.exit_code, kExitFailure);  // no such field: but the file is usable
  EXPECT_NE(r.output.find("no field \"ZavStrSkl\""), std::string::npos) << r.output;
  r = Fandhost({"files", server});
  EXPECT_EQ(r.exit_code, kExitOk) << r.output;

  // A constraint that a table made by hand adds: the row the server refuses is named,
  // and nothing is imported.
  db().Exec("ALTER TABLE \"BS1006\" ALTER COLUMN \"CHARSUAU\" SET NOT NULL");
  std::ofstream(File("in.csv"), std::ios::binary) << "SuAu,CHARSUAU\n111111,1\n222222,\n";
  db().Exec("ALTER TABLE \"BS1006\" ALTER COLUMN \"CHARSUAU\" TYPE boolean USING false");
  r = Fandhost({"import", server, "BS1006", File("in.csv")});
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_NE(r.output.find("not-null constraint"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("222222"), std::string::npos) << r.output;
  EXPECT_TRUE(r.output.ends_with("; nothing imported\n")) << r.output;
  EXPECT_EQ(db().Query("SELECT count(*) FROM \"BS1006\"").Int(0, 0), 0);
}

TEST_F(PgTransfer, AnImportHoldsTheInstallationAndASecondWriterIsToldSo) {
  const std::string server = schema().conninfo();
  ASSERT_EQ(Fandhost({"init", server}).exit_code, kExitOk);
  // The first import reads a FIFO that this test writes, so that it holds the
  // installation's lock as long as the test wants.
  ASSERT_EQ(mkfifo(File("slow.csv").c_str(), 0600), 0);
  std::string cmd = BinPath("fandhost") + " import \"" + server + "\" BS1006 '" + File("slow.csv") +
                    "' 2>&1; echo \"exit $?\"";
  FILE* first = popen(cmd.c_str(), "r");
  ASSERT_NE(first, nullptr);
  int fifo = open(File("slow.csv").c_str(), O_WRONLY);
  ASSERT_GE(fifo, 0);
  const std::string head = "SuAu\n100000\n";
  ASSERT_EQ(write(fifo, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  bool held = false;
  for (int i = 0; i < 200 && !held; ++i) {
    held = db().Query("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted")
               .Int(0, 0) > 0;
    if (!held) usleep(50000);
  }
  EXPECT_TRUE(held);
  std::ofstream(File("other.csv"), std::ios::binary) << "SuAu\n200000\n";
  RunResult second = Fandhost({"import", server, "BS1006", File("other.csv")});
  close(fifo);
  std::string said;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, first)) > 0;) said.append(buf, n);
  pclose(first);
  EXPECT_EQ(said, "exit 0\n");
  EXPECT_EQ(second.exit_code, kExitFailure);
  EXPECT_NE(second.output.find("an import into BS1006 (server process"), std::string::npos)
      << second.output;
  EXPECT_NE(second.output.find("nothing imported"), std::string::npos) << second.output;
  EXPECT_EQ(db().Query("SELECT string_agg(\"SuAu\", ',') FROM \"BS1006\"").Text(0, 0), "100000");
}

TEST_F(PgTransfer, APasswordInTheConnectionStringIsNeverShown) {
  // The test cluster trusts its users: the password is given but never needed.
  const std::string uri = std::string(TestCluster()) +
                          (std::string(TestCluster()).find('?') == std::string::npos ? "?" : "&") +
                          "password=sekr3t-pw&options=-csearch_path%3D" + schema().name();
  if (!uri.starts_with("postgres")) GTEST_SKIP() << "the test cluster is not given as a URI";
  ASSERT_EQ(Fandhost({"init", uri}).exit_code, kExitOk);
  std::ofstream(File("bad.csv"), std::ios::binary) << "Frob\n1\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"init", uri},
                                               {"import", uri, "NoSuchFile", File("bad.csv")},
                                               {"export", uri, "NoSuchFile"},
                                               {"export", "--run", "3", uri, "BS1006"},
                                               {"files", uri, "NoSuchFile"},
                                               {"files", "--format", "json", uri, "NoSuchFile"}}) {
    RunResult r = Fandhost(args);
    EXPECT_EQ(r.exit_code, kExitFailure) << args[0] << ": " << r.output;
    EXPECT_EQ(r.output.find("sekr3t"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("***"), std::string::npos) << r.output;
  }
}

}  // namespace
}  // namespace fand::testing

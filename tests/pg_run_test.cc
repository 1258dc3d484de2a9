// A run on a PostgreSQL server: the files as the session reads and appends them there
// (over gaps in `_rec`, by seeks, searched, read on in order on the reader's snapshot),
// one run at a time per installation with the second told who holds it, files written
// by the run locked against other writers but not readers, and a connection lost in the
// middle of a run failing it with nothing kept.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/dml.h"
#include "common/kamenicky.h"
#include "common/startup.h"
#include "host/engine/session.h"
#include "host/runs/sha256.h"
#include "host/storage/database.h"
#include "host/storage/database_error.h"
#include "host/storage/postgres/pg_schema.h"
#include "host/storage/postgres/pq.h"
#include "host/storage/run_log_store.h"
#include "host/storage/run_store.h"
#include "host/storage/schema.h"
#include "host/storage/sql.h"
#include "tests/support/pg_fixture.h"
#include "tests/support/program_run.h"

namespace fand::host {
namespace {

using fand::testing::PgTest;

// Started by fandhost as its program (FAND_PG_RUN_PROGRAM names a folder): appends to
// KodChyba ("first"), makes the file "appended" there, waits until the file "go-on" is
// there, appends once more ("second") and ends normally.
const int kAsProgram = [] {
  const char* dir = std::getenv("FAND_PG_RUN_PROGRAM");
  if (!dir) return 0;
  const std::string appended = std::string(dir) + "/appended", go_on = std::string(dir) + "/go-on";
  struct Quiet : Console {
    void WriteLine(std::string_view) override {}
    void WaitForEnter() override {}
    void DrawProgress(std::string_view) override {}
    void EndProgress() override {}
  } console;
  int code = RunHosted(ProcessRun(console), [&](Dml& dml, Console&) {
    FileHandle k = dml.FileByName("KodChyba"_k);
    FieldHandle h = dml.FieldByName(k, "Hlaseni"_k);
    dml.OpenForWriting(k);
    dml.SetString(k, h, "first"_k);
    dml.AppendRecord(k);
    dml.RecordCount(k);  // an answer: the host has the append
    std::fclose(std::fopen(appended.c_str(), "w"));
    while (access(go_on.c_str(), F_OK) != 0) usleep(10000);
    dml.SetString(k, h, "second"_k);
    dml.AppendRecord(k);
    dml.RecordCount(k);
    dml.CloseFile(k);
  });
  std::_Exit(code);
}();

class PgRun : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    pg::CreateInstallation(db());
  }

  // Rows of `file` with `_rec`s `recs` and the text `column` = "<prefix><rec>".
  void AddRows(const std::string& file, const std::string& column, const std::string& prefix,
               const std::vector<long long>& recs) {
    std::string sql = "INSERT INTO " + pg::QuoteIdentifier(file) + " (_rec, " +
                      pg::QuoteIdentifier(column) + ") VALUES ";
    for (std::size_t i = 0; i < recs.size(); ++i) {
      sql += (i ? ", (" : "(") + std::to_string(recs[i]) + ", '" + prefix +
             std::to_string(recs[i]) + "')";
    }
    db().Exec(sql);
  }

  std::string Value(const std::string& sql) {
    pg::Result r = db().Query(sql);
    return r.rows() == 0 || r.IsNull(0, 0) ? "" : std::string(r.Text(0, 0));
  }

  const std::string& conninfo() { return schema().conninfo(); }
};

// This test program's own file, which fandhost starts as its program.
std::string Self() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

struct HostRun {
  explicit HostRun(const std::string& conninfo)
      : session(conninfo, [this](std::string_view line) { shown.emplace_back(line); }) {
    session.Connect();
  }
  std::uint32_t File(std::string_view utf8) { return session.FileByName(*Utf8ToKamenicky(utf8)); }
  std::uint32_t Field(std::uint32_t file, std::string_view utf8) {
    return session.FieldByName(file, *Utf8ToKamenicky(utf8));
  }
  std::string Text(std::uint32_t file, std::uint32_t field) {
    std::string t = KamenickyToUtf8(session.GetString(file, field));
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
  }

  std::vector<std::string> shown;
  Session session;
};

// Records are the rows in `_rec` order, numbered by their place: a read in order, seeks
// back and forth and a read on after the run's own appends all find the record of that
// number, over gaps of any size.
TEST_F(PgRun, RecordsAreReadByTheirPlaceOverGapsInRec) {
  std::vector<long long> recs;
  for (long long i = 0; i < 2000; ++i) recs.push_back(i * i % 7 == 3 ? i * 1000 : i * 10 + 5);
  std::sort(recs.begin(), recs.end());
  db().Exec(
      "INSERT INTO \"BQ1121\" (_rec, poradi) SELECT r, r FROM (SELECT CASE WHEN i * i % 7 = 3 "
      "THEN i * 1000 ELSE i * 10 + 5 END AS r FROM generate_series(1999, 0, -1) AS i) AS s");
  HostRun run(conninfo());
  run.session.WriteAppendsOnAThread(1);
  std::uint32_t f = run.File("BQ1121");
  std::uint32_t poradi = run.Field(f, "poradi");
  run.session.OpenForWriting(f);
  ASSERT_EQ(run.session.RecordCount(f), static_cast<std::int32_t>(recs.size()));
  for (std::size_t n = 0; n < recs.size(); ++n) {
    run.session.ReadRecord(f);
    ASSERT_EQ(run.session.GetReal(f, poradi).value(), static_cast<double>(recs[n])) << n;
  }
  for (std::size_t n : {1250ul, 3ul, 199ul, 200ul, 0ul, recs.size() - 1, 64ul, 63ul}) {
    run.session.SeekRecord(f, static_cast<std::int32_t>(n));  // loads record n
    ASSERT_EQ(run.session.GetReal(f, poradi).value(), static_cast<double>(recs[n])) << n;
  }
  // Appended records follow, readable at once and after a seek back.
  for (int i = 0; i < 600; ++i) {
    run.session.SetReal(f, poradi, Real(-i));
    run.session.AppendRecord(f);
  }
  ASSERT_EQ(run.session.RecordCount(f), static_cast<std::int32_t>(recs.size() + 600));
  for (std::size_t n : {recs.size() + 599, recs.size() - 1, recs.size() + 300, 10ul}) {
    run.session.SeekRecord(f, static_cast<std::int32_t>(n));  // loads record n
    double want =
        n < recs.size() ? static_cast<double>(recs[n]) : -static_cast<double>(n - recs.size());
    ASSERT_EQ(run.session.GetReal(f, poradi).value(), want) << n;
  }
  run.session.Finish();
  EXPECT_EQ(Value("SELECT count(*) FROM \"BQ1121\""), std::to_string(recs.size() + 600));
  // Appended after the highest `_rec`, in the order appended.
  EXPECT_EQ(Value("SELECT min(_rec) FROM \"BQ1121\" WHERE poradi <= 0 AND _rec > " +
                  std::to_string(recs.back())),
            std::to_string(recs.back() + 1));
  EXPECT_EQ(Value("SELECT poradi FROM \"BQ1121\" ORDER BY _rec DESC LIMIT 1"), "-599");
}

// A searched file (a code list) is held in memory from its first search on, read in
// `_rec` order: its records keep their numbers over gaps, and the key order is the
// host's.
TEST_F(PgRun, ASearchedFileKeepsItsRecordNumbersOverGaps) {
  db().Exec(
      "INSERT INTO \"BS1206\" (_rec, \"DP\") VALUES (90, '300'), (7, '100'), (1000, '200'), "
      "(50, '1ZZ')");
  HostRun run(conninfo());
  std::uint32_t f = run.File("BS1206");
  std::uint32_t dp = run.Field(f, "DP");
  std::uint32_t key = run.session.KeyByName(f, "");
  run.session.OpenFile(f, 2);
  struct Case {
    const char* value;
    bool found;
    std::int32_t record;  // where the file stands: the record found or the next above
  };
  for (const Case& c : {Case{"200", true, 3}, Case{"100", true, 0}, Case{"150", false, 1},
                        Case{"1ZZ", true, 1}, Case{"999", false, 4}}) {
    SCOPED_TRACE(c.value);
    std::string v = *Utf8ToKamenicky(c.value);
    std::string_view parts[] = {v};
    EXPECT_EQ(run.session.KeySearch(f, key, parts), c.found);
    EXPECT_EQ(run.session.CurrentRecNo(f), c.record);
    if (c.found) {
      run.session.ReadRecord(f);  // the record found
      EXPECT_EQ(run.Text(f, dp), c.value);
    }
  }
}

// One run at a time per installation: a second is refused at once and told who holds
// it, as the holder named itself; a command that only reads is not held up.
TEST_F(PgRun, ASecondRunIsToldWhichRunHoldsTheInstallation) {
  HostRun first(conninfo());
  first.session.store().NameHolder("a run of stockpost");
  try {
    HostRun second(conninfo());
    ADD_FAILURE() << "a second run began";
  } catch (const DatabaseBusy& e) {
    std::string m = e.what();
    EXPECT_NE(m.find("is in use by a run of stockpost (server process "), std::string::npos) << m;
    EXPECT_NE(m.find(" UTC)"), std::string::npos) << m;
    EXPECT_EQ(m.find("password"), std::string::npos) << m;
  }
  // Through fandhost: the message of a held SQLite file, and its exit code.
  fand::testing::RunResult r =
      fand::testing::Fandhost({"run", conninfo(), fand::testing::BinPath("stockpost")});
  EXPECT_EQ(r.exit_code, 125) << r.output;
  EXPECT_NE(r.output.find("is in use by a run of stockpost (server process "), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("; nothing was started"), std::string::npos) << r.output;
  Database reader(conninfo(), Database::Mode::kReadOnly);
  reader.Begin();
  EXPECT_EQ(reader.Count("BQ1121"), 0);
  reader.Commit();
  first.session.Finish();
  // Let go at the commit: the next run begins.
  HostRun third(conninfo());
}

// A file the run appends to is locked against other writers until the run ends;
// readers go on and see the file as last committed.
TEST_F(PgRun, AFileTheRunWritesIsLockedAgainstWritersNotReaders) {
  HostRun run(conninfo());
  run.session.WriteAppendsOnAThread(1);
  std::uint32_t f = run.File("KodChyba");
  std::uint32_t h = run.Field(f, "Hlaseni");
  run.session.OpenForWriting(f);
  run.session.SetString(f, h, *Utf8ToKamenicky("chyba"));
  run.session.AppendRecord(f);
  run.session.FlushAppends();
  EXPECT_EQ(Value("SELECT count(*) FROM \"KodChyba\""), "0");
  db().Exec("SET lock_timeout = '200ms'");
  try {
    db().Exec("INSERT INTO \"KodChyba\" (_rec, \"Hlaseni\") VALUES (100, 'other')");
    ADD_FAILURE() << "another writer wrote into the run's file";
  } catch (const pg::PgError& e) {
    EXPECT_EQ(e.sqlstate(), "55P03") << e.what();  // lock_not_available
  }
  run.session.Finish();
  EXPECT_EQ(Value("SELECT string_agg(rtrim(\"Hlaseni\"), ',' ORDER BY _rec) FROM \"KodChyba\""),
            "chyba");
}

// A connection lost in the middle of a run (the server process ended) fails the run at
// its next call that reaches the server, and nothing of it is kept.
TEST_F(PgRun, ALostConnectionFailsTheRunAndKeepsNothing) {
  for (bool threads : {false, true}) {
    SCOPED_TRACE(threads ? "appends on a thread" : "appends on the run's thread");
    auto run = std::make_unique<HostRun>(conninfo());
    const std::string name = "a run of " + schema().name();
    run->session.store().NameHolder(name);
    if (threads) run->session.WriteAppendsOnAThread(1);
    std::uint32_t f = run->File("KodChyba");
    std::uint32_t h = run->Field(f, "Hlaseni");
    run->session.OpenForWriting(f);
    auto append = [&](int n) {
      for (int i = 0; i < n; ++i) {
        run->session.SetString(f, h, *Utf8ToKamenicky("r" + std::to_string(i)));
        run->session.AppendRecord(f);
      }
    };
    append(1000);
    EXPECT_EQ(Value("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + name +
                    "' AND pid <> pg_backend_pid()"),
              "1");
    EXPECT_EQ(Value("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                    "application_name = '" +
                    name + "'"),
              "t");
    bool failed = false;
    try {
      append(1000);
      run->session.Finish();
    } catch (const StorageError& e) {
      failed = true;
      EXPECT_NE(std::string(e.what()).find("connection"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(failed);
    run.reset();
    EXPECT_EQ(Value("SELECT count(*) FROM \"KodChyba\""), "0");
    HostRun next(conninfo());  // the lock went with the connection
  }
}

// Under fandhost run: a second run meanwhile is told which run holds the installation;
// the run's server process ended while the program works ends the run with 125,
// nothing kept, and the lock goes with it.
TEST_F(PgRun, UnderFandhostASecondRunIsToldWhoHoldsItAndAKilledConnectionEndsWith125) {
  char dir[] = "/tmp/pg-run-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string appended = std::string(dir) + "/appended", go_on = std::string(dir) + "/go-on";
  fand::testing::RunResult r;
  std::atomic<bool> ended{false};
  std::thread run([&] {
    r = fand::testing::RunCommand({fand::testing::BinPath("fandhost"), "run", conninfo(), Self()},
                                  {{"FAND_PG_RUN_PROGRAM", dir}});
    ended = true;
  });
  // The run's connection, once its program has appended.
  for (int i = 0; i < 1000 && access(appended.c_str(), F_OK) != 0 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string pid =
      Value("SELECT pid FROM pg_stat_activity WHERE application_name = 'a run of pg_run_test'");
  EXPECT_FALSE(pid.empty());
  // Meanwhile a second run is told which run holds the installation.
  fand::testing::RunResult second =
      fand::testing::Fandhost({"run", conninfo(), fand::testing::BinPath("stockpost")});
  EXPECT_EQ(second.exit_code, 125) << second.output;
  EXPECT_NE(second.output.find("is in use by a run of pg_run_test (server process " + pid),
            std::string::npos)
      << second.output;
  if (!pid.empty()) {
    EXPECT_EQ(Value("SELECT pg_terminate_backend(" + pid + ")"), "t");
  }
  std::fclose(std::fopen(go_on.c_str(), "w"));
  run.join();
  unlink(appended.c_str());
  unlink(go_on.c_str());
  rmdir(dir);
  EXPECT_EQ(r.exit_code, 125) << r.output;
  EXPECT_NE(r.output.find("connection"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("nothing of"), std::string::npos) << r.output;
  EXPECT_EQ(Value("SELECT count(*) FROM \"KodChyba\""), "0");
  if (Value("SELECT to_regclass('_runs') IS NOT NULL") == "t") {
    EXPECT_EQ(Value("SELECT count(*) FROM _runs"), "0");
  }
  HostRun next(conninfo());  // the lock went with the connection
}

// A dry run keeps nothing, `_rec` neither: the next run appends after the highest
// `_rec` as it was, over the gaps in it, and its records are numbered by their place.
TEST_F(PgRun, ADryRunLeavesTheRecordOrderAsItWas) {
  db().Exec(
      "INSERT INTO \"KodChyba\" (_rec, \"Hlaseni\") VALUES (2, 'b'), (1, 'a'), (10, 'c'), "
      "(7, 'x')");
  db().Exec("DELETE FROM \"KodChyba\" WHERE _rec = 7");
  char dir[] = "/tmp/pg-run-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string appended = std::string(dir) + "/appended", go_on = std::string(dir) + "/go-on";
  std::fclose(std::fopen(go_on.c_str(), "w"));  // no wait
  const std::string program = Self();
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), fand::testing::BinPath("fandhost"));
    return fand::testing::RunCommand(args, {{"FAND_PG_RUN_PROGRAM", dir}});
  };
  const std::string before = Value(
      "SELECT string_agg(_rec || ':' || rtrim(\"Hlaseni\"), ',' ORDER BY _rec) FROM "
      "\"KodChyba\"");
  fand::testing::RunResult dry = run({"run", "--dry-run", conninfo(), program});
  EXPECT_EQ(dry.exit_code, 0) << dry.output;
  EXPECT_NE(dry.output.find("KodChyba 2 (records 3-4)"), std::string::npos) << dry.output;
  EXPECT_EQ(Value("SELECT string_agg(_rec || ':' || rtrim(\"Hlaseni\"), ',' ORDER BY _rec) FROM "
                  "\"KodChyba\""),
            before);
  fand::testing::RunResult kept = run({"run", conninfo(), program});
  EXPECT_EQ(kept.exit_code, 0) << kept.output;
  EXPECT_NE(kept.output.find("KodChyba 2 (records 3-4)"), std::string::npos) << kept.output;
  EXPECT_EQ(Value("SELECT string_agg(_rec || ':' || rtrim(\"Hlaseni\"), ',' ORDER BY _rec) FROM "
                  "\"KodChyba\""),
            "1:a,2:b,10:c,11:first,12:second");
  // The run log's range of the run's rows, as revert and verify find them.
  EXPECT_EQ(Value("SELECT first_rowid || '-' || last_rowid FROM _run_files WHERE run = 1 AND "
                  "file = 'KodChyba'"),
            "11-12");
  fand::testing::RunResult csv = run({"export", conninfo(), "KodChyba"});
  EXPECT_EQ(csv.exit_code, 0) << csv.output;
  EXPECT_EQ(csv.output, "Hlaseni,Poradi\na,\nb,\nc,\nfirst,0\nsecond,0\n");
  unlink(appended.c_str());
  unlink(go_on.c_str());
  rmdir(dir);
}

// A server or role may end idle transactions and long statements: the run's
// connections (its own and the reader's) set those limits off for themselves, so that a
// run whose program thinks for a while between requests is not cut off.
TEST_F(PgRun, TheServersTimeoutsDoNotEndARunThatWaits) {
  db().Exec("INSERT INTO \"BQ1121\" (_rec, poradi) VALUES (1, 1), (2, 2)");
  const std::string strict =
      pg::WithParameter(conninfo(), "options",
                        "-csearch_path=" + schema().name() +
                            " -cidle_in_transaction_session_timeout=100 -cstatement_timeout=100 "
                            "-cidle_session_timeout=100");
  {
    // What the server would do to a connection that keeps these settings.
    pg::Connection plain(strict);
    plain.Exec("SET idle_in_transaction_session_timeout = 100");
    plain.Exec("BEGIN");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_THROW(plain.Exec("SELECT 1"), StorageError);
  }
  HostRun run(strict);
  std::uint32_t q = run.File("BQ1121");
  std::uint32_t k = run.File("KodChyba");
  std::uint32_t poradi = run.Field(q, "poradi");
  run.session.OpenFile(q, 2);
  run.session.OpenForWriting(k);
  run.session.ReadRecord(q);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the program thinks
  // The reader's transaction and the run's own go on.
  std::uint32_t codes = run.File("BS1206");
  run.session.OpenFile(codes, 2);
  EXPECT_EQ(run.session.RecordCount(codes), 0);
  run.session.ReadRecord(q);
  EXPECT_EQ(run.session.GetReal(q, poradi).value(), 2);
  run.session.AppendRecord(k);
  run.session.Finish();
  EXPECT_EQ(Value("SELECT count(*) FROM \"KodChyba\""), "1");
}

// The run log's digest of a file on a server is taken from the records' images; a value
// that makes no image (NaN, stored by another tool) still has its line, as stored.
TEST_F(PgRun, TheDigestOfAFileTakesEveryLineAsStored) {
  struct Case {
    const char* rows;
    const char* csv;
    std::size_t records;
  };
  for (const Case& c : {Case{"(1, 'x  ', 1.5), (2, NULL, NULL), (5, 'Čáp', -0.1)",
                             "Hlaseni,Poradi\nx,1.5\n,0\nČáp,-0.1\n", 3},
                        Case{"(1, 'x', 'NaN'), (3, 'y', 2)", "Hlaseni,Poradi\nx,NaN\ny,2\n", 2}}) {
    SCOPED_TRACE(c.rows);
    db().Exec("DELETE FROM \"KodChyba\"");
    db().Exec(std::string("INSERT INTO \"KodChyba\" (_rec, \"Hlaseni\", \"Poradi\") VALUES ") +
              c.rows);
    Connection conn(conninfo(), Connection::Mode::kExisting);
    FileSchema kodchyba;
    for (const FileSchema& f : ReadSchema(conn)) {
      if (f.name == "KodChyba") kodchyba = f;
    }
    Sha256 expected;
    expected.Add(c.csv);
    std::vector<RecordDigest> each;
    RecordDigests collect = [&](std::size_t rec, const RecordDigest& d) {
      if (rec == 0) each.clear();  // the calls start again where a way of reading fails
      each.push_back(d);
    };
    EXPECT_EQ(FileDigest(conn, kodchyba, std::nullopt, nullptr, &collect), expected.Hex());
    EXPECT_EQ(each.size(), c.records);
  }
}

}  // namespace
}  // namespace fand::host

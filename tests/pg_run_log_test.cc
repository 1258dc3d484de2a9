// The run log on a server: its tables, the runs written and read back, the records of a
// run's input in pieces, the chain, the digests of a run's records and the calls of a
// revert, each giving on the server what it gives on a SQLite file; and verify and
// revert over a log made by hand there.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/runs/revert.h"
#include "host/runs/verify.h"
#include "host/storage/chain.h"
#include "host/storage/database.h"
#include "host/storage/run_log_store.h"
#include "host/storage/schema.h"
#include "host/storage/sql.h"
#include "tests/support/fixture.h"
#include "tests/support/pg_fixture.h"
#include "tests/support/program_run.h"

namespace fand::host {
namespace {

using fand::testing::Fandhost;
using fand::testing::HostDb;
using fand::testing::PgTest;
using fand::testing::RunResult;

// A file of every kind of field, traced, in SQLite's words and in the server's.
constexpr const char* kFileSqlite =
    "CREATE TABLE \"T\" (\"Název\" CHAR(6), \"Cena\" REAL, \"Ano\" BOOLEAN, _run INTEGER, "
    "_input_rec INTEGER)";
constexpr const char* kFileServer =
    "CREATE TABLE \"T\" (\"Název\" char(6), \"Cena\" double precision, \"Ano\" boolean, "
    "_rec bigint PRIMARY KEY, _run bigint, _input_rec bigint)";

FileSchema FileT(Connection& c) {
  for (FileSchema& f : ReadSchema(c)) {
    if (f.name == "T") {
      EXPECT_EQ(f.problem, "");
      return f;
    }
  }
  ADD_FAILURE() << "no file T";
  return {};
}

// Run 1 read 5,000 input records (more than one piece of the blob) and appended four
// records to T; run 2 stopped, with the context of the stop and the host's message.
std::vector<RunEntry> TwoRuns() {
  RunEntry a;
  a.run = 1;
  a.program = "stockpost";
  a.command = "stockpost --x 'ü'";
  a.started = "2026-12-25 10:00:00";
  a.ended = "2026-12-25 10:00:05";
  a.outcome = kOutcomeNormal;
  a.input = "BQ1121";
  a.records_read = 5000;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    a.posted.push_back(4999 - i);
    RecordDigest d{};
    for (std::size_t k = 0; k < d.size(); ++k) d[k] = static_cast<std::uint8_t>(i * 7 + k);
    a.input_digests.push_back(d);
  }
  RunFile in;
  in.file = "BQ1121";
  in.input = true;
  in.records_read = 5000;
  in.digest = std::string(64, 'a');
  RunFile t;
  t.file = "T";
  t.appended = 4;
  t.first_rec = 0;
  t.first_rowid = 1;
  t.last_rowid = 4;
  t.appended_digest = std::string(64, 'b');
  RunFile z;  // sorts before "T" by byte, after it in a collation that ignores case
  z.file = "a";
  z.appended = 1;
  z.first_rowid = 1;
  z.last_rowid = 1;
  a.files = {in, t, z};

  RunEntry b;
  b.run = 2;
  b.program = "accrualpost";
  b.command = "accrualpost";
  b.started = "2026-12-25 11:00:00";
  b.ended = "2026-12-25 11:00:01";
  b.exit_code = 210;
  b.outcome = kOutcomeError;
  b.message = "Účet 501200 neexistuje";
  b.poradi = 0.1;
  b.input = "BC04D02";
  b.records_read = 3;
  b.posted = {0, 1, 2};
  b.input_digests.resize(3);
  b.new_only = true;
  b.host_message = "last words";
  b.stop.record = 2;
  b.stop.doklad = "000203";
  b.stop.datum = 739252.5;
  b.stop.miss = SearchMiss{"BS1006", "", "\"501200\""};
  RunFile bin;
  bin.file = "BC04D02";
  bin.input = true;
  bin.records_read = 3;
  bin.digest = std::string(64, 'c');
  b.files = {bin};
  return {a, b};
}

// Everything ReadRuns gives of a run, as one text.
std::string Shown(const RunEntry& r) {
  std::string s = std::to_string(r.run) + "|" + r.program + "|" + r.command + "|" + r.started +
                  "|" + r.ended + "|" + std::to_string(r.exit_code) + "|" + r.outcome + "|" +
                  std::to_string(r.signal) + "|" + r.message.value_or("-") + "|" +
                  (r.poradi ? std::to_string(*r.poradi) : "-") + "|" + r.input + "|" +
                  std::to_string(r.records_read) + "|" + r.reverted.value_or("-") + "|" +
                  (r.new_only ? "new" : "all") + "|" + r.host_message.value_or("-");
  for (const RunFile& f : r.files) {
    s += "\n  " + f.file + " " + std::to_string(f.input) + " " + std::to_string(f.records_read) +
         " " + std::to_string(f.appended) + " " + std::to_string(f.first_rec) + " " +
         std::to_string(f.first_rowid) + "-" + std::to_string(f.last_rowid) + " " + f.digest + " " +
         f.appended_digest;
  }
  if (r.stop.record) s += "\n  stop " + std::to_string(*r.stop.record);
  if (r.stop.doklad) s += " " + *r.stop.doklad;
  if (r.stop.datum) s += " " + std::to_string(*r.stop.datum);
  if (r.stop.miss) s += " " + r.stop.miss->file + "/" + r.stop.miss->key + "/" + r.stop.miss->value;
  return s;
}

// What the log holds, read through the calls: the runs, their input records, the chain.
struct LogSeen {
  std::vector<std::string> runs;
  std::vector<std::vector<PostedRecord>> posted;
  std::vector<std::string> links;
  long long next = 0;
};

LogSeen WriteAndRead(Connection& c) {
  c.Begin();
  CreateRunLog(c);
  CreateRunLog(c);  // again: nothing to add
  for (const RunEntry& r : TwoRuns()) WriteRun(c, r);
  c.Commit();
  LogSeen seen;
  EXPECT_TRUE(HasRunLog(c));
  seen.next = NextRunNumber(c);
  c.Begin();
  for (const RunEntry& r : ReadRuns(c)) {
    seen.runs.push_back(Shown(r));
    std::optional<std::vector<PostedRecord>> p = ReadPosted(c, r.run);
    seen.posted.push_back(p.value_or(std::vector<PostedRecord>{}));
  }
  for (const ChainLink& l : ReadChain(c)) {
    seen.links.push_back(std::to_string(l.event) + " " + l.kind + " " + std::to_string(l.run) +
                         " " + l.at + " " + l.previous.value_or("-") + " " + l.digest);
    EXPECT_EQ(LinkDigest(c, l), l.digest);
  }
  c.Commit();
  return seen;
}

class PgRunLog : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    sqlite_.Exec(kFileSqlite);
    db().Exec(kFileServer);
    server_ = std::make_unique<Connection>(schema().conninfo(), Connection::Mode::kExisting);
    file_ = std::make_unique<Connection>(sqlite_.path(), Connection::Mode::kExisting);
  }
  void TearDown() override {
    server_.reset();
    file_.reset();
    PgTest::TearDown();
  }

  HostDb sqlite_;
  std::unique_ptr<Connection> server_;
  std::unique_ptr<Connection> file_;
};

TEST_F(PgRunLog, RunsReadBackAsFromASqliteFileWithTheSameChain) {
  ASSERT_TRUE(server_->on_server());
  EXPECT_FALSE(HasRunLog(*server_));
  CreateRunLog(*server_);
  // A database whose collation is not by bytes ("a" before "T"): the files of a run
  // are still in the order of their bytes, as in SQLite and in the chain's digest.
  server_->Exec("ALTER TABLE _run_files ALTER COLUMN file TYPE text COLLATE \"und-x-icu\"");
  LogSeen on_file = WriteAndRead(*file_);
  LogSeen on_server = WriteAndRead(*server_);
  ASSERT_EQ(on_file.runs.size(), 2u);
  EXPECT_EQ(on_server.runs, on_file.runs);
  EXPECT_EQ(on_server.next, 3);
  EXPECT_EQ(on_file.next, 3);
  ASSERT_EQ(on_server.posted.size(), 2u);
  ASSERT_EQ(on_server.posted[0].size(), 5000u);
  EXPECT_EQ(on_server.posted[0][0].rec, 4999u);
  EXPECT_EQ(on_server.posted, on_file.posted);
  // The digest is over values, so the same log has the same chain on either storage.
  ASSERT_EQ(on_server.links.size(), 2u);
  EXPECT_EQ(on_server.links, on_file.links);
  // And the digest is the one the log has always taken of these rows (a log made before
  // keeps its chain): the records a run read are hashed in pieces, as one value.
  EXPECT_EQ(on_file.links[1].substr(on_file.links[1].size() - 64),
            "abc5b4d67feab8b4fb1b7a04008d16829241d2efddb31330afb2504d87f60ee4")
      << on_file.links[1];

  // The columns of the log's tables on the server are of the server's types.
  Statement types = server_->Prepare(
      "SELECT table_name || '.' || column_name || ' ' || data_type FROM information_schema.columns "
      "WHERE table_schema = current_schema() AND table_name IN ('_runs', '_run_records') AND "
      "column_name IN ('run', 'poradi', 'records', 'program') ORDER BY 1");
  std::vector<std::string> seen;
  while (types.Step()) seen.emplace_back(types.ColumnText(0));
  EXPECT_EQ(seen, (std::vector<std::string>{"_run_records.records bytea", "_run_records.run bigint",
                                            "_runs.poradi double precision", "_runs.program text",
                                            "_runs.run bigint"}));
}

// Three records of T, as a run appended them, with the range they lie in: rowids 1-3 in
// the SQLite file, `_rec` 10, 11 and 13 on the server (a gap, as a dry run leaves one).
constexpr const char* kRowsSqlite =
    "INSERT INTO \"T\" (rowid, \"Název\", \"Cena\", \"Ano\", _run, _input_rec) VALUES "
    "(1, 'Šíp', 0.1, 1, 1, 0), (2, NULL, 12345678.5, 0, 1, 1), (3, 'x,\"y', -3, NULL, 1, 2)";
constexpr const char* kRowsServer =
    "INSERT INTO \"T\" (_rec, \"Název\", \"Cena\", \"Ano\", _run, _input_rec) VALUES "
    "(10, 'Šíp', 0.1, true, 1, 0), (11, NULL, 12345678.5, false, 1, 1), "
    "(13, 'x,\"y', -3, NULL, 1, 2)";

// Run 1 of the log, which appended those records to T, with their digest.
RunEntry AppendedToT(Connection& c, long long first_rowid, long long last_rowid) {
  RunEntry r;
  r.run = 1;
  r.program = "stockpost";
  r.command = "stockpost";
  r.started = "2026-12-25 10:00:00";
  r.ended = "2026-12-25 10:00:05";
  r.outcome = kOutcomeNormal;
  RunFile t;
  t.file = "T";
  t.appended = 3;
  t.first_rowid = first_rowid;
  t.last_rowid = last_rowid;
  t.appended_digest = FileDigest(c, FileT(c));  // the run was the first to append to T
  r.files = {t};
  return r;
}

TEST_F(PgRunLog, TheRecordsOfARunAreDigestedCheckedAndDeletedByTheirRange) {
  sqlite_.Exec(kRowsSqlite);
  server_->Exec(kRowsServer);
  const FileSchema on_file = FileT(*file_), on_server = FileT(*server_);
  // The server pads char(n) and keeps booleans of its own: the records as the program
  // sees them are the same, and so are their digests.
  std::size_t rows_file = 0, rows_server = 0;
  const std::string digest = RangeDigest(*file_, on_file, 1, 3, rows_file);
  EXPECT_EQ(rows_file, 3u);
  EXPECT_EQ(RangeDigest(*server_, on_server, 10, 13, rows_server), digest);
  EXPECT_EQ(rows_server, 3u);
  EXPECT_EQ(FileDigest(*server_, on_server), FileDigest(*file_, on_file));
  EXPECT_EQ(FileDigest(*server_, on_server), digest);
  DigestReaders readers{.path = server_->conninfo(), .min_rows = 0};
  EXPECT_EQ(FileDigest(*server_, on_server, std::nullopt, &readers), digest);
  EXPECT_EQ(readers.used, 0u);  // on a server the caller's connection reads it
  EXPECT_EQ(FileDigest(*server_, on_server, 2), FileDigest(*file_, on_file, 2));
  EXPECT_NE(FileDigest(*server_, on_server, 2), digest);

  Database db(schema().conninfo(), Database::Mode::kExisting);
  EXPECT_TRUE(db.on_server());
  db.BeginWrite();
  EXPECT_TRUE(RunRowsIntact(db, on_server, 1, 10, 13, 3));
  EXPECT_FALSE(RunRowsIntact(db, on_server, 1, 10, 13, 4));  // one deleted
  EXPECT_FALSE(RunRowsIntact(db, on_server, 2, 10, 13, 3));  // another run's
  SqlOf(db).Exec("UPDATE \"T\" SET _run = NULL WHERE _rec = 11");
  EXPECT_FALSE(RunRowsIntact(db, on_server, 1, 10, 13, 3));  // untraced since
  DeleteRows(db, on_server, 11, 13);
  EXPECT_EQ(db.Count("T"), 1);
  db.Rollback();
  EXPECT_EQ(db.Count("T"), 3);
}

TEST_F(PgRunLog, VerifyAndRevertOverALogOnTheServer) {
  server_->Exec(kRowsServer);
  server_->Begin();
  CreateRunLog(*server_);
  WriteRun(*server_, AppendedToT(*server_, 10, 13));
  server_->Commit();

  VerifyResult v = VerifyDatabase(schema().conninfo());
  EXPECT_FALSE(v.file_checked);  // no SQLite file to check
  EXPECT_TRUE(v.damage.empty());
  EXPECT_TRUE(v.problems.empty()) << ::testing::PrintToString(v.problems);
  EXPECT_EQ(v.runs_checked, 1u);
  EXPECT_EQ(v.records_checked, 3u);
  EXPECT_EQ(v.links, 1u);

  // The command says what it checked: no SQLite check of a file, the records and the
  // chain as on a file.
  // A password given is never shown (the test cluster asks for none).
  const std::string with_password = schema().conninfo() + " password=hush";
  RunResult cli = Fandhost({"verify", with_password});
  EXPECT_EQ(cli.exit_code, 0) << cli.output;
  EXPECT_EQ(cli.output.find("hush"), std::string::npos) << cli.output;
  EXPECT_NE(cli.output.find(": on a database server: no SQLite quick check (the server keeps its "
                            "storage sound)\n"),
            std::string::npos)
      << cli.output;
  EXPECT_NE(cli.output.find(": all holds: 1 run and 3 records of standing runs, the chain of 1 "
                            "link (head " +
                            ChainHead(*server_)->digest + ")"),
            std::string::npos)
      << cli.output;
  cli = Fandhost({"runs", schema().conninfo()});
  EXPECT_EQ(cli.exit_code, 0) << cli.output;
  EXPECT_NE(cli.output.find("chain head: link 1 (run 1, "), std::string::npos) << cli.output;

  // A changed amount: named by verify, and revert refuses the run.
  server_->Exec("UPDATE \"T\" SET \"Cena\" = 0.2 WHERE _rec = 10");
  v = VerifyDatabase(schema().conninfo());
  ASSERT_EQ(v.problems.size(), 1u);
  EXPECT_NE(v.problems[0].find("run 1 (stockpost, "), std::string::npos) << v.problems[0];
  EXPECT_NE(v.problems[0].find("T (rowids 10-13, records 0-2): the records are not those the run "
                               "appended"),
            std::string::npos)
      << v.problems[0];
  EXPECT_THROW(RevertRun(schema().conninfo(), 1), RevertRefused);
  // An edited row of the log breaks the chain.
  server_->Exec("UPDATE \"T\" SET \"Cena\" = 0.1 WHERE _rec = 10");
  server_->Exec("UPDATE _runs SET command = 'stockpost --again'");
  v = VerifyDatabase(schema().conninfo());
  ASSERT_EQ(v.problems.size(), 1u);
  EXPECT_NE(v.problems[0].find("not as link 1 (run 1) of the chain holds them"), std::string::npos)
      << v.problems[0];
  server_->Exec("UPDATE _runs SET command = 'stockpost'");

  cli = Fandhost({"revert", schema().conninfo(), "--run", "1"});
  EXPECT_EQ(cli.exit_code, 0) << cli.output;
  EXPECT_NE(cli.output.find("run 1 (stockpost) reverted: records removed: 3 from T"),
            std::string::npos)
      << cli.output;
  Statement left = server_->Prepare("SELECT count(*) FROM \"T\"");
  ASSERT_TRUE(left.Step());
  EXPECT_EQ(left.ColumnInt(0), 0);
  left.Reset();
  v = VerifyDatabase(schema().conninfo());
  EXPECT_TRUE(v.problems.empty()) << ::testing::PrintToString(v.problems);
  EXPECT_EQ(v.links, 2u);
  ASSERT_TRUE(v.head);
  EXPECT_EQ(v.head->kind, kEventRevert);
  EXPECT_THROW(RevertRun(schema().conninfo(), 1), RevertRefused);  // reverted already
  cli = Fandhost({"revert", with_password, "--run", "7"});
  EXPECT_EQ(cli.exit_code, 1) << cli.output;
  EXPECT_NE(cli.output.find("has no run 7"), std::string::npos) << cli.output;
  EXPECT_EQ(cli.output.find("hush"), std::string::npos) << cli.output;
}

}  // namespace
}  // namespace fand::host

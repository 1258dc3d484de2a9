// The libpq layer: which DATABASE arguments name a server, passwords kept out of
// messages, and against the test cluster the session settings, statements, rows streamed
// in order, binary COPY, transactions and advisory locks.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <thread>

#include "host/storage/postgres/pq.h"
#include "tests/support/pg_fixture.h"

namespace fand::host::pg {
namespace {

using fand::testing::PgTest;

TEST(PgConninfo, DatabaseArgumentsThatNameAServer) {
  struct Case {
    const char* arg;
    bool server;
  } cases[] = {
      {"postgresql://db.example/books", true},
      {"postgres://u@db.example:5433/books?sslmode=require", true},
      {"postgresql:///books", true},
      {"host=/run/postgresql dbname=books", true},
      {"dbname=books", true},
      {"service=books", true},
      {"  host = db.example   dbname = 'my books' ", true},
      {"books.db", false},
      {"/var/lib/books.db", false},
      {"./host=1.db", false},       // a path with '=': no libpq keyword
      {"books=2.db", false},        // no libpq keyword either
      {"host=x nonsense=1", true},  // libpq then names the unknown keyword
      {"POSTGRESQL://x/y", false},  // libpq takes the scheme in lower case only
      {"Host=x", false},
      {"host='unterminated", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPostgres(c.arg), c.server) << c.arg;
}

TEST(PgConninfo, PasswordsAreNeverShown) {
  struct Case {
    const char* conninfo;
    const char* shown;
  } cases[] = {
      {"postgresql://anna:s3cret@db.example:5432/books",
       "postgresql://anna:***@db.example:5432/books"},
      {"postgresql://anna:p@ss?w:rd@db.example/books", "postgresql://anna:***@db.example/books"},
      {"postgresql://anna@db.example/books", "postgresql://anna@db.example/books"},
      {"postgresql://db.example:5432/books?user=anna&password=s3cret&sslmode=require",
       "postgresql://db.example:5432/books?user=anna&password=***&sslmode=require"},
      {"postgresql:///books?pass%77ord=s3cret", "postgresql:///books?pass%77ord=***"},
      {"postgresql://anna:s3cret@/books?host=/run/pg", "postgresql://anna:***@/books?host=/run/pg"},
      {"host=db password=s3cret dbname=books", "host=db password=*** dbname=books"},
      {"host=db password = 's3 cr\\'et' dbname=books", "host=db password = *** dbname=books"},
      {"password=s3cret", "password=***"},
      {"host=db password='unterminated", "host=db password=***"},
      {"host=db dbname=books", "host=db dbname=books"},
      // A dbname that is a connection string of its own, as libpq reads it.
      {"dbname=postgresql://anna:s3cret@db/books", "dbname=postgresql://anna:***@db/books"},
      {"dbname='host=db password=s3cret' user=anna", "dbname='host=db password=***' user=anna"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactPassword(c.conninfo), c.shown) << c.conninfo;
}

TEST(PgConninfo, AFailedConnectionNamesTheDatabaseWithoutItsPassword) {
  try {
    Connection c("postgresql://anna:s3cret@/books?host=/nonexistent-socket-dir");
    FAIL() << "connected";
  } catch (const StorageError& e) {
    FAIL() << "a connection that cannot be made is no storage failure: " << e.what();
  } catch (const DatabaseError& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("cannot connect to database postgresql://anna:***@/books"), msg.npos) << msg;
    EXPECT_NE(msg.find("nonexistent-socket-dir"), msg.npos) << msg;  // libpq's reason
    EXPECT_EQ(msg.find("s3cret"), msg.npos) << msg;
  }
}

TEST(PgConninfo, WithParameterKeepsTheRestAndQuotes) {
  std::string s =
      WithParameter("postgresql://anna@/books?host=/tmp/x", "options", "-csearch_path=it's");
  EXPECT_NE(s.find("user='anna'"), s.npos) << s;
  EXPECT_NE(s.find("dbname='books'"), s.npos) << s;
  EXPECT_NE(s.find("host='/tmp/x'"), s.npos) << s;
  EXPECT_NE(s.find("options='-csearch_path=it\\'s'"), s.npos) << s;
  EXPECT_THROW(WithParameter("host='x", "options", ""), DatabaseError);
}

class PgConnection : public PgTest {};

TEST_F(PgConnection, SessionSettingsThatCouldEndARunAreOverridden) {
  // A server or role default of a short timeout (here through the connection string)
  // must not end a long run.
  Connection c(WithParameter(schema().conninfo(), "options",
                             "-cstatement_timeout=10 -cidle_in_transaction_session_timeout=10 "
                             "-csearch_path=" +
                                 schema().name()));
  auto show = [&](const char* name) {
    return std::string(c.Query(std::string("SHOW ") + name).Text(0, 0));
  };
  EXPECT_EQ(show("statement_timeout"), "0");
  EXPECT_EQ(show("idle_in_transaction_session_timeout"), "0");
  EXPECT_EQ(show("idle_session_timeout"), "0");
  EXPECT_EQ(show("client_encoding"), "UTF8");
  EXPECT_EQ(show("lock_timeout"), "5s");
  c.Exec("BEGIN");
  c.Query("SELECT pg_sleep(0.05)");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.Exec("COMMIT");
  c.WaitForever([] {});
  EXPECT_EQ(show("lock_timeout"), "0");
  c.WaitForever(nullptr);
  EXPECT_EQ(show("lock_timeout"), "5s");
}

TEST_F(PgConnection, LibpqsEnvironmentFillsInWhatTheStringLeavesOut) {
  // The cluster's socket folder, database and user, from the test's connection string.
  std::map<std::string, std::string> cluster;
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(fand::testing::TestCluster(), &err);
  ASSERT_NE(options, nullptr) << err;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (o->val) cluster[o->keyword] = o->val;
  }
  PQconninfoFree(options);
  auto set = [](const char* name, const std::string& value) { setenv(name, value.c_str(), 1); };
  std::string services = ::testing::TempDir() + "pg_service_" + std::to_string(getpid());
  {
    std::ofstream out(services);
    out << "[books]\nhost=" << cluster["host"] << "\ndbname=" << cluster["dbname"]
        << "\nuser=" << cluster["user"] << "\noptions=-csearch_path=" << schema().name() << "\n";
  }
  set("PGHOST", cluster["host"]);
  set("PGUSER", cluster["user"]);
  set("PGSERVICEFILE", services);
  std::string by_host, by_service;
  try {
    Connection a("dbname=" + cluster["dbname"]);
    by_host = a.Query("SELECT current_database()").Text(0, 0);
    Connection b("service=books");
    by_service = b.Query("SELECT current_schema()").Text(0, 0);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  unsetenv("PGHOST");
  unsetenv("PGUSER");
  unsetenv("PGSERVICEFILE");
  unlink(services.c_str());
  EXPECT_EQ(by_host, cluster["dbname"]);
  EXPECT_EQ(by_service, schema().name());
}

TEST_F(PgConnection, ParametersResultsAndErrors) {
  db().Exec("CREATE TABLE t (s text, d double precision, b boolean, i bigint)");
  db().Query("INSERT INTO t VALUES ($1, $2, $3, $4), ($5, NULL, NULL, NULL)",
             {"Příliš žluťoučký kůň", "-0.1", "t", "-9223372036854775808", std::nullopt});
  for (Format f : {Format::kText, Format::kBinary}) {
    SCOPED_TRACE(f == Format::kText ? "text" : "binary");
    Result r = db().Query("SELECT s, d, b, i FROM t ORDER BY s NULLS LAST", {}, f);
    ASSERT_EQ(r.rows(), 2);
    EXPECT_EQ(r.Text(0, 0), "Příliš žluťoučký kůň");
    EXPECT_EQ(r.Double(0, 1), -0.1);
    EXPECT_TRUE(r.Bool(0, 2));
    EXPECT_EQ(r.Int(0, 3), std::numeric_limits<long long>::min());
    for (int col = 0; col < 4; ++col) EXPECT_TRUE(r.IsNull(1, col));
    EXPECT_THROW(r.Int(0, 0), StorageError);
  }
  // A parameter is a value, never SQL.
  db().Query("INSERT INTO t (s) VALUES ($1)", {"x'); DROP TABLE t; --"});
  EXPECT_EQ(db().Query("SELECT count(*) FROM t").Int(0, 0), 3);

  try {
    db().Query("SELECT * FROM missing");
    FAIL();
  } catch (const PgError& e) {
    EXPECT_EQ(e.sqlstate(), "42P01");
    EXPECT_NE(std::string(e.what()).find("relation \"missing\" does not exist"), std::string::npos)
        << e.what();
  }
  try {
    db().Exec("SELECT 1; SELECT 1/0; SELECT 2");
    FAIL();
  } catch (const PgError& e) {
    EXPECT_EQ(e.sqlstate(), "22012");
  }
  // The connection goes on after a failure.
  EXPECT_EQ(db().Query("SELECT 41 + 1").Int(0, 0), 42);
}

TEST_F(PgConnection, ALostConnectionIsAStorageFailure) {
  Connection other(schema().conninfo());
  db().Query("SELECT pg_terminate_backend($1::int)", {std::to_string(other.ServerPid())});
  try {
    other.Query("SELECT 1");
    FAIL();
  } catch (const StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("connection"), std::string::npos) << e.what();
  }
  EXPECT_THROW(other.Exec("SELECT 1"), StorageError);
}

TEST_F(PgConnection, ACommitOfAFailedTransactionIsNoSuccess) {
  db().Exec("CREATE TABLE t (i bigint)");
  {
    Transaction tx(db());
    db().Query("INSERT INTO t VALUES (1)");
    EXPECT_THROW(db().Query("SELECT 1/0"), PgError);
    EXPECT_THROW(tx.Commit(), StorageError);  // the server answers ROLLBACK, no error
  }
  {
    Transaction tx(db());
    db().Query("INSERT INTO t VALUES (2)");
  }  // rolled back
  {
    Transaction tx(db());
    db().Query("INSERT INTO t VALUES (3)");
    tx.Commit();
  }
  Result r = db().Query("SELECT string_agg(i::text, ',') FROM t");
  EXPECT_EQ(r.Text(0, 0), "3");
}

TEST_F(PgConnection, RowsStreamInOrderAndAStreamLeftEarlyLeavesTheTransactionUsable) {
  db().Exec("CREATE TABLE t (n bigint); INSERT INTO t SELECT generate_series(1, 20000)");
  {
    RowStream s(db(), "SELECT n FROM t WHERE n > $1 ORDER BY n", std::vector<Param>{"10"},
                Format::kBinary);
    long long expect = 11;
    while (s.Next()) {
      ASSERT_EQ(s.row().rows(), 1);
      ASSERT_EQ(s.row().Int(0, 0), expect++);
    }
    EXPECT_EQ(expect, 20001);
    EXPECT_FALSE(s.Next());
  }
  for (bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "in a transaction" : "outside");
    std::optional<Transaction> tx;
    if (in_transaction) tx.emplace(db());
    db().Query("INSERT INTO t VALUES (0)");
    {
      RowStream s(db(), "SELECT n FROM t ORDER BY n");
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.Next());
    }  // left with most rows unread
    db().Query("INSERT INTO t VALUES (0)");
    if (tx) tx->Commit();
    EXPECT_EQ(db().Query("SELECT count(*) FROM t WHERE n = 0").Int(0, 0), in_transaction ? 4 : 2);
  }
  // A failing stream says why, and the connection goes on.
  {
    RowStream s(db(), "SELECT 1 / (n - 5000) FROM t ORDER BY n");
    EXPECT_THROW(
        {
          while (s.Next()) {
          }
        },
        PgError);
  }
  EXPECT_EQ(db().Query("SELECT 1").Int(0, 0), 1);
}

TEST_F(PgConnection, BinaryCopyOfEveryKind) {
  db().Exec(
      "CREATE TABLE t (n bigint, s text, c char(6), d double precision, b boolean, i bigint)");
  const double values[] = {0.0,
                           -0.0,
                           0.1,
                           -123456.789,
                           1e300,
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::infinity(),
                           std::nan("")};
  const char* texts[] = {"", "a", "Čáp ŘEŽ", "ďábel", "x y  ", "ůú€"};
  const char* chars[] = {"", "a", "Čáp", "ďábel", "x y", "ŘŽŠČŮÚ"};  // for char(6)
  std::vector<std::string> columns = {"n", "s", "c", "d", "b", "i"};
  const int rows = 3000;  // several pieces of the writer's buffer
  {
    Transaction tx(db());
    CopyWriter copy(db(), "t", columns);
    for (int r = 0; r < rows; ++r) {
      copy.Row(6);
      copy.Int(r);
      if (r % 7 == 6) {
        for (int k = 0; k < 5; ++k) copy.Null();
        continue;
      }
      copy.Text(texts[r % 6]);
      copy.Text(chars[r % 6]);
      copy.Double(values[r % 9]);
      copy.Bool(r % 2 == 0);
      copy.Int(r % 2 ? std::numeric_limits<long long>::max() : -r);
    }
    EXPECT_EQ(copy.Finish(), rows);
    tx.Commit();
  }
  RowStream s(db(), "SELECT n, s, c, d, b, i FROM t ORDER BY n", {}, Format::kBinary);
  int r = 0;
  for (; s.Next(); ++r) {
    const Result& row = s.row();
    ASSERT_EQ(row.Int(0, 0), r);
    if (r % 7 == 6) {
      for (int k = 1; k < 6; ++k) EXPECT_TRUE(row.IsNull(0, k)) << r;
      continue;
    }
    EXPECT_EQ(row.Text(0, 1), texts[r % 6]);
    // char(n) is padded by the server to its length in characters.
    std::string c = chars[r % 6];
    std::size_t letters = 0;
    for (char ch : c) letters += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    EXPECT_EQ(row.Text(0, 2), c + std::string(6 - letters, ' ')) << r;
    double d = row.Double(0, 3), want = values[r % 9];
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(d));
    } else {
      EXPECT_EQ(std::signbit(d), std::signbit(want));
      EXPECT_EQ(d, want);
    }
    EXPECT_EQ(row.Bool(0, 4), r % 2 == 0);
    EXPECT_EQ(row.Int(0, 5), r % 2 ? std::numeric_limits<long long>::max() : -r);
  }
  EXPECT_EQ(r, rows);
}

TEST_F(PgConnection, ARefusedOrAbandonedCopyKeepsNothing) {
  db().Exec("CREATE TABLE t (c char(2))");
  std::vector<std::string> columns = {"c"};
  {
    CopyWriter copy(db(), "t", columns);
    copy.Row(1);
    copy.Text("ok");
    copy.Row(1);
    copy.Text("too long");
    try {
      copy.Finish();
      FAIL();
    } catch (const PgError& e) {
      EXPECT_NE(std::string(e.what()).find("too long"), std::string::npos) << e.what();
    }
  }
  {
    CopyWriter copy(db(), "t", columns);
    copy.Row(1);
    copy.Text("ok");
  }  // abandoned
  {
    CopyWriter copy(db(), "t", columns);
    copy.Row(1);
    copy.Text("\xC3");  // no UTF-8
    EXPECT_THROW(copy.Finish(), PgError);
  }
  EXPECT_EQ(db().Query("SELECT count(*) FROM t").Int(0, 0), 0);
  EXPECT_THROW(CopyWriter(db(), "missing", columns), PgError);
  EXPECT_EQ(db().Query("SELECT 1").Int(0, 0), 1);
}

TEST_F(PgConnection, AdvisoryLocksHeldByAnotherConnection) {
  Connection other(schema().conninfo());
  const long long key = -0x7A11ED0BEEFLL;  // both halves used, the high one negative
  EXPECT_FALSE(other.AdvisoryLockHolder(key));
  {
    Transaction tx(db());
    db().SetApplicationName("fandhost run 12 (stockpost)");
    EXPECT_TRUE(db().TryAdvisoryXactLock(key));
    EXPECT_FALSE(other.TryAdvisoryXactLock(key));
    EXPECT_FALSE(other.TryAdvisoryLock(key));
    // The second is told who holds it.
    std::optional<Connection::LockHolder> holder = other.AdvisoryLockHolder(key);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, db().ServerPid());
    EXPECT_EQ(holder->application_name, "fandhost run 12 (stockpost)");
    EXPECT_EQ(holder->since.size(), 19u) << holder->since;
    EXPECT_FALSE(other.AdvisoryLockHolder(key + 1));
    EXPECT_FALSE(other.AdvisoryLockHolder(key ^ (1LL << 40)));  // the other half differs
    tx.Commit();  // the transaction's lock ends with it
  }
  EXPECT_FALSE(other.AdvisoryLockHolder(key));
  EXPECT_TRUE(other.TryAdvisoryLock(key));
  EXPECT_FALSE(db().TryAdvisoryLock(key));
  // A bounded wait ends with the server's lock timeout.
  db().Exec("SET lock_timeout = '50ms'");
  try {
    db().AdvisoryLock(key);
    FAIL();
  } catch (const PgError& e) {
    EXPECT_EQ(e.sqlstate(), "55P03") << e.what();
  }
  // Waiting for ever: told once after a second, then given the lock when it is free.
  int told = 0;
  db().WaitForever([&] { ++told; });
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    other.AdvisoryUnlock(key);
  });
  db().AdvisoryLock(key);
  release.join();
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(other.TryAdvisoryLock(key));
  db().AdvisoryUnlock(key);
  EXPECT_TRUE(other.TryAdvisoryLock(key));
}

TEST_F(PgConnection, AReaderSharesTheSnapshotOfTheRun) {
  db().Exec("CREATE TABLE t (n bigint); INSERT INTO t VALUES (1)");
  Connection reader(schema().conninfo()), writer(schema().conninfo());
  Transaction run(db(), {.repeatable_read = true, .read_only = false, .snapshot = ""});
  EXPECT_EQ(db().Query("SELECT count(*) FROM t").Int(0, 0), 1);
  std::string snapshot = run.ExportSnapshot();
  writer.Query("INSERT INTO t VALUES (2)");  // committed after the run's snapshot
  Transaction read(reader, {.repeatable_read = true, .read_only = true, .snapshot = snapshot});
  EXPECT_EQ(reader.Query("SELECT count(*) FROM t").Int(0, 0), 1);
  EXPECT_THROW(reader.Query("INSERT INTO t VALUES (3)"), PgError);  // read only
  Transaction::Options bad;
  bad.snapshot = "x'; DROP TABLE t; --";
  EXPECT_THROW(Transaction(writer, bad), DatabaseError);
  EXPECT_FALSE(writer.InTransaction());
}

}  // namespace
}  // namespace fand::host::pg

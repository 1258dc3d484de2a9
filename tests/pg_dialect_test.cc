// The storage's statements on a server: SQLite's dialect translated, values as SQLite's
// types, long results read through cursors with other statements between their rows,
// and the transactions of commands with the installation's lock.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>

#include "host/storage/postgres/pg_dialect.h"
#include "host/storage/sql.h"
#include "tests/support/pg_fixture.h"

namespace fand::host {
namespace {

using fand::testing::PgTest;

TEST(PgDialect, TranslatesParametersAndRowidOnly) {
  struct Case {
    const char* sqlite;
    const char* server;
  } cases[] = {
      {"SELECT a FROM t WHERE b = ? AND c = ?", "SELECT a FROM t WHERE b = $1 AND c = $2"},
      {"SELECT rowid, * FROM t WHERE rowid BETWEEN ?1 AND ?2 ORDER BY ROWID",
       "SELECT _rec, * FROM t WHERE _rec BETWEEN $1 AND $2 ORDER BY _rec"},
      {"LIMIT ?2 OFFSET ?3 WHERE x = ?", "LIMIT $2 OFFSET $3 WHERE x = $4"},
      // Quoted names and literals stay as they are; so do words that only contain rowid.
      {"SELECT \"rowid\", 'a ? rowid', rowids, my_rowid FROM \"t \"\"?\"\"\"",
       "SELECT \"rowid\", 'a ? rowid', rowids, my_rowid FROM \"t \"\"?\"\"\""},
      {"SELECT 'it''s ?' || ?", "SELECT 'it''s ?' || $1"},
  };
  for (const Case& c : cases) EXPECT_EQ(pg::TranslateSql(c.sqlite), c.server) << c.sqlite;
}

TEST(PgDialect, DeclaresTheHostsOwnTablesInTheServersTypes) {
  EXPECT_EQ(pg::TranslateDdl("CREATE TABLE IF NOT EXISTS \"_t\" (run INTEGER PRIMARY KEY, "
                             "a TEXT NOT NULL, b real, c Blob, \"INTEGER\" TEXT, d 'REAL', "
                             "integers INTEGER)"),
            "CREATE TABLE IF NOT EXISTS \"_t\" (run bigint PRIMARY KEY, a text NOT NULL, "
            "b double precision, c bytea, \"INTEGER\" text, d 'REAL', integers bigint)");
}

class ServerStatementTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    conn_ = std::make_unique<Connection>(schema().conninfo(), Connection::Mode::kExisting);
  }
  void TearDown() override {
    conn_.reset();
    PgTest::TearDown();
  }
  Connection& conn() { return *conn_; }

 private:
  std::unique_ptr<Connection> conn_;
};

TEST_F(ServerStatementTest, ValuesComeAsSqliteTypes) {
  ASSERT_TRUE(conn().on_server());
  Statement st = conn().Prepare(
      "SELECT 7::bigint, 2.5::float8, 'ab'::text, true, NULL::text, '\\x00ff41'::bytea, ?, ?");
  st.BindInt(1, -3);
  st.BindDouble(2, 0.1);
  ASSERT_TRUE(st.Step());
  EXPECT_EQ(st.ColumnCount(), 8);
  EXPECT_EQ(st.ColumnType(0), SQLITE_INTEGER);
  EXPECT_EQ(st.ColumnInt(0), 7);
  EXPECT_EQ(st.ColumnType(1), SQLITE_FLOAT);
  EXPECT_EQ(st.ColumnDouble(1), 2.5);
  EXPECT_EQ(st.ColumnType(2), SQLITE_TEXT);
  EXPECT_EQ(st.ColumnText(2), "ab");
  EXPECT_EQ(st.ColumnType(3), SQLITE_INTEGER);
  EXPECT_EQ(st.ColumnText(3), "1");
  EXPECT_EQ(st.ColumnType(4), SQLITE_NULL);
  EXPECT_EQ(st.ColumnText(4), "");
  EXPECT_EQ(st.ColumnType(5), SQLITE_BLOB);
  EXPECT_EQ(st.ColumnBlob(5), std::string("\0\xff"
                                          "A",
                                          3));
  EXPECT_EQ(st.ColumnText(6), "-3");
  EXPECT_EQ(std::stod(std::string(st.ColumnText(7))), 0.1);  // the same double back
  EXPECT_FALSE(st.Step());
}

TEST_F(ServerStatementTest, AParameterLeftUnboundIsNullAsInSqlite) {
  // The last parameters too: an optional value at the end of an INSERT.
  Statement st = conn().Prepare("SELECT coalesce(?, 'none'), coalesce(?, 'none')");
  st.BindText(1, "a");
  ASSERT_TRUE(st.Step());
  EXPECT_EQ(st.ColumnText(0), "a");
  EXPECT_EQ(st.ColumnText(1), "none");
  st.Reset();
  ASSERT_TRUE(st.Step());
  EXPECT_EQ(st.ColumnText(0), "none");
}

TEST_F(ServerStatementTest, LongResultsLeaveRoomForOtherStatementsBetweenRows) {
  conn().Exec("CREATE TABLE t (_rec bigint PRIMARY KEY, v text, b bytea)");
  conn().Begin();
  Statement ins = conn().Prepare("INSERT INTO t (_rec, v, b) VALUES (?, ?, ?)");
  for (int i = 1; i <= 1300; ++i) {
    ins.BindInt(1, i);
    ins.BindText(2, "r" + std::to_string(i));
    ins.BindBlob(3, std::string(1, static_cast<char>(i % 256)));
    EXPECT_FALSE(ins.Step());
    ins.Reset();
  }
  // Read in rowid order past several batches, with a count between each row's reading.
  Statement rows = conn().Prepare("SELECT rowid, v, b FROM t WHERE rowid > ? ORDER BY rowid");
  rows.BindInt(1, 0);
  Statement count = conn().Prepare("SELECT count(*) FROM t WHERE rowid <= ?");
  long long n = 0;
  while (rows.Step()) {
    ++n;
    ASSERT_EQ(rows.ColumnInt(0), n);
    ASSERT_EQ(rows.ColumnText(1), "r" + std::to_string(n));
    ASSERT_EQ(rows.ColumnBlob(2), std::string(1, static_cast<char>(n % 256)));
    if (n % 400 == 0) {
      count.BindInt(1, n);
      ASSERT_TRUE(count.Step());
      EXPECT_EQ(count.ColumnInt(0), n);
      count.Reset();
    }
  }
  EXPECT_EQ(n, 1300);
  // Left in the middle and run again: from the start.
  rows.Reset();
  rows.BindInt(1, 1295);
  ASSERT_TRUE(rows.Step());
  EXPECT_EQ(rows.ColumnInt(0), 1296);
  rows.Rewind();
  ASSERT_TRUE(rows.Step());
  EXPECT_EQ(rows.ColumnInt(0), 1296);
  conn().Commit();
}

TEST_F(ServerStatementTest, AWriterHoldsTheInstallationAndIsNamed) {
  conn().BeginWrite();
  Connection other(schema().conninfo(), Connection::Mode::kExisting);
  other.server().SetApplicationName("the import of BS1006");
  try {
    other.BeginWrite();
    FAIL() << "a second writer began";
  } catch (const DatabaseBusy& e) {
    EXPECT_NE(std::string(e.what()).find("is in use by another connection (server process"),
              std::string::npos)
        << e.what();
  }
  // Readers go on meanwhile.
  other.Begin();
  other.Commit();
  conn().Commit();
  other.BeginWrite();  // the lock ended with the commit
  // A named holder is told by its name.
  conn().server().SetApplicationName("the run of stockpost 3");
  other.Rollback();
  conn().BeginWrite();
  try {
    other.BeginWrite();
    FAIL() << "a second writer began";
  } catch (const DatabaseBusy& e) {
    EXPECT_NE(std::string(e.what()).find("is in use by the run of stockpost 3 (server process"),
              std::string::npos)
        << e.what();
  }
  conn().Rollback();
}

TEST_F(ServerStatementTest, AFailedTransactionIsNotReportedCommitted) {
  conn().Exec("CREATE TABLE t (a integer)");
  conn().BeginWrite();
  conn().Exec("INSERT INTO t VALUES (1)");
  EXPECT_THROW(conn().Exec("INSERT INTO t VALUES ('x')"), StorageError);
  EXPECT_THROW(conn().Commit(), StorageError);
  Statement st = conn().Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(st.Step());
  EXPECT_EQ(st.ColumnInt(0), 0);
  // The lock went with the failed transaction.
  Connection other(schema().conninfo(), Connection::Mode::kExisting);
  other.BeginWrite();
  other.Rollback();
}

TEST_F(ServerStatementTest, ReadOnlyConnectionsCannotWrite) {
  conn().Exec("CREATE TABLE t (a integer)");
  Connection ro(schema().conninfo(), Connection::Mode::kReadOnly);
  EXPECT_THROW(ro.Exec("INSERT INTO t VALUES (1)"), StorageError);
}

}  // namespace
}  // namespace fand::host

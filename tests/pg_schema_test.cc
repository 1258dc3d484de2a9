// The database format on a server: an installation created in a schema reads back as
// the same description as a SQLite one, and tables that break the format are described
// with what is wrong, the other files staying usable.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/storage/postgres/pg_schema.h"
#include "host/storage/postgres/pq.h"
#include "host/storage/schema.h"
#include "host/storage/sql.h"
#include "host/transfer/transfer.h"
#include "tests/support/pg_fixture.h"

namespace fand::host::pg {
namespace {

using fand::testing::PgSchema;
using fand::testing::PgTest;

// Searches in order for an exact, case-sensitive name and returns null when there is none. The
// pointer leads into the vector given, so it is good only while that vector lives unchanged; the
// caller also compares it with element addresses to tell the found file from the rest.
const FileSchema* Find(const std::vector<FileSchema>& files, std::string_view name) {
  for (const FileSchema& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

class PgSchemaTest : public PgTest {};

TEST_F(PgSchemaTest, AnInstallationReadsBackAsTheSameDescriptionAsInSqlite) {
  CreateInstallation(db());
  std::vector<FileSchema> server = ReadSchema(db());

  // The process id in the name keeps test processes running at the same time from sharing one
  // file.
  std::string path = ::testing::TempDir() + "pg_schema_" + std::to_string(getpid()) + ".db";
  // A leftover from an earlier process with the same id would be in the way. Usually there is
  // none, so the result is not checked.
  unlink(path.c_str());
  CreateDatabase(path);
  std::vector<FileSchema> sqlite;
  {
    // The inner block ends the connection before the file is unlinked; the description read from
    // it lives on in the vector outside.
    host::Connection file(path, host::Connection::Mode::kExisting);
    sqlite = host::ReadSchema(file);
  }
  unlink(path.c_str());

  // The loop indexes both vectors by the size of one, so unequal sizes must end the test here.
  // Files are then compared position by position, which makes their order part of the check.
  ASSERT_EQ(server.size(), sqlite.size());
  for (std::size_t i = 0; i < server.size(); ++i) {
    const FileSchema &a = server[i], &b = sqlite[i];
    SCOPED_TRACE(b.name);
    EXPECT_EQ(a.name, b.name);
    // A file with a problem has no fields, so without this check two equally broken descriptions
    // could pass as equal.
    EXPECT_EQ(a.problem, "");
    EXPECT_TRUE(a.traced);
    EXPECT_EQ(a.record_size, b.record_size);
    ASSERT_EQ(a.fields.size(), b.fields.size());
    for (std::size_t k = 0; k < a.fields.size(); ++k) {
      EXPECT_EQ(a.fields[k].name, b.fields[k].name);
      EXPECT_EQ(a.fields[k].folded, b.fields[k].folded);
      EXPECT_EQ(a.fields[k].kind, b.fields[k].kind);
      EXPECT_EQ(a.fields[k].length, b.fields[k].length);
      EXPECT_EQ(a.fields[k].offset, b.fields[k].offset);
    }
    ASSERT_EQ(a.keys.size(), b.keys.size());
    for (std::size_t k = 0; k < a.keys.size(); ++k) {
      EXPECT_EQ(a.keys[k].name, b.keys[k].name);
      EXPECT_EQ(a.keys[k].kam_name, b.keys[k].kam_name);
      // Parts are positions in the field list, so equal numbers mean equal columns only because
      // the fields were compared first.
      EXPECT_EQ(a.keys[k].parts, b.keys[k].parts);
    }
  }
  // The declared types, one to one.
  Result t = db().Query(
      "SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = "
      "'\"BS1206\"'::regclass AND attname IN ('DP', 'PočStav', 'ProcRozvrNP', '_rec', '_run') "
      "ORDER BY attnum");
  // Rows come in the table's column order, not in that of the IN list, and the checks below rely
  // on it: DP, PočStav, ProcRozvrNP, then the two bigint columns.
  ASSERT_EQ(t.rows(), 5);
  EXPECT_EQ(t.Text(0, 0), "character(3)");
  EXPECT_EQ(t.Text(1, 0), "boolean");
  EXPECT_EQ(t.Text(2, 0), "double precision");
  EXPECT_EQ(t.Text(3, 0), "bigint");
  EXPECT_EQ(t.Text(4, 0), "bigint");
}

TEST_F(PgSchemaTest, AnInstallationIsNotCreatedTwiceNorBesideAnother) {
  CreateInstallation(db());
  // A marker record: had the refused second creation replaced the tables, the count below would be
  // 0 instead of 1.
  db().Exec("INSERT INTO \"BS1006\" (\"SuAu\", _rec) VALUES ('311000', 1)");
  try {
    CreateInstallation(db());
    FAIL();
  } catch (const StorageError& e) {
    // Handlers are tried from the top, so a StorageError fails the test here before the handler
    // for the expected DatabaseError is reached.
    FAIL() << e.what();
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("holds an installation already"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find(schema().name()), std::string::npos) << e.what();
  }
  EXPECT_EQ(db().Query("SELECT count(*) FROM \"BS1006\"").Int(0, 0), 1);
  // The refusal must not leave a transaction open, or later statements on this connection would
  // run inside it.
  EXPECT_FALSE(db().InTransaction());

  // Another schema of the same database holds one of its own.
  PgSchema other;
  Connection c(other.conninfo());
  EXPECT_FALSE(HoldsInstallation(c));
  CreateInstallation(c);
  EXPECT_TRUE(HoldsInstallation(c));
  EXPECT_EQ(ReadSchema(c).size(), ReadSchema(db()).size());
  // PostgreSQL's advisory locks are shared by the whole database, not kept per schema, so two
  // installations need different keys to be locked apart. The next line checks that a key made
  // from the connection's own schema is the same as one made from the name.
  EXPECT_NE(InstallationLockKey(schema().name()), InstallationLockKey(other.name()));
  EXPECT_EQ(InstallationLockKey(other.name()), InstallationLockKey(CurrentSchema(c)));
}

TEST_F(PgSchemaTest, ANewDatabaseIsTheInstallationWithItsRunLogAndIsNotMadeTwice) {
  // This call gets a connection string and not db(), so what db() sees afterwards must have been
  // committed.
  CreateDatabase(schema().conninfo());
  EXPECT_TRUE(HoldsInstallation(db()));
  // The run log in the server's types, as SQLite declares them there.
  Result types = db().Query(
      "SELECT table_name || '.' || column_name || ' ' || data_type FROM information_schema.columns "
      "WHERE table_schema = current_schema() AND table_name LIKE '\\_run%' AND column_name IN "
      "('run', 'program', 'poradi', 'records', 'stop_datum', 'digest') ORDER BY 1");
  std::vector<std::string> got;
  for (int r = 0; r < types.rows(); ++r) got.emplace_back(types.Text(r, 0));
  // Comparing the whole list makes a missing column, an additional match or a changed type fail
  // alike. In the LIKE pattern the backslash makes the underscore literal, since a bare one
  // matches any character.
  EXPECT_EQ(got,
            (std::vector<std::string>{"_run_events.digest text", "_run_events.run bigint",
                                      "_run_files.digest text", "_run_files.run bigint",
                                      "_run_records.records bytea", "_run_records.run bigint",
                                      "_runs.poradi double precision", "_runs.program text",
                                      "_runs.run bigint", "_runs.stop_datum double precision"}));
  db().Exec("INSERT INTO \"BS1006\" (\"SuAu\", _rec) VALUES ('311000', 1)");
  try {
    CreateDatabase(schema().conninfo());
    FAIL();
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("holds an installation already"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(db().Query("SELECT count(*) FROM \"BS1006\"").Int(0, 0), 1);
}

TEST_F(PgSchemaTest, BadTablesAreDescribedWithWhatIsWrong) {
  // Each case creates table T1 (or changes BS1206); the problem must name these parts.
  const std::string rec = ", _rec bigint PRIMARY KEY";
  // The sql may hold several statements. The name in bad is the one the server stores: unquoted T1
  // is folded to t1, while quoted "BS1206" keeps its case. Each text in named must occur somewhere
  // in the problem.
  struct Case {
    std::string sql;
    const char* bad;
    std::vector<const char*> named;
  } cases[] = {
      {"CREATE TABLE T1 (a real" + rec + ")",
       "t1",
       {"t1.a", "real", "4 bytes", "double precision"}},
      {"CREATE TABLE T1 (a varchar(5)" + rec + ")", "t1", {"t1.a", "character varying(5)"}},
      {"CREATE TABLE T1 (a numeric" + rec + ")", "t1", {"t1.a", "numeric"}},
      {"CREATE TABLE T1 (a integer" + rec + ")", "t1", {"t1.a", "integer"}},
      {"CREATE TABLE T1 (a bpchar" + rec + ")", "t1", {"t1.a", "bpchar"}},
      {"CREATE TABLE T1 (a \"char\"" + rec + ")", "t1", {"t1.a", "\"char\""}},
      {"CREATE TABLE T1 (a char(256)" + rec + ")", "t1", {"t1.a", "character(256)"}},
      {"CREATE TABLE T1 (a char(2))", "t1", {"t1", "_rec"}},
      {"CREATE TABLE T1 (a char(2), _rec integer PRIMARY KEY)", "t1", {"t1._rec", "bigint"}},
      {"CREATE TABLE T1 (a char(2), _rec bigint)", "t1", {"t1._rec", "NULL"}},
      {"CREATE TABLE T1 (a char(2), _rec bigint NOT NULL)", "t1", {"t1", "unique", "_rec"}},
      {"CREATE TABLE T1 (a char(2), _rec bigint NOT NULL UNIQUE, _run integer)",
       "t1",
       {"t1._run", "bigint"}},
      {"CREATE TABLE T1 (a char(2), b char(2) GENERATED ALWAYS AS (a) STORED" + rec + ")",
       "t1",
       {"t1.b", "generated"}},
      {"CREATE TABLE T1 (a double precision" + rec + "); CREATE INDEX \"t1:\" ON T1 (a)",
       "t1",
       {"t1:", "a", "char(n)"}},
      {"CREATE TABLE T1 (a char(2)" + rec + "); CREATE INDEX \"t1:\" ON T1 (lower(a))",
       "t1",
       {"t1:", "expression"}},
      {"CREATE TABLE T1 (a char(2)" + rec + "); CREATE INDEX \"t1:r\" ON T1 (a, _rec)",
       "t1",
       {"t1:r", "_rec", "not a field"}},
      {"CREATE TABLE T1 (a char(2)" + rec + "); CREATE INDEX \"BS1206:x\" ON T1 (a)",
       "t1",
       {"BS1206:x", "t1"}},
      {"CREATE TABLE T1 (\"č\" char(2), \"Č\" char(2)" + rec + ")", "t1", {"t1", "case"}},
      {"CREATE TABLE T1 (\"a€\" char(2)" + rec + ")", "t1", {"t1.a€", "Kamenický"}},
      {"ALTER TABLE \"BS1206\" ADD COLUMN \"Extra\" real", "BS1206", {"BS1206.Extra", "real"}},
  };
  // Each case in a savepoint of one transaction (the server's DDL is transactional).
  Connection& conn = db();
  // SAVEPOINT works only inside a transaction block, so this one must be open before the loop.
  Transaction tx(conn);
  // Gives the cases BS1206 to alter or to clash with, and the sound files that must stay usable
  // beside the bad one.
  CreateInstallation(conn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    conn.Exec("SAVEPOINT one_case");
    conn.Exec(c.sql);
    // The case's tables are uncommitted, so they must be read on this same connection and before
    // the rollback.
    std::vector<FileSchema> files = ReadSchema(conn);
    // Undoes the case so that the next can create T1 again. The checks below need only the
    // description already read.
    conn.Exec("ROLLBACK TO SAVEPOINT one_case");
    const FileSchema* bad = Find(files, c.bad);
    ASSERT_NE(bad, nullptr);
    // A bad file stays in the list, but without fields: only its name and problem can be relied
    // on.
    EXPECT_TRUE(bad->fields.empty());
    EXPECT_NE(bad->problem, "");
    for (const char* part : c.named) {
      EXPECT_NE(bad->problem.find(part), std::string::npos) << bad->problem;
    }
    // Every other file stays usable.
    for (const FileSchema& f : files) {
      if (&f != bad) {
        EXPECT_EQ(f.problem, "") << f.problem;
      }
    }
  }
}

TEST_F(PgSchemaTest, WhatAHandMadeFileMayDeclare) {
  // char(1) to char(255); keys in the order of the index's columns (included columns are
  // no parts); host columns of any type beyond _rec, _run and _input_rec; ordinary
  // indexes beside the keys; _rec unique by a constraint of its own. Untraced without
  // both trace columns. A partitioned table.
  db().Exec(
      "CREATE TABLE \"Ú1\" (\"Šíře\" char(1), b char(255), c double precision, d boolean, "
      "_rec bigint NOT NULL, _note text, _run bigint, CONSTRAINT u UNIQUE (_rec));"
      "CREATE INDEX \"Ú1:klíč\" ON \"Ú1\" (b, \"Šíře\") INCLUDE (c);"
      "CREATE INDEX \"Ú1:\" ON \"Ú1\" (b);"
      "CREATE INDEX plain ON \"Ú1\" (c);"
      "CREATE TABLE _own (x real);"
      "CREATE TABLE \"P\" (a char(2), _rec bigint NOT NULL) PARTITION BY RANGE (_rec);"
      "CREATE UNIQUE INDEX \"P_rec\" ON \"P\" (_rec);"
      "CREATE TABLE \"P1\" PARTITION OF \"P\" FOR VALUES FROM (0) TO (100);");
  std::vector<FileSchema> files = ReadSchema(db());
  // The table _own is no file either, so of the four tables only P and Ú1 are listed.
  ASSERT_EQ(files.size(), 2u);  // a partitioned table is one file, its partitions none
  EXPECT_EQ(files[0].name, "P");
  EXPECT_EQ(files[0].problem, "");
  const FileSchema& f = files[1];
  ASSERT_EQ(f.problem, "");
  // The table has _run but no _input_rec, and one trace column is not enough.
  EXPECT_FALSE(f.traced);
  // Of the seven columns, _rec, _note and _run belong to the host, which leaves Šíře, b, c and d
  // as fields 0 to 3.
  ASSERT_EQ(f.fields.size(), 4u);
  EXPECT_EQ(f.fields[0].length, 1);
  EXPECT_EQ(f.fields[1].length, 255);
  EXPECT_EQ(f.fields[2].kind, Kind::kReal);
  EXPECT_EQ(f.fields[3].kind, Kind::kFlag);
  // A text counts its declared length, a double 8 and a flag 1, together 265; the host columns add
  // nothing.
  EXPECT_EQ(f.record_size, 1u + 255u + 8u + 1u);
  // Only indexes named with the table's name and a colon are keys, so plain and the index behind
  // constraint u are left out.
  ASSERT_EQ(f.keys.size(), 2u);
  EXPECT_EQ(f.keys[0].name, "");  // in byte order of the index names
  EXPECT_EQ(f.keys[0].parts, std::vector<int>({1}));
  EXPECT_EQ(f.keys[1].name, "klíč");
  // The index is on b, then Šíře, which are fields 1 and 0. The included column c, field 2, does
  // not appear.
  EXPECT_EQ(f.keys[1].parts, std::vector<int>({1, 0}));
}

TEST_F(PgSchemaTest, NamesTheServerWouldCutAreRefusedNotCut) {
  // The server cuts a longer name to 63 bytes, with only a notice: a key made so would
  // be read back under another name.
  std::string table(60, 't');
  // Sixty bytes of table name leave three of the 63 for the colon and the key, so a key name of
  // two letters is the longest that fits.
  db().Exec("CREATE TABLE " + QuoteIdentifier(table) + " (a char(2), _rec bigint PRIMARY KEY)");
  db().Exec("CREATE INDEX " + QuoteIdentifier(table + ":ab") + " ON " + QuoteIdentifier(table) +
            " (a)");  // 63 bytes: kept
  db().Exec("CREATE INDEX " + QuoteIdentifier(table + ":xyzw") + " ON " + QuoteIdentifier(table) +
            " (a)");  // 65 bytes: cut to "...:xy"
  std::vector<FileSchema> files = ReadSchema(db());
  ASSERT_EQ(files.size(), 1u);
  // The cut name still differs from the one ending in ":ab", so the second index could be created
  // and both are read back.
  ASSERT_EQ(files[0].keys.size(), 2u);
  EXPECT_EQ(files[0].keys[0].name, "ab");
  EXPECT_EQ(files[0].keys[1].name, "xy");  // the server's cut, which the host cannot see

  EXPECT_EQ(IndexName(table, "ab"), table + ":ab");
  try {
    // 60 + 1 + 4 makes 65 bytes, two over the limit, so the name must be refused before the server
    // gets to cut it.
    IndexName(table, "abcd");
    FAIL();
  } catch (const DatabaseError& e) {
    std::string msg = e.what();
    // The message has to give the full name as asked for, not the shortened one, together with the
    // limit.
    EXPECT_NE(msg.find(table + ":abcd"), msg.npos) << msg;
    EXPECT_NE(msg.find("63"), msg.npos) << msg;
  }
  // With an empty key name the colon still counts, so this is 65 bytes; the table name alone is
  // already over 63.
  EXPECT_THROW(IndexName(std::string(64, 'x'), ""), DatabaseError);
}

TEST_F(PgSchemaTest, TheInstallationIsTheConnectionsCurrentSchema) {
  EXPECT_EQ(CurrentSchema(db()), schema().name());
  // PostgreSQL accepts a search_path naming a schema that does not exist, so connecting succeeds
  // and the connection merely has no current schema. Each call below must then throw, not report
  // an empty installation or create one elsewhere.
  Connection nowhere(WithParameter(schema().conninfo(), "options", "-csearch_path=missing"));
  EXPECT_THROW(CurrentSchema(nowhere), DatabaseError);
  EXPECT_THROW(ReadSchema(nowhere), DatabaseError);
  EXPECT_THROW(CreateInstallation(nowhere), DatabaseError);
}

}  // namespace
}  // namespace fand::host::pg

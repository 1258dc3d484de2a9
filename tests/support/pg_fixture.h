// The PostgreSQL fixture of the tests: a schema of its own on the test cluster for each
// test, dropped again at its end, and a connection whose search_path is that schema.
//
// The cluster is named by the environment variable FAND_TEST_PG (a connection string,
// which CTest sets for the PostgreSQL suites: scripts/pg-cluster.sh); without it the
// tests of a PgTest fixture are skipped.

#ifndef FAND_TESTS_SUPPORT_PG_FIXTURE_H_
#define FAND_TESTS_SUPPORT_PG_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/storage/postgres/pq.h"

namespace fand::testing {

// The test cluster's connection string, or nullptr when no cluster is given.
const char* TestCluster();

// A fresh schema on the test cluster; the cluster must be given.
class PgSchema {
 public:
  PgSchema();   // t_<process>_<count>_<random>
  ~PgSchema();  // drops it with everything in it
  PgSchema(const PgSchema&) = delete;
  PgSchema& operator=(const PgSchema&) = delete;

  const std::string& name() const { return name_; }
  // A connection string whose current schema is this one.
  const std::string& conninfo() const { return conninfo_; }

 private:
  std::string name_;
  std::string conninfo_;
};

// Skips the test when no cluster is given; else gives it a schema and a connection in it.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  host::pg::Connection& db() { return *db_; }
  const PgSchema& schema() const { return *schema_; }

 private:
  std::unique_ptr<PgSchema> schema_;
  std::unique_ptr<host::pg::Connection> db_;  // ends before the schema is dropped
};

}  // namespace fand::testing

#endif  // FAND_TESTS_SUPPORT_PG_FIXTURE_H_

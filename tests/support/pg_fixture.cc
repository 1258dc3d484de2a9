/*
 * Gives each test its own PostgreSQL schema. Creating and dropping it each use a short-lived admin
 * connection, while the test works through a connection string whose search_path names the schema.
 */
#include "tests/support/pg_fixture.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

namespace fand::testing {

const char* TestCluster() {
  const char* c = std::getenv("FAND_TEST_PG");
  // An empty FAND_TEST_PG counts as not set.
  return c && *c ? c : nullptr;
}

PgSchema::PgSchema() {
  static std::atomic<int> count{0};
  name_ = "t_" + std::to_string(getpid()) + "_" + std::to_string(count++) + "_" +
          std::to_string(std::random_device()() % 1000000);
  host::pg::Connection admin(TestCluster());
  admin.Exec("CREATE SCHEMA " + host::pg::QuoteIdentifier(name_));
  conninfo_ = host::pg::WithParameter(TestCluster(), "options", "-csearch_path=" + name_);
}

PgSchema::~PgSchema() {
  // An exception must not leave a destructor, so a failed drop becomes a test failure instead.
  try {
    host::pg::Connection admin(TestCluster());
    admin.Exec("DROP SCHEMA " + host::pg::QuoteIdentifier(name_) + " CASCADE");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "cannot drop schema " << name_ << ": " << e.what();
  }
}

void PgTest::SetUp() {
  if (!TestCluster()) GTEST_SKIP() << "no PostgreSQL test cluster (FAND_TEST_PG is not set)";
  schema_ = std::make_unique<PgSchema>();
  db_ = std::make_unique<host::pg::Connection>(schema_->conninfo());
}

void PgTest::TearDown() {
  // After a skip in SetUp both pointers are still null, and the resets do nothing.
  db_.reset();
  schema_.reset();
}

}  // namespace fand::testing

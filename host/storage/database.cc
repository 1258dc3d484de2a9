/*
 * Passes the calls of a Database on to the one Connection it owns, so that callers open, transact
 * and count without seeing the storage's own types. Storage code gets that Connection back through
 * SqlOf and so works inside the transaction begun here.
 */
#include "host/storage/database.h"

#include "host/storage/postgres/pq.h"
#include "host/storage/sql.h"

namespace fand::host {
namespace {

Connection::Mode ModeOf(Database::Mode mode) {
  switch (mode) {
    case Database::Mode::kExisting:
      return Connection::Mode::kExisting;
    case Database::Mode::kCreateNew:
      return Connection::Mode::kCreateNew;
    // Leaves the switch for the return below, so a mode without a case of its own would also open
    // read-only.
    case Database::Mode::kReadOnly:
      break;
  }
  return Connection::Mode::kReadOnly;
}

}  // namespace

Database::Database(const std::string& path, Mode mode)
    : conn_(std::make_unique<Connection>(path, ModeOf(mode))) {}

// Defined here because unique_ptr needs the complete Connection to delete it, and the header only
// declares it.
Database::~Database() = default;

void Database::Begin() { conn_->Begin(); }
void Database::BeginWrite() { conn_->BeginWrite(); }
void Database::Commit() { conn_->Commit(); }
void Database::Rollback() { conn_->Rollback(); }

bool Database::InWriteAheadLog() { return fand::host::InWriteAheadLog(*conn_); }

std::vector<std::string> Database::Check(bool full, int limit) { return conn_->Check(full, limit); }

void Database::NameHolder(const std::string& what) {
  if (conn_->on_server()) conn_->server().SetApplicationName(what);
}

long long Database::Count(const std::string& table) {
  Statement st = conn_->Prepare("SELECT count(*) FROM " + QuoteIdentifier(table));
  st.Step();
  return st.ColumnInt(0);
}

const std::string& Database::path() const { return conn_->path(); }
bool Database::on_server() const { return conn_->on_server(); }

Connection& SqlOf(Database& db) { return *db.conn_; }

}  // namespace fand::host

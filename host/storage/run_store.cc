#include "host/storage/run_store.h"

#include "host/storage/append_writer.h"
#include "host/storage/postgres/pq.h"
#include "host/storage/records.h"
#include "host/storage/sql.h"
#include "host/storage/threads.h"

namespace fand::host {

bool BeginRun(Connection& db) {
  // Refused before anything starts: a run that cannot write would fail at its end.
  db.RequireWritable();
  bool wal = db.UseWriteAheadLog();
  // Immediate: the run holds the write lock from the start, so that its appends
  // cannot fail at the end because someone else wrote meanwhile.
  db.BeginWrite();
  return wal;
}

std::unique_ptr<AppendWriter> RunAppendWriter(Connection& db) {
  return std::make_unique<AppendWriter>(true, [&db] { db.StartLogWriteOut(); });
}

void CommitRun(Connection& db) {
  // The commit writes the run's pages twice (log, then database) and syncs each.
  BackgroundWriteOut write_out(db);
  db.Commit();
}

RunStore::RunStore(const std::string& db_path, std::function<void(std::string_view)> notice)
    : db_(db_path, Database::Mode::kExisting) {
  Connection& db = SqlOf(db_);
  db.SetNotice(std::move(notice));
  // Named before the lock is taken, so that a second run never finds it nameless.
  if (db.on_server()) NameHolder("a run of fandhost");
  wal_ = BeginRun(db);
}

RunStore::~RunStore() {
  StopAppends();  // the connection is this thread's again
  reader_snapshot_.reset();
  reader_.reset();
  if (!committed_) {
    try {
      db_.Rollback();
    } catch (const DatabaseError&) {
      // Closing the connection rolls back as well.
    }
  }
}

std::vector<FileSchema> RunStore::ReadSchema() { return fand::host::ReadSchema(SqlOf(db_)); }

std::unique_ptr<StoredFile> RunStore::OpenFile(const FileSchema& file) {
  Connection& db = SqlOf(db_);
  if (wal_ && !reader_ && db.on_server()) {
    // The reader's transaction begins on the run's snapshot: it sees what the run saw at
    // its start, which is all the files the run has not written hold for it. A server
    // that will not give a second connection fails the run, as any lost statement does.
    std::string snapshot(db.server().Query("SELECT pg_export_snapshot()").Text(0, 0));
    std::unique_ptr<Connection> reader;
    try {
      reader = std::make_unique<Connection>(db.conninfo(), Connection::Mode::kReadOnly);
    } catch (const StorageError&) {
      throw;
    } catch (const DatabaseError& e) {
      throw StorageError(e.what());  // the run's end, as a failed statement is
    }
    reader_snapshot_ = std::make_unique<pg::Transaction>(
        reader->server(), pg::Transaction::Options{.read_only = true, .snapshot = snapshot});
    reader_ = std::move(reader);
  } else if (wal_ && !reader_) {
    // Opened with the first file, not before: the program's channel is set up by then,
    // so that it keeps the low descriptor number it has always had.
    try {
      reader_ = std::make_unique<Connection>(db_.path(), Connection::Mode::kExisting);
    } catch (const DatabaseError&) {
      wal_ = false;  // the run reads through its own connection
    }
  }
  if (!check_started_ && CheckAlongside()) StartCheck();
  auto stored = std::make_unique<StoredFile>(SqlOf(db_), file, writer_.get(), reader_.get());
  if (db.on_server()) stored->NoteAppendedIn(&appended_[file.name]);
  return stored;
}

bool RunStore::CheckAlongside() { return wal_ && !SqlOf(db_).on_server() && ThreadSetting() > 1; }

void RunStore::StartCheck() {
  check_started_ = true;
  try {
    check_connection_ = std::make_unique<Connection>(db_.path(), Connection::Mode::kReadOnly);
  } catch (const DatabaseError&) {
    return;  // Check() checks on the run's own connection, as without a thread
  }
  try {
    check_thread_.Start([this] { check_problems_ = check_connection_->Check(); });
  } catch (const ThreadError&) {
    check_connection_.reset();  // not checked beside the program: Check() checks
    throw;
  }
}

void RunStore::InterruptCheck() noexcept {
  if (check_connection_) sqlite3_interrupt(check_connection_->raw());
}

std::vector<std::string> RunStore::Check() {
  if (!check_connection_) return db_.Check();
  check_thread_.Join();  // throws what the check threw
  check_connection_.reset();
  return check_problems_;
}

void RunStore::WriteAppendsOnAThread(unsigned busy) {
  if (!writer_ && ThreadSetting() > busy) writer_ = RunAppendWriter(SqlOf(db_));
}

void RunStore::Drain() {
  if (writer_) writer_->Drain();
}

void RunStore::StopAppends() noexcept {
  if (writer_) writer_->Stop();
}

bool RunStore::InTransaction() {
  Connection& db = SqlOf(db_);
  if (db.on_server()) return PQtransactionStatus(db.server().raw()) == PQTRANS_INTRANS;
  return sqlite3_get_autocommit(db.raw()) == 0;
}

bool RunStore::on_server() { return SqlOf(db_).on_server(); }

void RunStore::NameHolder(std::string_view what) {
  Connection& db = SqlOf(db_);
  if (db.on_server()) db.server().SetApplicationName(what);
}

void RunStore::Commit(std::function<bool()> give_up) {
  // A reader's snapshot would hold the log's checkpoint back; on a server the reader's
  // transaction ends before the run's.
  reader_snapshot_.reset();
  reader_.reset();
  check_thread_.Stop();  // its result was taken before (Check); its reader would, too
  check_connection_.reset();
  Connection& db = SqlOf(db_);
  db.WaitForever("to commit the run", std::move(give_up));
  CommitRun(db);
  committed_ = true;
}

long long RunStore::Count(const std::string& table) { return db_.Count(table); }

std::pair<long long, long long> RunStore::LastRowids(const std::string& table, long long n) {
  Drain();
  if (auto it = appended_.find(table); it != appended_.end() && it->second.rows == n) {
    return {it->second.first_rec, it->second.last_rec};  // one range: max + 1 on
  }
  Statement st =
      SqlOf(db_).Prepare("SELECT min(rowid), max(rowid) FROM (SELECT rowid FROM " +
                         QuoteIdentifier(table) + " ORDER BY rowid DESC LIMIT ?) AS appended");
  st.BindInt(1, n);
  st.Step();
  return {st.ColumnInt(0), st.ColumnInt(1)};
}

namespace {

std::string WithoutTrailingBlanks(std::string_view text) {
  std::string m(text);
  while (!m.empty() && m.back() == ' ') m.pop_back();
  return m;
}

}  // namespace

std::optional<RunStore::ErrorRecord> RunStore::ReadErrorRecord(long long rowid) {
  Statement st =
      SqlOf(db_).Prepare("SELECT \"Hlaseni\", \"Poradi\" FROM \"KodChyba\" WHERE rowid = ?");
  st.BindInt(1, rowid);
  if (!st.Step()) return std::nullopt;
  ErrorRecord r;
  r.message = WithoutTrailingBlanks(st.ColumnText(0));
  if (st.ColumnType(1) != SQLITE_NULL) r.poradi = st.ColumnDouble(1);
  return r;
}

std::optional<std::string> RunStore::LastErrorMessage() {
  Statement st =
      SqlOf(db_).Prepare("SELECT \"Hlaseni\" FROM \"KodChyba\" ORDER BY rowid DESC LIMIT 1");
  if (!st.Step() || st.ColumnType(0) == SQLITE_NULL) return std::nullopt;
  return WithoutTrailingBlanks(st.ColumnText(0));
}

}  // namespace fand::host

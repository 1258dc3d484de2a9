/*
 * Pairs the records of a file as they are now with the records that runs posted, inside a scratch
 * SQLite database. Records go into table now and postings into table post; Match then walks both
 * in one sorted order, notes paired postings in matched and unpaired records in fresh, and joins
 * those two to tell which run's record was changed. All records and postings must be added before
 * Match, and one object serves one Match, since matched and fresh are filled there and not
 * emptied.
 */
#include "host/storage/input_match.h"

#include <numeric>
#include <string>
#include <string_view>

#include "host/storage/sql.h"

namespace fand::host {
namespace {

std::string_view Bytes(const RecordDigest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace

InputMatch::InputMatch()
    : db_(std::make_unique<Connection>("the temporary database of the posted records",
                                       Connection::Mode::kScratch)) {
  // Nothing of it outlives the match: no journal, no syncs; a few MB of page cache, the
  // rest on disk.
  db_->Exec("PRAGMA journal_mode = OFF");
  db_->Exec("PRAGMA synchronous = OFF");
  db_->Exec("PRAGMA cache_size = -4096");
  db_->Exec("PRAGMA temp_store = FILE");
  db_->Exec("CREATE TABLE now (d BLOB NOT NULL, rec INTEGER NOT NULL)");
  db_->Exec("CREATE TABLE post (d BLOB NOT NULL, rec INTEGER NOT NULL, run INTEGER NOT NULL)");
  db_->Exec("CREATE TABLE matched (pid INTEGER NOT NULL)");
  db_->Exec("CREATE TABLE fresh (rec INTEGER NOT NULL)");
  // One transaction spans all the inserts that follow; without it SQLite would end a transaction
  // of its own for every row.
  db_->Exec("BEGIN");
  add_record_ = std::make_unique<Statement>(db_->Prepare("INSERT INTO now VALUES (?, ?)"));
  add_posting_ = std::make_unique<Statement>(db_->Prepare("INSERT INTO post VALUES (?, ?, ?)"));
}

// The prepared statements go before the connection they were prepared on.
InputMatch::~InputMatch() {
  add_record_.reset();
  add_posting_.reset();
}

// A record 0 after others empties only the table now; postings added so far stay. Records must
// come without gaps, because records_ is set to the last number plus one and Match lists 0 to
// records_ - 1 from it when there are no postings.
void InputMatch::AddRecord(std::size_t rec, const RecordDigest& digest) {
  if (rec == 0 && records_ > 0) {
    db_->Exec("DELETE FROM now");
    records_ = 0;
  }
  add_record_->Reset();
  add_record_->BindBlob(1, Bytes(digest));
  add_record_->BindInt(2, static_cast<long long>(rec));
  add_record_->Step();
  records_ = rec + 1;
}

void InputMatch::AddPosting(const PostedRecord& p, std::uint32_t run) {
  add_posting_->Reset();
  add_posting_->BindBlob(1, Bytes(p.digest));
  add_posting_->BindInt(2, p.rec);
  add_posting_->BindInt(3, run);
  add_posting_->Step();
}

// Copies digests out of the table now, so the records must be there already; n = 3 takes records
// 0, 1 and 2.
void InputMatch::AddPostingsOfFirst(std::size_t n, std::uint32_t run) {
  Statement st = db_->Prepare("INSERT INTO post SELECT d, rec, ? FROM now WHERE rec < ?");
  st.BindInt(1, run);
  st.BindInt(2, static_cast<long long>(n));
  st.Step();
}

InputMatch::Result InputMatch::Match(bool list_fresh) {
  Result out;
  {
    // Without postings every record is fresh, and the sort can be saved.
    Statement any = db_->Prepare("SELECT EXISTS (SELECT 1 FROM post)");
    any.Step();
    if (any.ColumnInt(0) == 0) {
      out.fresh = records_;
      if (list_fresh) {
        out.fresh_records.resize(records_);
        std::iota(out.fresh_records.begin(), out.fresh_records.end(), std::uint32_t{0});
      }
      return out;
    }
  }
  // The i-th record now of a digest (by record number) pairs with the i-th posting of
  // it (the latest run first, then by record number): side by side in one order.
  Statement pairs = db_->Prepare(
      "SELECT d, i, side, rec, run, pid FROM ("
      "SELECT d, row_number() OVER (PARTITION BY d ORDER BY rec) AS i, 0 AS side, rec, "
      "0 AS run, 0 AS pid FROM now "
      "UNION ALL "
      "SELECT d, row_number() OVER (PARTITION BY d ORDER BY run DESC, rec), 1, rec, run, rowid "
      "FROM post) ORDER BY d, i, side");
  Statement add_matched = db_->Prepare("INSERT INTO matched VALUES (?)");
  Statement add_fresh = db_->Prepare("INSERT INTO fresh VALUES (?)");
  struct Pending {
    bool held = false;
    std::string d;
    long long i = 0;
    long long rec = 0;
  } now;
  auto fresh = [&] {
    add_fresh.Reset();
    add_fresh.BindInt(1, now.rec);
    add_fresh.Step();
    ++out.fresh;
    now.held = false;
  };
  while (pairs.Step()) {
    std::string_view d = pairs.ColumnBlob(0);
    const long long i = pairs.ColumnInt(1);
    const bool posting = pairs.ColumnInt(2) == 1;
    // A record is held until the next row shows whether its partner exists: side 0 sorts before
    // side 1, so a posting of the same d and i comes directly after it. With records 2 and 5 of
    // one digest and a single posting, 2 is paired at i = 1, and 5, at i = 2, is fresh.
    if (now.held && (!posting || now.i != i || now.d != d)) fresh();
    if (!posting) {
      now.held = true;
      // Copied, because the column's bytes do not outlast the next Step.
      now.d.assign(d);
      now.i = i;
      now.rec = pairs.ColumnInt(3);
    } else if (now.held) {
      ++out.posted;
      ++out.by_run[static_cast<std::uint32_t>(pairs.ColumnInt(4))];
      add_matched.Reset();
      add_matched.BindInt(1, pairs.ColumnInt(5));
      add_matched.Step();
      now.held = false;
    }
  }
  // The last row may be a record still waiting for a posting.
  if (now.held) fresh();
  if (out.fresh == 0) return out;
  // A record not posted where the latest run that posted a record of its number posted
  // one that is not there now.
  Statement changed = db_->Prepare(
      "WITH latest AS (SELECT rec, max(run) AS run, rowid AS pid FROM post GROUP BY rec) "
      "SELECT l.run, f.rec FROM fresh f JOIN latest l ON l.rec = f.rec "
      "WHERE l.pid NOT IN (SELECT pid FROM matched) ORDER BY l.run, f.rec");
  while (changed.Step()) {
    Changed& c = out.changed[static_cast<std::uint32_t>(changed.ColumnInt(0))];
    // Rows come ordered by run and record, so the list keeps the lowest numbers while count goes
    // on.
    if (c.first.size() < kFirstChanged) {
      c.first.push_back(static_cast<std::uint32_t>(changed.ColumnInt(1)));
    }
    ++c.count;
  }
  if (list_fresh) {
    Statement all = db_->Prepare("SELECT rec FROM fresh ORDER BY rec");
    out.fresh_records.reserve(out.fresh);
    while (all.Step()) out.fresh_records.push_back(static_cast<std::uint32_t>(all.ColumnInt(0)));
  }
  return out;
}

}  // namespace fand::host

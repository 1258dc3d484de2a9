#include "host/storage/records.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "common/kamenicky.h"
#include "host/storage/postgres/pg_records.h"
#include "host/storage/postgres/pq.h"
#include "host/storage/threads.h"
#include "host/transfer/csv.h"

namespace fand::host {

void BlankImage(const FileSchema& file, char* image) {
  for (const FieldSchema& f : file.fields) {
    switch (f.kind) {
      case Kind::kText:
        std::memset(image + f.offset, ' ', static_cast<std::size_t>(f.length));
        break;
      case Kind::kReal:
        SetImageReal(f, image, Real());
        break;
      case Kind::kFlag:
        image[f.offset] = 0;
        break;
    }
  }
}

std::string_view StoredText(const FieldSchema& f, const char* image, std::string& scratch) {
  std::string_view t = ImageText(f, image);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  for (char ch : t) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      scratch = KamenickyToUtf8(t);
      return scratch;
    }
  }
  return t;  // the common case: no conversion needed
}

double StoredReal(const FieldSchema& f, const char* image) {
  double d;  // a 6-byte value already: no narrowing again
  std::memcpy(&d, image + f.offset, sizeof d);
  return d;
}

namespace {

std::string CodePoint(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

}  // namespace

std::optional<std::string> SetImageStoredText(const FieldSchema& f, char* image,
                                              std::string_view utf8) {
  bool ascii = true;
  for (char ch : utf8) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) {
    SetImageText(f, image, utf8);  // the common case: no conversion needed
    return std::nullopt;
  }
  char32_t c = 0;
  std::optional<std::string> kam = Utf8ToKamenicky(utf8, &c);
  if (!kam) {
    return c == U'\uFFFD' ? std::string("is not valid UTF-8")
                          : "character " + CodePoint(c) + " has no Kamenický byte";
  }
  SetImageText(f, image, *kam);  // a longer stored text is cut to the length
  return std::nullopt;
}

void DecodeRow(Statement& st, int first_col, const FileSchema& file, long long rowid,
               std::size_t record_no, char* image) {
  for (std::size_t i = 0; i < file.fields.size(); ++i) {
    const FieldSchema& f = file.fields[i];
    int col = static_cast<int>(i) + first_col;
    int type = st.ColumnType(col);
    auto bad = [&](const std::string& what) {
      return DatabaseError("table " + file.name + ", row " + std::to_string(rowid) + " (record " +
                           std::to_string(record_no) + "), column " + f.name + ": " + what);
    };
    if (type == SQLITE_BLOB) throw bad("holds a BLOB");
    switch (f.kind) {
      case Kind::kText: {
        if (type == SQLITE_NULL) {
          SetImageText(f, image, "");
          break;
        }
        if (auto problem = SetImageStoredText(f, image, st.ColumnText(col))) throw bad(*problem);
        break;
      }
      case Kind::kReal: {
        if (type == SQLITE_NULL) {
          SetImageReal(f, image, Real());
        } else if (type == SQLITE_TEXT) {
          throw bad("holds the text \"" + ForMessage(st.ColumnText(col)) + "\", not a number");
        } else {
          try {
            SetImageReal(f, image, Real(st.ColumnDouble(col)));
          } catch (const RangeError&) {
            throw bad("value " + std::string(st.ColumnText(col)) + " is beyond the Real range");
          }
        }
        break;
      }
      case Kind::kFlag: {
        if (type == SQLITE_NULL) {
          SetImageFlag(f, image, false);
        } else if (type == SQLITE_INTEGER && (st.ColumnInt(col) == 0 || st.ColumnInt(col) == 1)) {
          SetImageFlag(f, image, st.ColumnInt(col) == 1);
        } else {
          throw bad("holds " + ForMessage(st.ColumnText(col)) + "; a flag is 0 or 1");
        }
        break;
      }
    }
  }
}

namespace {

std::string SelectSql(const FileSchema& file, std::string_view tail) {
  std::string sql = "SELECT rowid";
  for (const FieldSchema& f : file.fields) sql += ", " + QuoteIdentifier(f.name);
  sql += " FROM " + QuoteIdentifier(file.name) + " ";
  sql += tail;
  return sql;
}

// The query that delivers a file's records in order from record n on, its parameter
// StreamStart: by rowid while the rowids have no gaps, else by offset.
std::string StreamSql(const FileSchema& file, bool dense) {
  return SelectSql(file,
                   dense ? "WHERE rowid >= ? ORDER BY rowid" : "ORDER BY rowid LIMIT -1 OFFSET ?");
}
long long StreamStart(bool dense, long long first_rowid, std::size_t n) {
  return dense ? first_rowid + static_cast<long long>(n) : static_cast<long long>(n);
}

}  // namespace

namespace {

// Unsigned byte order of the `n` bytes at `a` and `b` (negative, 0, positive), eight
// bytes at a time as big-endian words: as memcmp, without a call for short keys.
int CompareKeyBytes(const char* a, const char* b, std::size_t n) {
  auto word = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
  };
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      auto x = static_cast<unsigned char>(a[i]);
      auto y = static_cast<unsigned char>(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
    return 0;
  }
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t x = word(a + i), y = word(b + i);
    if (x != y) return x < y ? -1 : 1;
  }
  // The last eight bytes, overlapping words compared equal already.
  std::uint64_t x = word(a + n - 8), y = word(b + n - 8);
  return x == y ? 0 : x < y ? -1 : 1;
}

}  // namespace

RecordTable::RecordTable(const FileSchema& file) : file_(file), orders_(file.keys.size()) {
  for (std::size_t k = 0; k < orders_.size(); ++k) {
    Order& order = orders_[k];
    order.prefix.push_back(0);
    for (int part : file_.keys[k].parts) {
      order.width += static_cast<std::size_t>(file_.fields[part].length);
      order.prefix.push_back(order.width);
    }
    for (std::size_t width : order.prefix) order.memo.emplace_back(width);
  }
}

void RecordTable::CopyKey(int key, const char* image, char* out) const {
  for (int part : file_.keys[key].parts) {
    const FieldSchema& f = file_.fields[part];
    auto n = static_cast<std::size_t>(f.length);
    std::memcpy(out, image + f.offset, n);
    out += n;
  }
}

void RecordTable::Load(Connection& db) {
  std::vector<char> image(file_.record_size);
  if (db.on_server()) {
    pg::RecordReader reader(db.server(), file_, {});
    while (reader.Next(image.data())) {
      data_.insert(data_.end(), image.begin(), image.end());
      ++count_;
    }
  } else {
    Statement st = db.Prepare(SelectSql(file_, "ORDER BY rowid"));
    while (st.Step()) {
      DecodeRow(st, 1, file_, st.ColumnInt(0), count_, image.data());
      data_.insert(data_.end(), image.begin(), image.end());
      ++count_;
    }
  }
  std::vector<char> keys;  // the key bytes of every record, by record number
  for (std::size_t k = 0; k < orders_.size(); ++k) {
    Order& order = orders_[k];
    const int key = static_cast<int>(k);
    const std::size_t w = order.width;
    keys.resize(count_ * w);
    for (std::size_t n = 0; n < count_; ++n) CopyKey(key, record(n), keys.data() + n * w);
    order.records.resize(count_);
    for (std::size_t n = 0; n < count_; ++n) order.records[n] = static_cast<std::uint32_t>(n);
    if (w > 0) {
      std::stable_sort(order.records.begin(), order.records.end(),
                       [&](std::uint32_t a, std::uint32_t b) {
                         return CompareKeyBytes(keys.data() + a * w, keys.data() + b * w, w) < 0;
                       });
    }
    order.bytes.resize(count_ * w);
    for (std::size_t i = 0; i < count_; ++i) {
      if (w > 0) std::memcpy(order.bytes.data() + i * w, keys.data() + order.records[i] * w, w);
    }
  }
}

void RecordTable::Append(const char* image) {
  for (Order& order : orders_) {  // answers may move to the new record
    for (SearchMemo& memo : order.memo) memo.Clear();
  }
  data_.insert(data_.end(), image, image + file_.record_size);
  auto n = static_cast<std::uint32_t>(count_++);
  std::vector<char> key;
  for (std::size_t k = 0; k < orders_.size(); ++k) {
    Order& order = orders_[k];
    const std::size_t w = order.width;
    key.resize(w);
    if (w > 0) CopyKey(static_cast<int>(k), image, key.data());
    // The new record has the highest number: it goes after every equal key.
    std::size_t lo = 0, hi = order.records.size();
    while (lo < hi && w > 0) {
      std::size_t mid = lo + (hi - lo) / 2;
      if (CompareKeyBytes(key.data(), KeyBytes(order, mid), w) < 0) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    if (w == 0) lo = order.records.size();
    order.records.insert(order.records.begin() + static_cast<long>(lo), n);
    order.bytes.insert(order.bytes.begin() + static_cast<long>(lo * w), key.begin(), key.end());
  }
}

std::size_t RecordTable::Search(int key, std::string_view value, std::size_t value_parts,
                                bool& found) const {
  assert(key >= 0 && static_cast<std::size_t>(key) < orders_.size());
  const Order& order = orders_[key];
  assert(value_parts < order.prefix.size());
  const std::size_t n = order.prefix[value_parts];
  assert(n <= value.size());  // the value holds each part at its field's length
  const std::size_t size = order.records.size();
  if (size == 0) {
    found = false;
    return count_;
  }
  if (n == 0) {  // no bytes to compare: every record's parts equal the value
    found = true;
    return order.records[0];
  }
  SearchMemo& memo = order.memo[value_parts];
  Answer answer;
  if (memo.Find(value.data(), answer)) {
    found = answer.found;
    return answer.record;
  }
  if (memo.size() >= kMemoLimit) memo.Clear();
  // The first entry whose prefix is not below the value.
  std::size_t lo = 0, len = size;
  while (len > 0) {
    std::size_t half = len / 2;
    if (CompareKeyBytes(KeyBytes(order, lo + half), value.data(), n) < 0) {
      lo += half + 1;
      len -= half + 1;
    } else {
      len = half;
    }
  }
  found = lo < size && CompareKeyBytes(KeyBytes(order, lo), value.data(), n) == 0;
  const std::size_t record = lo < size ? order.records[lo] : count_;
  answer.found = found;
  answer.record = static_cast<std::uint32_t>(record);
  memo.Insert(value.data(), answer);
  return record;
}

namespace {

std::uint64_t Word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The `n` bytes at `p` (1 to 7) in one word: a different word for different bytes of
// the same length, read without a call and without reading past them.
std::uint64_t ShortWord(const char* p, std::size_t n) {
  auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
  if (n >= 4) {
    std::uint32_t lo, hi;  // overlapping where n < 8
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return std::uint64_t{hi} << 32 | lo;
  }
  return byte(n - 1) << 16 | byte(n / 2) << 8 | byte(0);
}

}  // namespace

std::uint64_t RecordTable::SearchMemo::Hash(const char* key) const {
  // As ByteMemoHash, with the last word over the key's end (every key of the memo has
  // the same width, so that equal keys hash alike).
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  if (width_ < 8) {
    h = (h ^ ShortWord(key, width_)) * 0xBF58476D1CE4E5B9ull;
  } else {
    for (std::size_t i = 0; i + 8 < width_; i += 8) {
      h = (h ^ Word(key + i)) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    h = (h ^ Word(key + width_ - 8)) * 0x94D049BB133111EBull;
  }
  h ^= h >> 29;
  h *= 0xD6E8FEB86659FD93ull;
  return h ^ (h >> 32);
}

bool RecordTable::SearchMemo::Holds(const std::uint64_t* slot, const char* key) const {
  // Word by word, the last word over the key's end.
  const char* kept = reinterpret_cast<const char*>(slot + 1);
  if (width_ < 8) return ShortWord(kept, width_) == ShortWord(key, width_);
  for (std::size_t i = 0; i + 8 < width_; i += 8) {
    if (Word(kept + i) != Word(key + i)) return false;
  }
  return Word(kept + width_ - 8) == Word(key + width_ - 8);
}

bool RecordTable::SearchMemo::Find(const char* key, Answer& answer) const {
  if (used_ == 0) return false;
  const std::uint64_t* slot = Slot(last_);
  if (!Live(slot) || !Holds(slot, key)) {
    const std::size_t mask = slots_ - 1;
    for (std::size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
      slot = Slot(i);
      if (!Live(slot)) return false;
      if (Holds(slot, key)) {
        last_ = i;
        break;
      }
    }
  }
  answer.record = static_cast<std::uint32_t>(slot[0]);
  answer.found = ((slot[0] >> 32) & 1) != 0;
  return true;
}

void RecordTable::SearchMemo::Place(const char* key, std::uint64_t head) {
  const std::size_t mask = slots_ - 1;
  std::size_t i = Hash(key) & mask;
  while (Live(Slot(i))) i = (i + 1) & mask;
  std::uint64_t* slot = Slot(i);
  slot[0] = head;
  slot[stride_ - 1] = 0;  // the bytes past the key
  std::memcpy(slot + 1, key, width_);
  last_ = i;
}

void RecordTable::SearchMemo::Insert(const char* key, Answer answer) {
  if (2 * (used_ + 1) > slots_) {
    // Twice the slots (at least 64), the kept entries placed again: at most half full.
    std::vector<std::uint64_t> old(std::max<std::size_t>(64, 2 * slots_) * stride_, 0);
    old.swap(words_);
    const std::size_t old_slots = slots_;
    slots_ = words_.size() / stride_;
    const std::uint64_t kept_generation = generation_;
    generation_ = 1;
    for (std::size_t i = 0; i < old_slots; ++i) {
      const std::uint64_t* slot = old.data() + i * stride_;
      if ((slot[0] >> 33) != kept_generation) continue;
      Place(reinterpret_cast<const char*>(slot + 1),
            (generation_ << 33) | (slot[0] & ((std::uint64_t{1} << 33) - 1)));
    }
  }
  Place(key, (generation_ << 33) | (std::uint64_t{answer.found} << 32) | answer.record);
  ++used_;
}

void RecordTable::SearchMemo::Clear() {
  if (used_ == 0) return;
  used_ = 0;
  if (++generation_ == (std::uint64_t{1} << 31)) {
    // Every generation has been used: the slots start over from empty.
    std::fill(words_.begin(), words_.end(), 0);
    generation_ = 1;
  }
}

// --- StoredFile ---

// Reads a file's records in order from record `from` on, on a thread of its own and a
// connection of its own, a window of kWindow records at a time, at most kWaiting
// windows ahead of the run. Only for a file the run has not appended to, whose records
// that connection sees as the run does. At the first record that does not come (gone,
// not decodable, SQLite failing) the stream ends before it, and the run's own read of
// that record meets the failure where a read without prefetching would; anything else
// the thread throws (out of memory, say) is thrown by the next Take or by End. What
// the thread uses is copied at the start: the stored file may change meanwhile. On a
// server its connection reads in the snapshot of the reader's transaction, on from the
// `_rec` of the record before `from`.
class StoredFile::Prefetch {
 public:
  static constexpr std::size_t kWindow = 256;
  static constexpr std::size_t kWaiting = 2;

  // Throws ThreadError when the thread cannot start.
  Prefetch(const StoredFile& f, std::size_t from)
      : file_(f.file_),
        path_(f.server_ ? f.reader_->conninfo() : f.db_.path()),
        rowids_(f.rowids_),
        end_(f.count_),
        next_(from) {
    if (f.server_) {
      assert(f.place_ && f.place_->record + 1 == from);
      after_ = f.place_->rec;
      snapshot_ = f.reader_->server().Query("SELECT pg_export_snapshot()").Text(0, 0);
    }
    thread_.Start([this] { Run(); });
  }

  // Moves the window that begins at record `n` into `into`, waiting for it. False when
  // the stream has ended before `n` or stands elsewhere: the caller reads itself.
  // Throws what the thread threw.
  bool Take(std::size_t n, Window& into) {
    std::unique_lock<std::mutex> lock(mu_);
    // Stopped while the run reads: the thread has failed.
    changed_.wait(lock, [this] { return !ready_.empty() || ended_ || stop_; });
    if (ready_.empty()) {
      lock.unlock();
      thread_.Join();
      return false;
    }
    if (ready_.front().first != n) return false;
    std::swap(into, ready_.front());  // `into`'s storage goes with the window, unused
    ready_.pop_front();
    lock.unlock();
    changed_.notify_all();
    return true;
  }

  // Stops the thread; throws what it threw.
  void End() {
    thread_.Stop();
    thread_.Join();
  }

 private:
  void Run() {
    struct Ended {  // on every way out, so that Take does not wait for more
      Prefetch& self;
      ~Ended() {
        std::lock_guard<std::mutex> lock(self.mu_);
        self.ended_ = true;
        self.changed_.notify_all();
      }
    } ended{*this};
    try {
      // The records in order from next_ on, one at a time: SQLite's statement, or the
      // server's rows in the reader's snapshot.
      std::optional<Connection> lite;
      std::optional<Statement> st;
      std::optional<pg::Connection> server;
      std::optional<pg::Transaction> snapshot;
      std::optional<pg::RecordReader> rows;
      if (snapshot_.empty()) {
        lite.emplace(path_, Connection::Mode::kExisting);
        st.emplace(lite->Prepare(StreamSql(file_, rowids_.dense)));
        st->BindInt(1, StreamStart(rowids_.dense, rowids_.first, next_));
      } else {
        server.emplace(path_);
        snapshot.emplace(*server,
                         pg::Transaction::Options{.read_only = true, .snapshot = snapshot_});
        rows.emplace(*server, file_, pg::RecordReader::Start{.record = next_, .after = after_});
      }
      // The next record into `image`; false at the end. Throws DatabaseError for a record
      // that does not decode.
      auto next = [&](char* image) {
        if (rows) return rows->Next(image);
        if (!st->Step()) return false;
        DecodeRow(*st, 1, file_, st->ColumnInt(0), next_, image);
        return true;
      };
      const std::size_t size = file_.record_size;
      bool more = true;
      while (more && next_ < end_) {
        {
          std::unique_lock<std::mutex> lock(mu_);
          changed_.wait(lock, [this] { return stop_ || ready_.size() < kWaiting; });
          if (stop_) break;
        }
        Window w;
        w.first = next_;
        w.images.resize(kWindow * size);
        while (w.count < kWindow && next_ < end_) {
          try {
            if (!next(w.images.data() + w.count * size)) {
              more = false;
              break;
            }
          } catch (const DatabaseError&) {
            more = false;
            break;
          }
          ++w.count;
          ++next_;
        }
        if (w.count == 0) break;
        std::lock_guard<std::mutex> lock(mu_);
        ready_.push_back(std::move(w));
        changed_.notify_all();
      }
    } catch (...) {
      // The stream ends here (also out of memory: nothing may leave a thread); the run's
      // own reads meet whatever failed.
    }
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    changed_.notify_all();
  }

  const FileSchema& file_;  // fixed for the session
  const std::string path_;  // on a server: the reader's connection string
  std::string snapshot_;    // on a server: the reader's snapshot
  long long after_ = 0;     // on a server: the `_rec` of the record before the first
  const Rowids rowids_;
  const std::size_t end_;  // the records stored when it began
  std::size_t next_;       // the thread's
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Window> ready_;
  bool stop_ = false;
  bool ended_ = false;
  // Last: stopped and joined before the members above go.
  ThreadGroup thread_{[this] { Stop(); }};
};

StoredFile::StoredFile(Connection& db, const FileSchema& file, AppendWriter* writer,
                       Connection* reader)
    : db_(db), file_(file), writer_(writer), reader_(reader), server_(db.on_server()) {}

Connection& StoredFile::ForReading() {
  if (reader_ && !appended_) return *reader_;
  Own();
  return db_;
}

StoredFile::~StoredFile() = default;

namespace {

// How many rowids lie from `first` to `last` (first <= last), in unsigned arithmetic:
// rowids may span the whole 64-bit range, so the difference overflows a signed one.
std::uint64_t RowidSpan(long long first, long long last) {
  return static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first) + 1;
}

// fand_suspect(kinds, v1, v2, ...): 1 when a value might not decode as the field of
// its kind ('T' text, 'R' Real, 'F' flag) holds it: a BLOB anywhere, a text with a
// byte outside ASCII (it needs the code-page conversion, which may fail), a number
// field holding a text or a magnitude near the end of the Real range, a flag other
// than 0 or 1. It may pick a good row (a Czech text), never a row that would fail.
void SuspectFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const auto* kinds = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  int suspect = 0;
  for (int i = 1; i < argc && !suspect; ++i) {
    sqlite3_value* v = argv[i];
    int type = sqlite3_value_type(v);
    if (type == SQLITE_NULL) continue;
    if (type == SQLITE_BLOB) {
      suspect = 1;
      break;
    }
    switch (kinds[i - 1]) {
      case 'T':
        if (type == SQLITE_TEXT) {
          const unsigned char* t = sqlite3_value_text(v);
          int n = sqlite3_value_bytes(v);
          for (int k = 0; k < n; ++k) suspect |= t[k] >> 7;
        }
        break;
      case 'R':
        suspect = type == SQLITE_TEXT ||
                  (type == SQLITE_FLOAT && !(std::abs(sqlite3_value_double(v)) <= 1e38));
        break;
      default:
        suspect =
            type != SQLITE_INTEGER || (sqlite3_value_int64(v) != 0 && sqlite3_value_int64(v) != 1);
        break;
    }
  }
  sqlite3_result_int(ctx, suspect);
}

}  // namespace

void StoredFile::Check() {
  // One pass in SQL picks the rows that might not decode (SuspectFunction); only those
  // are decoded, in rowid order, so that the first bad value found is the one a full
  // decoding pass would have found.
  Connection& db = ForReading();
  stream_next_.reset();
  if (server_) {
    // The server picks the rows that might not decode itself (pg_records.h).
    count_ = pg::CheckRecords(db.server(), file_);
    return;
  }
  long long last = 0;
  {
    Statement stats =
        // From the table itself: a damaged index of the table may count otherwise.
        db.Prepare("SELECT count(*), min(rowid), max(rowid) FROM " + QuoteIdentifier(file_.name) +
                   " NOT INDEXED");
    stats.Step();
    count_ = static_cast<std::size_t>(stats.ColumnInt(0));
    rowids_.first = count_ > 0 ? stats.ColumnInt(1) : 1;
    last = count_ > 0 ? stats.ColumnInt(2) : 0;
    stored_last_rowid_ = last;
    rowids_.dense = count_ == 0 || RowidSpan(rowids_.first, last) == count_;
  }
  stream_next_.reset();
  if (count_ == 0) return;
  // A function takes at most 127 arguments: a wider file is decoded whole.
  const bool all = file_.fields.size() + 1 > 127;
  const unsigned threads = std::min(kCheckThreads, ThreadSetting());
  if (all || !reader_ || count_ < kParallelCheckRows || threads < 2) {
    CheckRows(db, rowids_.first, last);
    return;
  }
  // A large file is checked in rowid ranges side by side, each on a connection of its
  // own: what the reader sees, they see (the run has not changed the file). The first
  // range with a bad row has the first bad row.
  std::vector<std::exception_ptr> failures(threads);
  std::uint64_t span = RowidSpan(rowids_.first, last);
  std::atomic<bool> opened{true};
  {
    ThreadGroup workers;  // each range is checked to its end
    for (unsigned i = 0; i < threads; ++i) {
      const auto first = static_cast<std::uint64_t>(rowids_.first);
      auto from = static_cast<long long>(first + span / threads * i);
      auto to =
          i + 1 == threads ? last : static_cast<long long>(first + span / threads * (i + 1) - 1);
      workers.Start([this, &db, &failures, &opened, i, from, to] {
        std::unique_ptr<Connection> own;
        try {
          own = std::make_unique<Connection>(db.path(), Connection::Mode::kExisting);
        } catch (const DatabaseError&) {
          opened = false;  // checked once more below, on the reader
          return;
        }
        try {
          CheckRows(*own, from, to);
        } catch (const DatabaseError&) {
          failures[i] = std::current_exception();
        }
      });
    }
    workers.Join();
  }
  for (const std::exception_ptr& e : failures) {
    if (e) std::rethrow_exception(e);
  }
  if (!opened) CheckRows(db, rowids_.first, last);
}

void StoredFile::CheckRows(Connection& db, long long from, long long to) const {
  const bool all = file_.fields.size() + 1 > 127;
  std::string kinds, args;
  for (const FieldSchema& f : file_.fields) {
    kinds += f.kind == Kind::kText ? 'T' : f.kind == Kind::kReal ? 'R' : 'F';
    args += ", " + QuoteIdentifier(f.name);
  }
  sqlite3_create_function(db.raw(), "fand_suspect", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                          SuspectFunction, nullptr, nullptr);
  Statement st = db.Prepare(SelectSql(file_, std::string("WHERE rowid BETWEEN ?1 AND ?2") +
                                                 (all ? "" : " AND fand_suspect(?3" + args + ")") +
                                                 " ORDER BY rowid"));
  st.BindInt(1, from);
  st.BindInt(2, to);
  if (!all) st.BindText(3, kinds);
  std::vector<char> image(file_.record_size);
  for (std::size_t seen = 0; st.Step(); ++seen) {
    long long rowid = st.ColumnInt(0);
    if (all || rowids_.dense) {
      DecodeRow(st, 1, file_, rowid, all ? seen : static_cast<std::size_t>(rowid - rowids_.first),
                image.data());
      continue;
    }
    try {
      DecodeRow(st, 1, file_, rowid, 0, image.data());
    } catch (const StorageError&) {
      throw;
    } catch (const DatabaseError&) {
      // The record number is the count of rows before it: asked only for the row that
      // fails (counting for every row a Czech text makes suspect took quadratic time).
      Statement before =
          db.Prepare("SELECT count(*) FROM " + QuoteIdentifier(file_.name) + " WHERE rowid < ?");
      before.BindInt(1, rowid);
      before.Step();
      DecodeRow(st, 1, file_, rowid, static_cast<std::size_t>(before.ColumnInt(0)), image.data());
      throw;  // not reached: the row fails again, with its record number
    }
  }
}

// Where Read finds record n, the first of these that has it:
//   held    the file is held in memory (it has been searched): the record there;
//   recent  the window read last or the one before it (a read beyond the window that the
//           reading ahead filled is followed by reads of the records before it);
//   ahead   reading on in order just past the window read last: the next window of the
//           reading ahead, when it has one for n;
//   stored  a new window from the database from n on, through the stream (which goes
//           on where it stands, or is positioned at n); reading on in order through the
//           second connection then starts the reading ahead after it, where the thread
//           setting leaves it a processor beside the run's thread and the program's.
// A new window becomes the one read last, and the one read last the one before it.
const char* StoredFile::Find(std::size_t n) {
  const std::size_t size = file_.record_size;
  if (table_) return table_->record(n);
  for (const Window& w : recent_) {
    if (w.Holds(n)) return w.images.data() + (n - w.first) * size;
  }
  const bool in_order = recent_[0].count > 0 && n == recent_[0].end();
  std::swap(recent_[0], recent_[1]);
  Window& w = recent_[0];
  w.count = 0;
  if (prefetch_) {
    if (in_order && prefetch_->Take(n, w)) return w.images.data();
    EndReadingAhead();
  }
  Connection& db = ReadStored(n, w);
  // A file read on in order through the second connection is read ahead from here.
  if (in_order && &db == reader_ && w.count == kWindowRecords && size > 0 &&
      count_ - w.end() >= 2 * Prefetch::kWindow && ThreadSetting() >= kReadAheadThreads) {
    prefetch_ = std::make_unique<Prefetch>(*this, w.end());
  }
  return w.images.data();
}

Connection& StoredFile::ReadStored(std::size_t n, Window& w) {
  if (pending_rows_ > 0) Flush();
  Connection& db = ForReading();
  const std::size_t size = file_.record_size;
  if (w.images.size() < kWindowRecords * size) w.images.resize(kWindowRecords * size);
  w.first = n;
  w.count = 0;
  if (server_) {
    // One query a window, counted on from the last record read where it lies before n:
    // the connection is free again for the other files between windows.
    std::optional<pg::Place> after;
    if (place_ && place_->record < n) after = pg::Place{place_->record, place_->rec};
    pg::Place last;
    w.count = pg::ReadWindow(db.server(), file_, n, after, std::min(kWindowRecords, count_ - n),
                             w.images.data(), last);
    if (w.count == 0) {
      throw DatabaseError("table " + file_.name + ": record " + std::to_string(n) + " is gone");
    }
    place_ = Place{last.record, last.rec};
    return db;
  }
  if (stream_next_ != n) {
    if (rowids_.stale) {
      // Appended rows got rowids after the last one; look whether they left gaps.
      Statement st = db.Prepare("SELECT min(rowid), max(rowid) FROM " +
                                QuoteIdentifier(file_.name) + " NOT INDEXED");
      st.Step();
      rowids_.first = st.ColumnType(0) == SQLITE_NULL ? 1 : st.ColumnInt(0);
      long long last = st.ColumnType(1) == SQLITE_NULL ? 0 : st.ColumnInt(1);
      rowids_.dense = count_ == 0 || RowidSpan(rowids_.first, last) == count_;
      rowids_.stale = false;
    }
    if (!stream_ || stream_dense_ != rowids_.dense) {
      stream_.reset();
      stream_ = std::make_unique<Statement>(db.Prepare(StreamSql(file_, rowids_.dense)));
      stream_dense_ = rowids_.dense;
    }
    stream_->Reset();
    stream_->BindInt(1, StreamStart(rowids_.dense, rowids_.first, n));
    stream_next_ = n;
  }
  for (std::size_t m = n; m < count_ && w.count < kWindowRecords; ++m) {
    // A record after n that is gone or does not decode is left to its own read, which
    // positions again and fails there; a failure of SQLite itself ends the run now.
    if (!stream_->Step()) {
      stream_next_.reset();
      if (m == n) {
        throw DatabaseError("table " + file_.name + ": record " + std::to_string(n) + " is gone");
      }
      break;
    }
    try {
      DecodeRow(*stream_, 1, file_, stream_->ColumnInt(0), m, w.images.data() + w.count * size);
    } catch (const StorageError&) {
      throw;
    } catch (const DatabaseError&) {
      stream_next_.reset();
      if (m == n) throw;
      break;
    }
    ++w.count;
    stream_next_ = m + 1;
  }
  return db;
}

void StoredFile::Read(std::size_t n, char* image) {
  assert(n < count_);
  const char* record = Find(n);
  // A file without fields has records of no bytes: nothing to copy (and no storage).
  if (file_.record_size > 0) std::memcpy(image, record, file_.record_size);
}

void StoredFile::EndReadingAhead() {
  std::unique_ptr<Prefetch> ending = std::move(prefetch_);
  if (ending) ending->End();
}

void StoredFile::Append(const char* image, const Trace& trace) {
  if (!appended_ && reader_) {
    // From now on the records are read where the appends are: the stream on the second
    // connection goes, and so does the reading ahead.
    stream_.reset();
    stream_next_.reset();
    EndReadingAhead();
  }
  appended_ = true;
  pending_.insert(pending_.end(), image, image + file_.record_size);
  if (file_.traced) pending_trace_.push_back(trace);
  ++pending_rows_;
  ++count_;
  if (table_) table_->Append(image);
  if (pending_rows_ == (server_ ? kServerBatchRows : kBatchRows)) Flush();
}

std::size_t StoredFile::Search(int key, std::string_view value, std::size_t value_parts,
                               bool& found) {
  assert(key >= 0 && static_cast<std::size_t>(key) < file_.keys.size());
  if (!table_) {
    Flush();
    auto table = std::make_unique<RecordTable>(file_);
    table->Load(ForReading());
    if (table->count() != count_) {
      // Positions and counts would disagree with the records searched.
      throw DatabaseError("table " + file_.name + " holds " + std::to_string(table->count()) +
                          " rows where " + std::to_string(count_) +
                          " were counted: the database is damaged (" + VerifyCommand(db_.path()) +
                          " checks it)");
    }
    table_ = std::move(table);
    stream_next_.reset();
  }
  return table_->Search(key, value, value_parts, found);
}

Statement& StoredFile::InsertStatement(std::size_t rows) {
  std::unique_ptr<Statement>& slot = rows == 1 ? insert_one_ : insert_batch_;
  if (!slot) {
    std::string sql = "INSERT INTO " + QuoteIdentifier(file_.name);
    if (file_.fields.empty() && !file_.traced) {
      sql += " DEFAULT VALUES";
    } else {
      std::string names, marks;
      auto column = [&](std::string_view name) {
        names += (names.empty() ? "" : ", ") + QuoteIdentifier(name);
        marks += marks.empty() ? "?" : ", ?";
      };
      for (const FieldSchema& field : file_.fields) column(field.name);
      if (file_.traced) {
        column(kRunColumn);
        column(kInputRecColumn);
      }
      sql += " (" + names + ") VALUES ";
      for (std::size_t r = 0; r < rows; ++r) sql += (r ? ", (" : "(") + marks + ")";
    }
    slot = std::make_unique<Statement>(db_.Prepare(sql));
  }
  return *slot;
}

void StoredFile::Insert(Statement& st, const char* images, const Trace* traces, std::size_t rows) {
  const std::vector<FieldSchema>& fields = file_.fields;
  st.Rewind();
  int at = 1;
  // Converted texts live here until the step; the images outlive it as well.
  // Sized before any binding: a string that moved would leave its binding behind.
  if (utf8_scratch_.size() < rows * fields.size()) utf8_scratch_.resize(rows * fields.size());
  std::size_t converted = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    const char* image = images + r * file_.record_size;
    for (const FieldSchema& field : fields) {
      switch (field.kind) {
        case Kind::kText: {
          std::string& scratch = utf8_scratch_[converted];
          std::string_view t = StoredText(field, image, scratch);
          if (t.data() == scratch.data() && !t.empty()) ++converted;  // keep it bound
          st.BindTextInPlace(at, t);
          break;
        }
        case Kind::kReal:
          st.BindDouble(at, StoredReal(field, image));
          break;
        case Kind::kFlag:
          st.BindInt(at, StoredFlag(field, image));
          break;
      }
      ++at;
    }
    if (file_.traced) {
      const Trace& t = traces[r];
      t.run ? st.BindInt(at, *t.run) : st.BindNull(at);
      t.input_rec ? st.BindInt(at + 1, *t.input_rec) : st.BindNull(at + 1);
      at += 2;
    }
  }
  st.Step();
  st.Rewind();
  // The rows of one INSERT take the rowids after the largest one, one after the other.
  const long long last = sqlite3_last_insert_rowid(db_.raw());
  const auto n = static_cast<long long>(rows);
  if (!appended_rowids_) {
    appended_rowids_.emplace(last - n + 1, last);
    rowids_told_ = last - n == stored_last_rowid_;
  } else {
    rowids_told_ = rowids_told_ && last - n == appended_rowids_->second;
    appended_rowids_->second = last;
  }
}

std::optional<std::pair<long long, long long>> StoredFile::AppendedRowids() const {
  if (!rowids_told_ || !appended_rowids_) return std::nullopt;
  return appended_rowids_;
}

void StoredFile::Write(const std::vector<char>& images, const std::vector<Trace>& traces,
                       std::size_t rows) {
  if (server_) {
    // The first batch locks the file against other writers for the rest of the run.
    if (!appender_) appender_ = std::make_unique<pg::Appender>(db_.server(), file_);
    const long long first = appender_->next_rec();
    appender_->Append(images.data(), rows, traces);
    if (appended_recs_ && rows > 0) {
      if (appended_recs_->rows == 0) appended_recs_->first_rec = first;
      appended_recs_->rows += static_cast<long long>(rows);
      appended_recs_->last_rec = appender_->next_rec() - 1;
    }
    return;
  }
  std::size_t done = 0;
  auto trace_at = [&](std::size_t row) { return traces.empty() ? nullptr : traces.data() + row; };
  if (file_.fields.empty() && !file_.traced) {
    for (; done < rows; ++done) Insert(InsertStatement(1), nullptr, nullptr, 1);
    return;
  }
  for (; done + kBatchRows <= rows; done += kBatchRows) {
    Insert(InsertStatement(kBatchRows), images.data() + done * file_.record_size, trace_at(done),
           kBatchRows);
  }
  for (; done < rows; ++done) {
    Insert(InsertStatement(1), images.data() + done * file_.record_size, trace_at(done), 1);
  }
}

void StoredFile::Flush() {
  EndReadingAhead();
  if (pending_rows_ == 0) return;
  // What the batch held counts as written even when writing failed: the error is the
  // run's end, and the same rows must not be written twice.
  std::vector<char> images;
  images.swap(pending_);
  std::vector<Trace> traces;
  traces.swap(pending_trace_);
  std::size_t rows = pending_rows_;
  pending_rows_ = 0;
  stream_next_.reset();
  rowids_.stale = true;
  if (!writer_) {
    Write(images, traces, rows);
    images.clear();
    pending_.swap(images);  // keep the storage for the next batch
    traces.clear();
    pending_trace_.swap(traces);
    db_.WroteBatch();
    return;
  }
  pending_.reserve(images.capacity());
  writer_->Submit([this, images = std::move(images), traces = std::move(traces), rows] {
    Write(images, traces, rows);
  });
}

}  // namespace fand::host

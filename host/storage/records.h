// The records of one host file, held in memory for a run.
//
// A record is kept as an image of fixed layout (FileSchema::record_size bytes): each
// field's value at its offset; a text as its Kamenický bytes padded with blanks to
// the field's length, a Real as the double that equals the 6-byte value (native byte
// order, unaligned), a flag as one byte 0 or 1. Records are numbered from 0 in rowid
// order, appended records after them.
//
// Each key keeps the record numbers sorted by the key's parts (Kamenický bytes,
// unsigned), ties by record number, with each record's key bytes beside its number,
// so that searches need no query and a search step is one memcmp in one array.
//
// StoredFile is a file as a run uses it, in memory that does not grow with the run:
// its records are read from the database in order as they are asked for (random
// access by rowid where a seek asks for it), and only a file that is searched by a
// key (a code list) is held in memory with its key orders, from its first search on.
// Appended records are written in batches inside the run's transaction, by the run's
// AppendWriter when it has one (append_writer.h): then every other use of the
// connection by a stored file waits for the writer first.
//
// On a PostgreSQL server (Connection::on_server) the same file reads its records in
// `_rec` order through pg_records.h: a window of records by one query, counted on from
// the last record read (never computed from `_rec`), so that the files of a run take
// turns on one connection; a long read in order on a connection of its own that shares
// the reader's snapshot; appends by binary COPY in batches of a few hundred rows.

#ifndef FAND_HOST_STORAGE_RECORDS_H_
#define FAND_HOST_STORAGE_RECORDS_H_

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/real.h"
#include "host/storage/append_writer.h"
#include "host/storage/schema.h"
#include "host/storage/sql.h"

namespace fand::host {

namespace pg {
class Appender;  // postgres/pg_records.h
}  // namespace pg

// Writes the blank record into `image` (record_size bytes): texts of blanks, Reals 0,
// flags false.
void BlankImage(const FileSchema& file, char* image);

// Accessors of one field's value inside an image (inline: they are on the path of
// every field a program reads or sets).
inline std::string_view ImageText(const FieldSchema& f, const char* image) {
  return {image + f.offset, static_cast<std::size_t>(f.length)};
}
// The Real at `at`, a Real's place in an image.
inline Real ImageRealAt(const char* at) {
  // Images hold 6-byte values only: the double is the Real as it is, without narrowing.
  static_assert(sizeof(Real) == sizeof(double) && std::is_trivially_copyable_v<Real>);
  Real r;
  std::memcpy(&r, at, sizeof r);
  return r;
}
inline Real ImageReal(const FieldSchema& f, const char* image) {
  return ImageRealAt(image + f.offset);
}
inline bool ImageFlag(const FieldSchema& f, const char* image) { return image[f.offset] != 0; }
// `kam` into the `n` bytes at `at` (a text's place in an image), cut to them, padded
// with blanks.
inline void SetTextAt(char* at, std::size_t n, std::string_view kam) {
  // Most fields are short: those are written without a call, byte by byte below a
  // word, else word by word (the last word over the end, bytes already written
  // written again).
  const std::size_t k = std::min(kam.size(), n);
  const char* from = kam.data();
  if (n < 8) {
    for (std::size_t i = 0; i < k; ++i) at[i] = from[i];
    for (std::size_t i = k; i < n; ++i) at[i] = ' ';
  } else if (n <= 32) {
    constexpr std::uint64_t kBlanks = 0x2020202020202020ull;
    for (std::size_t i = 0; i + 8 < n; i += 8) std::memcpy(at + i, &kBlanks, 8);
    std::memcpy(at + n - 8, &kBlanks, 8);
    if (k >= 8) {
      for (std::size_t i = 0; i + 8 < k; i += 8) std::memcpy(at + i, from + i, 8);
      std::memcpy(at + k - 8, from + k - 8, 8);
    } else if (k >= 4) {
      std::memcpy(at, from, 4);
      std::memcpy(at + k - 4, from + k - 4, 4);
    } else {
      for (std::size_t i = 0; i < k; ++i) at[i] = from[i];
    }
  } else {
    std::memcpy(at, from, k);
    std::memset(at + k, ' ', n - k);
  }
}
inline void SetImageText(const FieldSchema& f, char* image, std::string_view kam) {
  SetTextAt(image + f.offset, static_cast<std::size_t>(f.length), kam);
}
// `r` at `at`, a Real's place in an image.
inline void SetRealAt(char* at, Real r) {
  double d = r.value();
  std::memcpy(at, &d, sizeof d);
}
inline void SetImageReal(const FieldSchema& f, char* image, Real r) {
  SetRealAt(image + f.offset, r);
}
inline void SetImageFlag(const FieldSchema& f, char* image, bool b) { image[f.offset] = b ? 1 : 0; }

// The codec between stored values and record images, one for every way in and out
// (a file's opening and reads, appends, import, export):
//
// DecodeRow: stored row -> image. StoredText/StoredReal/StoredFlag: image -> the value
// to store. A value that goes in through an image and comes out again is the same.

// The text of a field as it is stored: UTF-8, trailing blanks removed. A view into
// `image` when the text is ASCII, else into `scratch` (valid until its next use).
std::string_view StoredText(const FieldSchema& f, const char* image, std::string& scratch);
// The reverse: a stored text (UTF-8) into the field's place in `image`, cut to its
// length. Returns what is wrong with a text that the format cannot hold (not UTF-8, a
// character without a Kamenický byte), with `image` unchanged; nullopt when it went in.
std::optional<std::string> SetImageStoredText(const FieldSchema& f, char* image,
                                              std::string_view utf8);
// The Real of a field as it is stored: the double that equals the 6-byte value.
double StoredReal(const FieldSchema& f, const char* image);
inline long long StoredFlag(const FieldSchema& f, const char* image) {
  return ImageFlag(f, image) ? 1 : 0;
}

// Decodes the row at `st` (its columns from `first_col` on are the file's fields in
// order) into `image`. Throws DatabaseError naming the table, row (`rowid`), record
// number and column of a value that the format cannot hold.
void DecodeRow(Statement& st, int first_col, const FileSchema& file, long long rowid,
               std::size_t record_no, char* image);

// `file` must outlive the table.
class RecordTable {
 public:
  explicit RecordTable(const FileSchema& file);

  // Loads every row in rowid order and sorts the keys. Throws DatabaseError naming
  // the record and field of a stored value that the format cannot hold.
  void Load(Connection& db);

  std::size_t count() const { return count_; }
  const char* record(std::size_t n) const {
    assert(n < count_);
    return data_.data() + n * file_.record_size;
  }

  // Adds a record image after the last one and places it in every key order.
  void Append(const char* image);

  // Key search: the first place in the order of key `key` whose record's first
  // parts (as many as `value` holds, each padded to its length) are not below
  // `value`. Returns the record number there, or count() past the last; `found`
  // tells whether that record's parts equal `value`.
  std::size_t Search(int key, std::string_view value, std::size_t value_parts, bool& found) const;

 private:
  // What a search answered.
  struct Answer {
    std::uint32_t record = 0;  // what Search returns (record numbers fit 32 bits)
    bool found = false;
  };
  // Searches answered since the last change of the records, each by the bytes it
  // compared (`width` of them: the value's first parts): a run searches the same few
  // values again and again. Open addressing with linear probing in a power-of-two
  // table at most half full; a slot holds the answer beside the key's bytes, so that a
  // search answered before reads one slot (mostly one cache line), and the slot found
  // last is looked at before anything is hashed. A slot is in use while it carries the
  // memo's generation: Clear moves the generation on and leaves the slots as they are.
  class SearchMemo {
   public:
    explicit SearchMemo(std::size_t width) : width_(width), stride_(1 + (width + 7) / 8) {}
    // The answer kept for `key` (width bytes) into `answer`; false: none is kept.
    bool Find(const char* key, Answer& answer) const;
    // Keeps `answer` for `key`, which Find does not know.
    void Insert(const char* key, Answer answer);
    void Clear();
    std::size_t size() const { return used_; }

   private:
    // A slot: stride_ words, the first generation << 33 | found << 32 | record, then the
    // key's bytes (the rest of the last word zero).
    const std::uint64_t* Slot(std::size_t i) const { return words_.data() + i * stride_; }
    std::uint64_t* Slot(std::size_t i) { return words_.data() + i * stride_; }
    bool Live(const std::uint64_t* slot) const { return (slot[0] >> 33) == generation_; }
    bool Holds(const std::uint64_t* slot, const char* key) const;
    std::uint64_t Hash(const char* key) const;
    void Place(const char* key, std::uint64_t head);

    std::size_t width_, stride_;
    std::vector<std::uint64_t> words_;  // slots_ slots one after the other
    std::size_t slots_ = 0;             // a power of two, or 0 before the first Insert
    std::size_t used_ = 0;
    std::uint64_t generation_ = 1;  // below 2^31
    mutable std::size_t last_ = 0;  // the slot found or placed last (may be stale)
  };
  // One key's order. The key bytes of a record are its parts' bytes one after the
  // other (each part at its field's length), so that comparing the first parts of
  // two records is one memcmp of a prefix. bytes holds them for the records in key
  // order, `width` bytes each: entry i belongs to record records[i]. Equal keys stand
  // in record number order.
  struct Order {
    std::vector<std::uint32_t> records;
    std::vector<char> bytes;
    std::size_t width = 0;
    std::vector<std::size_t> prefix;  // prefix[p]: bytes of the first p parts
    // memo[p]: the searches by the first p parts (prefix[p] bytes).
    mutable std::vector<SearchMemo> memo;
  };
  // Searches kept per memo before it starts over: memory stays bounded.
  static constexpr std::size_t kMemoLimit = 4096;
  const char* KeyBytes(const Order& order, std::size_t i) const {
    return order.bytes.data() + i * order.width;
  }
  // Writes the key bytes of `image` for key `key` (order.width bytes) at `out`.
  void CopyKey(int key, const char* image, char* out) const;

  const FileSchema& file_;
  std::vector<char> data_;  // count_ images one after the other
  std::size_t count_ = 0;
  std::vector<Order> orders_;  // per key
};

// `db`, `file`, `writer` and `reader` must outlive the stored file; without a writer,
// batches are written at once. `reader`, when given, is a second
// connection to the same database whose view of this file is that of `db` as long as the run has
// appended nothing to it (the run holds the write lock, so nobody else changes it): records are
// read through it until the first append, so that a file the run has not changed can be
// checked and read ahead on connections of their own.
class StoredFile {
 public:
  StoredFile(Connection& db, const FileSchema& file, AppendWriter* writer = nullptr,
             Connection* reader = nullptr);
  ~StoredFile();
  StoredFile(const StoredFile&) = delete;
  StoredFile& operator=(const StoredFile&) = delete;

  // Reads every stored record once, so that a value the format cannot hold is found
  // before the run changes anything, and counts them. Throws DatabaseError.
  void Check();

  std::size_t count() const { return count_; }

  // Copies record `n` (below count()) into `image`. Throws DatabaseError. Reading on
  // from the last record read takes the next records from the database with it (and,
  // through the second connection, has a thread read on ahead).
  void Read(std::size_t n, char* image);

  // Record `n` (below count()) where the file is held in memory (after its first
  // search), else nullptr. Valid until the next Append, which may move the records.
  const char* Held(std::size_t n) const { return table_ ? table_->record(n) : nullptr; }

  // What a traced file's host columns record of an appended record: the run that
  // appended it and the input record current then; absent values are stored as NULL.
  struct Trace {
    std::optional<long long> run;
    std::optional<long long> input_rec;
  };

  // Adds a record after the last one; `trace` goes into the host's trace columns when
  // the file has them. Throws DatabaseError (also for an earlier append of the same
  // batch, or with a writer for an earlier batch of any file).
  void Append(const char* image, const Trace& trace = {});

  // As RecordTable::Search; the first search loads the file into memory.
  std::size_t Search(int key, std::string_view value, std::size_t value_parts, bool& found);

  // Hands the appends not yet written to the writer (or writes them) and ends the
  // reading ahead. Throws DatabaseError, also what the reading ahead's thread threw.
  void Flush();

  // On a server: the `_rec`s the appends were given, as they are written (`into` must
  // outlive the stored file; read it once the appends are written: Drain).
  struct Appended {
    long long rows = 0;
    long long first_rec = 0;
    long long last_rec = 0;
  };
  void NoteAppendedIn(Appended* into) { appended_recs_ = into; }

  // The first and last rowid of the records appended and written so far, where their
  // INSERTs told them: each took the rowids right after the largest one before (as
  // SQLite gives them while the rowids are below the largest possible); nullopt
  // otherwise, or before the first was written. Once the writer has written them all.
  std::optional<std::pair<long long, long long>> AppendedRowids() const;

 private:
  // Rows in one INSERT of a full batch.
  static constexpr std::size_t kBatchRows = 32;
  // Rows in one COPY on a server: each batch costs a round trip, its rows little.
  static constexpr std::size_t kServerBatchRows = 256;
  // Decodes the rows from rowid `from` to `to` that might not decode, on `db`; throws
  // at the first bad one. Uses count_ and rowids_ as Check set them.
  void CheckRows(Connection& db, long long from, long long to) const;
  // Files of at least this many records are checked in ranges side by side, on up to
  // this many threads.
  static constexpr std::size_t kParallelCheckRows = 20000;
  static constexpr unsigned kCheckThreads = 4;
  void Insert(Statement& st, const char* images, const Trace* traces, std::size_t rows);
  Statement& InsertStatement(std::size_t rows);
  void Write(const std::vector<char>& images, const std::vector<Trace>& traces, std::size_t rows);
  // Waits until the writer has written every batch: the connection is this thread's.
  void Own() {
    if (writer_) writer_->Drain();
  }
  // The connection to read the stored records through, now.
  Connection& ForReading();

  // Records first to first + count - 1, one image after the other.
  struct Window {
    std::size_t first = 0;
    std::size_t count = 0;
    std::vector<char> images;
    bool Holds(std::size_t n) const { return n >= first && n - first < count; }
    std::size_t end() const { return first + count; }
  };
  // Where Read finds record n (records.cc tells the cases and their order).
  const char* Find(std::size_t n);
  // Fills `w` with record n and up to kWindowRecords - 1 records after it from the
  // database, through the stream. Returns the connection it read them through.
  Connection& ReadStored(std::size_t n, Window& w);
  // Stops the reading ahead, throwing what its thread threw.
  void EndReadingAhead();

  Connection& db_;
  const FileSchema& file_;
  AppendWriter* writer_;
  Connection* reader_;
  bool appended_ = false;               // by this run
  std::size_t count_ = 0;               // stored and appended records
  std::unique_ptr<RecordTable> table_;  // after the first search
  // Record n has rowid first + n while the rowids have no gaps (dense); `stale` after
  // appends, until the rowids are looked at again.
  struct Rowids {
    long long first = 1;
    bool dense = true;
    bool stale = false;
  } rowids_;
  // The query that delivers the stored records in order from where it was positioned
  // (by rowid when it was prepared `dense`, else by offset), and the record it delivers
  // next; none: it is to be positioned before it is stepped.
  std::unique_ptr<Statement> stream_;
  bool stream_dense_ = true;
  std::optional<std::size_t> stream_next_;
  // The window read last and the one before it: a read that misses both takes a window
  // from the database, so that the connection is asked once for its records, and reading
  // ahead and then reading the same records again does not move the stream back.
  static constexpr std::size_t kWindowRecords = 64;
  Window recent_[2];
  // Reading on in order through the second connection: a thread of its own reads the
  // windows that come next (records.cc), from the second window of the stream on; only
  // under a thread setting of at least kReadAheadThreads (threads.h): the program and
  // the run's thread keep two processors busy, and with only those to share the reading
  // ahead gains nothing.
  static constexpr unsigned kReadAheadThreads = 3;
  class Prefetch;
  std::unique_ptr<Prefetch> prefetch_;
  std::vector<char> pending_;         // appended images not yet written
  std::vector<Trace> pending_trace_;  // their traces, one per image (traced files only)
  std::size_t pending_rows_ = 0;
  // Used only by the batches' writing (on the writer's thread when there is one).
  std::unique_ptr<Statement> insert_one_, insert_batch_;
  std::unique_ptr<pg::Appender> appender_;  // on a server, made at the first batch
  Appended* appended_recs_ = nullptr;       // NoteAppendedIn's
  // On a server: the last record read and its `_rec`, from which later reads count on.
  struct Place {
    std::size_t record = 0;
    long long rec = 0;
  };
  std::optional<Place> place_;
  const bool server_;                      // db_ is on a server
  std::vector<std::string> utf8_scratch_;  // converted texts of one INSERT
  // The largest rowid when checked (0 for none), the rowids of the rows written since,
  // and whether each INSERT's rows followed right after the rows before.
  long long stored_last_rowid_ = 0;
  std::optional<std::pair<long long, long long>> appended_rowids_;
  bool rowids_told_ = false;
};

}  // namespace fand::host

#endif  // FAND_HOST_STORAGE_RECORDS_H_

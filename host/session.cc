/*
 * Runs one program's file operations against the database inside a single SQLite transaction,
 * which the constructor begins, Finish commits and the destructor rolls back if Finish has not
 * succeeded. Serve takes each request, checks the state of the link and hands it to Dispatch,
 * which decodes the arguments, calls the method for the operation and writes the reply. The
 * methods reach a file, field or key by a one-based handle and work on one record buffer and one
 * position per file. On the way they note in activity_ how each file is used, from which InputFile
 * later picks the record that a traced append names. A HostFailure spoils one request and the run
 * goes on; a StorageError goes through FailRun, which ends the link and keeps Finish from
 * committing.
 */
#include "host/session.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/kamenicky.h"
#include "host/csv.h"
#include "host/records.h"

namespace fand::host {

using wire::Op;

// The schema and the activity are held by reference into vectors of the Session, so those vectors
// must not grow, shrink or be replaced while a FileState exists.
struct Session::FileState {
  FileState(const FileSchema& s, FileActivity& a)
      : schema(s), buffer(1 + s.record_size, '\0'), activity(a) {}

  // Reading, seeking and searching work in both open modes; kWriting only adds the right to
  // append.
  enum class Mode { kClosed, kReading, kWriting };

  const FileSchema& schema;
  Mode mode = Mode::kClosed;
  // Stays in place when the program closes the file, so a second opening makes no second check.
  // Finish releases it before the commit.
  std::unique_ptr<StoredFile> records;  // checked at the first open of the run
  // Counts from 0, so after a read it is also the one-based number of the record just loaded:
  // loading record 0 leaves 1 here.
  std::size_t position = 0;              // the record that ReadRecord loads next
  // buffer[0] is the host's header byte, never stored; the record image follows.
  std::string buffer;
  // CopyNext uses it too. Reading ahead goes here and not into buffer, so the program's current
  // record stays untouched.
  std::string ahead;  // scratch: the record a ReadRecord after a search would load
  FileActivity& activity;  // in Session::activity_

  // The buffer is one byte longer than the record, so record_size bytes follow this address.
  char* image() { return buffer.data() + 1; }
};

// Returns the index of the file that was read most, or -1 if none qualifies. Only files whose end
// or count was asked for, and which were never sought or searched, are considered. On equal reads
// the later last_read wins: with A at 10 reads, last at 40, and B at 10 reads, last at 55, the
// result is B. A counted file with no reads can be returned, so callers must look at reads before
// using current.
int InputFile(std::span<const FileActivity> files) {
  int best = -1;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileActivity& f = files[i];
    if (!f.counted || f.positioned) continue;
    if (best < 0 || f.reads > files[best].reads ||
        (f.reads == files[best].reads && f.last_read > files[best].last_read)) {
      best = static_cast<int>(i);
    }
  }
  return best;
}

std::vector<FileActivity> Session::Activity() const { return activity_; }

namespace {

// Names from the program come in the Kamenicky encoding, while messages are UTF-8.
std::string Quoted(std::string_view kam) { return "\"" + KamenickyToUtf8(kam) + "\""; }

// A UTF-8 message cut to what a wire text holds, at a character boundary.
std::string_view CutUtf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte to be dropped; while it is a continuation byte, the cut would split a
  // character. With max 255 and a two-byte character at 254 and 255, n steps back to 254 and that
  // character is left out whole.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

Session::Session(const std::string& db_path, MessageSink sink)
    : db_(db_path, Connection::Mode::kExisting), sink_(std::move(sink)) {
  // Refused before anything starts: a run that cannot write would fail at its end.
  db_.RequireWritable();
  // Must come before BEGIN, because SQLite does not switch to WAL mode inside a transaction.
  db_.UseWriteAheadLog();
  // Immediate: the run holds the write lock from the start, so that its appends
  // cannot fail at the end because someone else wrote meanwhile.
  db_.Exec("BEGIN IMMEDIATE");
  // Read under the write lock, so no other connection can change the schema between this reading
  // and the end of the run.
  schema_ = ReadSchema(db_);
  // Brought to its full size before the loop, since each FileState keeps a reference to its
  // element and a later resize could leave those references dangling.
  activity_.resize(schema_.size());
  for (std::size_t i = 0; i < schema_.size(); ++i) {
    activity_[i].name = schema_[i].name;
    files_.push_back(std::make_unique<FileState>(schema_[i], activity_[i]));
    const FileSchema& s = schema_[i];
    for (std::size_t k = 0; k < s.fields.size(); ++k) {
      // A field handle is the place in this list plus 1, counted across all files: if the first
      // file has 3 fields, the first field of the second file has handle 4. Keys are numbered the
      // same way in a list of their own.
      fields_.push_back({static_cast<std::uint32_t>(i), static_cast<int>(k)});
    }
    for (std::size_t k = 0; k < s.keys.size(); ++k) {
      keys_.push_back({static_cast<std::uint32_t>(i), static_cast<int>(k)});
    }
  }
}

Session::~Session() {
  // After a successful COMMIT there is no transaction left to roll back. The exception is
  // swallowed because one leaving a destructor would end the process.
  if (!finished_) {
    try {
      db_.Exec("ROLLBACK");
    } catch (const DatabaseError&) {
      // Closing the connection rolls back as well.
    }
  }
}

void Session::FlushAppends() {
  for (auto& f : files_) {
    // Files that were never opened have no StoredFile and nothing to write.
    if (f->records) f->records->Flush();
  }
}

void Session::Finish() {
  // A second call after a successful one does nothing. Otherwise the order matters: write out the
  // appends, make sure the transaction still exists, release the statements, then commit.
  if (finished_) return;
  if (failed()) throw DatabaseError(failure_);
  try {
    FlushAppends();
  } catch (const StorageError& e) {
    FailRun(e.what());
    throw;
  }
  // Autocommit is on only outside an explicit transaction. SQLite can roll a transaction back by
  // itself after some errors, and then there is nothing left for COMMIT to keep.
  if (sqlite3_get_autocommit(db_.raw()) != 0) {
    FailRun("SQLite has rolled the run's transaction back");
    throw DatabaseError(failure_);
  }
  // Prepared statements must not hold the transaction open.
  for (auto& f : files_) f->records.reset();
  // A reader of a database that is not in WAL mode holds the commit up: the run's
  // output is worth waiting for, however long.
  db_.WaitForever([this] {
    Show("waiting for another connection to " + db_.path() +
         " to end its reading or writing, to commit the run");
  });
  db_.Exec("COMMIT");
  // Set only once COMMIT has returned; if it throws, the destructor still rolls back.
  finished_ = true;
}

void Session::FailRun(const std::string& what) {
  // Only the first failure is kept and shown, since later ones may merely follow from it. The
  // rollback itself is left to the destructor.
  if (failure_.empty()) {
    failure_ = what;
    Show("the run's transaction failed: " + what + "; the run is stopped, nothing of it is kept");
  }
  link_ = Link::kEnded;
}

// --- Handles ---

Session::FileState& Session::File(std::uint32_t handle) {
  // Handle 0 is refused along with those past the end, so handle - 1 below cannot wrap around.
  if (handle < 1 || handle > files_.size()) {
    throw HostFailure(wire::kErrBadHandle, "no file has handle " + std::to_string(handle));
  }
  return *files_[handle - 1];
}

Session::FileState& Session::OpenedFile(std::uint32_t handle) {
  FileState& f = File(handle);
  // The mode decides, not records, which remains set after the file has been closed.
  if (f.mode == FileState::Mode::kClosed) {
    throw HostFailure(wire::kErrFileNotOpen, "file " + f.schema.name + " is not open");
  }
  return f;
}

const FieldSchema& Session::Field(FileState& f, std::uint32_t handle) {
  if (handle < 1 || handle > fields_.size()) {
    throw HostFailure(wire::kErrBadHandle, "no field has handle " + std::to_string(handle));
  }
  const Ref& ref = fields_[handle - 1];
  const FileSchema& owner = schema_[ref.file];
  // Compared by address: f.schema refers to an element of schema_, so the same address means the
  // same file. Without this test a field of another file would be applied to the wrong record
  // layout.
  if (&owner != &f.schema) {
    throw HostFailure(wire::kErrBadHandle, "field " + owner.fields[ref.index].name + " of file " +
                                               owner.name + " used with file " + f.schema.name);
  }
  return owner.fields[ref.index];
}

const FieldSchema& Session::FieldOfKind(FileState& f, std::uint32_t handle, Kind kind) {
  const FieldSchema& field = Field(f, handle);
  if (field.kind != kind) {
    // Indexed by the value of Kind, so the order must follow that enumeration.
    static constexpr const char* kNames[] = {"text", "Real", "flag"};
    throw HostFailure(wire::kErrWrongKind,
                      "field " + f.schema.name + "." + field.name + " is a " +
                          kNames[static_cast<int>(field.kind)] + ", not a " +
                          kNames[static_cast<int>(kind)]);
  }
  return field;
}

std::uint32_t Session::FileByName(std::string_view name) {
  std::string utf8 = KamenickyToUtf8(name);
  for (std::size_t i = 0; i < schema_.size(); ++i) {
    if (schema_[i].name != utf8) continue;
    // A file whose schema has a problem is refused at the lookup, so the program gets no handle to
    // it from here.
    if (!schema_[i].problem.empty()) throw HostFailure(wire::kErrDatabase, schema_[i].problem);
    return static_cast<std::uint32_t>(i + 1);
  }
  throw HostFailure(wire::kErrUnknownFile, "unknown file " + Quoted(name));
}

std::uint32_t Session::FieldByName(std::uint32_t file, std::string_view name) {
  FileState& f = File(file);
  // Field names are compared in folded form, whereas file and key names must match exactly.
  std::string folded = KamenickyFold(name);
  for (std::size_t h = 0; h < fields_.size(); ++h) {
    const Ref& ref = fields_[h];
    if (&schema_[ref.file] == &f.schema && f.schema.fields[ref.index].folded == folded) {
      return static_cast<std::uint32_t>(h + 1);
    }
  }
  throw HostFailure(wire::kErrUnknownField,
                    "unknown field " + Quoted(name) + " in file " + f.schema.name);
}

std::uint32_t Session::KeyByName(std::uint32_t file, std::string_view name) {
  FileState& f = File(file);
  for (std::size_t h = 0; h < keys_.size(); ++h) {
    const Ref& ref = keys_[h];
    // Compared in the program's own encoding, without conversion or folding.
    if (&schema_[ref.file] == &f.schema && f.schema.keys[ref.index].kam_name == name) {
      return static_cast<std::uint32_t>(h + 1);
    }
  }
  throw HostFailure(wire::kErrUnknownKey,
                    "unknown key " + Quoted(name) + " in file " + f.schema.name);
}

// --- Opening and closing ---

void Session::Open(FileState& f, bool writing) {
  // Happens at the first opening only. The object is stored in f.records after Check has passed,
  // so a file that failed its check is checked again at the next attempt.
  if (!f.records) {
    auto records = std::make_unique<StoredFile>(db_, f.schema);
    try {
      records->Check();
    } catch (const StorageError&) {
    throw;  // the run's end, not a refusal of this operation
  } catch (const DatabaseError& e) {
      // Becomes an answer to this one request: the program learns of it and the run can go on.
      throw HostFailure(wire::kErrDatabase, e.what());
    }
    f.records = std::move(records);
  }
  // Every opening, also of a file already open, starts at the first record with a blank buffer.
  // The activity is not reset, so reads add up over all openings of the run.
  f.mode = writing ? FileState::Mode::kWriting : FileState::Mode::kReading;
  f.position = 0;
  f.buffer[0] = 0;
  BlankImage(f.schema, f.image());
}

// The file is opened for reading whatever mode the program sends.
void Session::OpenFile(std::uint32_t file, std::uint8_t /*mode*/) { Open(File(file), false); }
void Session::OpenFileDefault(std::uint32_t file) { Open(File(file), false); }
void Session::OpenForWriting(std::uint32_t file) { Open(File(file), true); }

// Closing writes nothing out; appends are flushed by FlushAppends. Closing a file that is already
// closed is no error.
void Session::CloseFile(std::uint32_t file) { File(file).mode = FileState::Mode::kClosed; }

// --- Records ---

void Session::Load(FileState& f, std::size_t n) {
  // The record number counts from 0, and the callers make sure that it is below count(). The
  // header byte before the image is left as it was.
  try {
    f.records->Read(n, f.image());
  } catch (const StorageError&) {
    throw;  // the run's end, not a refusal of this operation
  } catch (const DatabaseError& e) {
    throw HostFailure(wire::kErrDatabase, e.what());
  }
}

void Session::ReadRecord(std::uint32_t file) {
  FileState& f = OpenedFile(file);
  // A read at the end yields a blank record, leaves the position alone and does not count as a
  // read, so activity.current still names the last real record.
  if (f.position < f.records->count()) {
    Load(f, f.position);
    f.activity.current = f.position;
    ++f.activity.reads;
    // The counter is shared by all files, which makes last_read comparable between them when
    // InputFile breaks a tie.
    f.activity.last_read = ++reads_;
    ++f.position;
  } else {
    BlankImage(f.schema, f.image());
  }
}

bool Session::AtEnd(std::uint32_t file) {
  FileState& f = OpenedFile(file);
  // Asking for the end, like asking for the count, marks the file as one the program works
  // through, which InputFile requires.
  f.activity.counted = true;
  return f.position >= f.records->count();
}

std::int32_t Session::RecordCount(std::uint32_t file) {
  FileState& f = OpenedFile(file);
  f.activity.counted = true;
  return static_cast<std::int32_t>(f.records->count());
}

std::int32_t Session::CurrentRecNo(std::uint32_t file) {
  return static_cast<std::int32_t>(OpenedFile(file).position);
}

void Session::SeekRecord(std::uint32_t file, std::int32_t n) {
  FileState& f = OpenedFile(file);
  // Set even if n turns out to be out of range, and not cleared again here: one seek takes the
  // file out of InputFile's choice for the rest of the run.
  f.activity.positioned = true;
  // n counts from 0. With 10 records, n = 4 loads the fifth and leaves the position at 5; n = 10
  // or n = -1 blanks the buffer and leaves the position where it was.
  if (n >= 0 && static_cast<std::size_t>(n) < f.records->count()) {
    Load(f, static_cast<std::size_t>(n));
    f.position = static_cast<std::size_t>(n) + 1;
  } else {
    BlankImage(f.schema, f.image());
  }
}

// --- The record buffer ---

std::string Session::GetString(std::uint32_t file, std::uint32_t field) {
  // A copy, so the result does not change with later operations on the record buffer.
  return std::string(GetText(file, field));
}

std::string_view Session::GetText(std::uint32_t file, std::uint32_t field) {
  FileState& f = OpenedFile(file);
  return ImageText(FieldOfKind(f, field, Kind::kText), f.image());
}

Real Session::GetReal(std::uint32_t file, std::uint32_t field) {
  FileState& f = OpenedFile(file);
  return ImageReal(FieldOfKind(f, field, Kind::kReal), f.image());
}

bool Session::GetBoolean(std::uint32_t file, std::uint32_t field) {
  FileState& f = OpenedFile(file);
  return ImageFlag(FieldOfKind(f, field, Kind::kFlag), f.image());
}

// Changes the buffer only; nothing reaches the database until AppendRecord.
void Session::SetString(std::uint32_t file, std::uint32_t field, std::string_view text) {
  FileState& f = OpenedFile(file);
  SetImageText(FieldOfKind(f, field, Kind::kText), f.image(), text);
}

void Session::SetReal(std::uint32_t file, std::uint32_t field, Real value) {
  FileState& f = OpenedFile(file);
  SetImageReal(FieldOfKind(f, field, Kind::kReal), f.image(), value);
}

void Session::SetBufferFirstByte(std::uint32_t file, std::uint8_t value) {
  // Opening the file sets this byte back to 0, while loading a record leaves it alone.
  OpenedFile(file).buffer[0] = static_cast<char>(value);
}

void Session::AppendRecord(std::uint32_t file) {
  FileState& f = OpenedFile(file);
  if (f.mode != FileState::Mode::kWriting) {
    throw HostFailure(wire::kErrNotWritable,
                      "file " + f.schema.name + " is open for reading; records are appended "
                      "only to a file opened for writing");
  }
  try {
    StoredFile::Trace trace;
    // Files that are not traced, and runs without a number, append with an empty Trace.
    if (f.schema.traced && run_number_) {
      trace.run = *run_number_;
      // The input record current now: the record last read from the input file.
      int input = InputFile(activity_);
      // The chosen file may have been counted but never read, and then it has no current record to
      // name.
      if (input >= 0 && activity_[input].reads > 0) {
        trace.input_rec = static_cast<long long>(activity_[input].current);
      }
    }
    f.records->Append(f.image(), trace);
  } catch (const StorageError&) {
    throw;  // the run's end, not a refusal of this operation
  } catch (const DatabaseError& e) {
    throw HostFailure(wire::kErrDatabase, "cannot append to " + f.schema.name + ": " + e.what());
  }
  // Reached only when Append has not thrown, so refused records are not counted.
  ++f.activity.appended;
}

// --- Keys ---

bool Session::KeySearch(std::uint32_t file, std::uint32_t key,
                        std::span<const std::string_view> parts) {
  FileState& f = OpenedFile(file);
  // Key handles run across all files, so a valid number may still belong to another file.
  if (key < 1 || key > keys_.size() || &schema_[keys_[key - 1].file] != &f.schema) {
    throw HostFailure(wire::kErrBadHandle, "no key of file " + f.schema.name + " has handle " +
                                               std::to_string(key));
  }
  int k = keys_[key - 1].index;
  const KeySchema& ks = f.schema.keys[k];
  // Fewer parts than the key has are allowed and search by its leading fields; only more are
  // refused.
  if (parts.size() > ks.parts.size()) {
    throw HostFailure(wire::kErrKeyPart, "key search on " + f.schema.name + " with " +
                                             std::to_string(parts.size()) + " parts; key " +
                                             Quoted(ks.kam_name) + " has " +
                                             std::to_string(ks.parts.size()));
  }
  // A member rather than a local, so its memory is reused from one search to the next.
  std::string& value = search_value_;
  value.clear();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const FieldSchema& field = f.schema.fields[ks.parts[i]];
    if (field.kind != Kind::kText) {
      throw HostFailure(wire::kErrKeyPart, "part " + std::to_string(i + 1) + " of key " +
                                               Quoted(ks.kam_name) + " of " + f.schema.name +
                                               " is not a text field");
    }
    // Each part is cut or padded with spaces to the length of its field, so that the parts line up
    // when joined. With fields of 5 and 2, the parts "AB" and "X" give "AB   X ", and "ABCDEFG" in
    // the first field becomes "ABCDE".
    auto n = static_cast<std::size_t>(field.length);
    std::string_view p = parts[i].substr(0, n);
    value.append(p);
    value.append(n - p.size(), ' ');
  }
  bool found = false;
  // Set before the search, so a search that finds nothing or fails also rules the file out as the
  // input file.
  f.activity.positioned = true;
  try {
    // Only the position moves. The buffer keeps its former record until the next ReadRecord loads
    // the one at this position.
    f.position = f.records->Search(k, value, parts.size(), found);
  } catch (const StorageError&) {
    throw;  // the run's end, not a refusal of this operation
  } catch (const DatabaseError& e) {
    throw HostFailure(wire::kErrDatabase, e.what());
  }
  return found;
}

// --- Showing ---

void Session::Show(std::string_view message) {
  // Everything the host shows is one short line (a program's text or a name may hold
  // line ends or terminal controls), so that a reader of standard error can tell the
  // messages apart and nothing reaches the terminal as a control.
  sink_(ForMessage(message, 400));
}

void Session::HostError(std::uint16_t code) { Show("host error " + std::to_string(code)); }

// The program's text is shown but has no effect on the run or the link.
void Session::HostMessage(std::string_view text) { Show(KamenickyToUtf8(text)); }

// --- The channel protocol ---

void Session::CopyNext(FileState& f, std::size_t wanted, wire::Writer& out) {
  std::size_t count = f.records->count();
  // The inner min keeps the unsigned subtraction from wrapping if the position lies past the end.
  // With 10 records, position 8 and 5 wanted, n is 2.
  std::size_t n = std::min(wanted, count - std::min(count, f.position));
  // However wide the records, what comes ahead stays a small part of any reply.
  constexpr std::size_t kAheadBytes = 64 * 1024;
  // Each record is reckoned at 16 bytes over its size: records of 4080 bytes allow 65536 / 4096 =
  // 16 of them, and one of more than 65520 bytes allows none.
  n = std::min(n, kAheadBytes / (f.schema.record_size + 16));
  // Fits in a byte because wanted comes from a one-byte argument and n is never larger.
  out.U8(static_cast<std::uint8_t>(n));
  f.ahead.resize(f.schema.record_size);
  for (std::size_t i = 0; i < n; ++i) {
    // Neither the position nor the activity changes here; a record sent ahead does not count as
    // read.
    std::size_t rec = f.position + i;
    try {
      f.records->Read(rec, f.ahead.data());
    } catch (const StorageError&) {
    throw;  // the run's end, not a refusal of this operation
  } catch (const DatabaseError& e) {
      throw HostFailure(wire::kErrDatabase, e.what());
    }
    // The same end flag, number and count that CopyOut would give right after ReadRecord had
    // loaded this record.
    out.Flag(rec + 1 >= count)
        .I32(static_cast<std::int32_t>(rec + 1))
        .I32(static_cast<std::int32_t>(count))
        .U32(static_cast<std::uint32_t>(f.schema.record_size))
        .Bytes(f.ahead.data(), f.schema.record_size);
  }
}

void Session::CopyAhead(FileState& f, wire::Writer& out) {
  std::size_t count = f.records->count();
  // The place the search left comes first; after it follows the state that the next ReadRecord
  // would produce, worked out without moving the position or touching the buffer.
  out.I32(static_cast<std::int32_t>(f.position)).I32(static_cast<std::int32_t>(count));
  f.ahead.resize(f.schema.record_size);
  std::size_t next = f.position;
  if (f.position < count) {
    try {
      f.records->Read(f.position, f.ahead.data());
    } catch (const StorageError&) {
    throw;  // the run's end, not a refusal of this operation
  } catch (const DatabaseError& e) {
      throw HostFailure(wire::kErrDatabase, e.what());
    }
    ++next;
  } else {
    // What ReadRecord gives at the end: a blank record, with the position unchanged.
    BlankImage(f.schema, f.ahead.data());
  }
  out.Flag(next >= count)
      .I32(static_cast<std::int32_t>(next))
      .I32(static_cast<std::int32_t>(count))
      .U32(static_cast<std::uint32_t>(f.schema.record_size))
      .Bytes(f.ahead.data(), f.schema.record_size);
}

void Session::CopyOut(FileState& f, wire::Writer& out) {
  std::size_t count = f.records->count();
  // The end is worked out here and not through AtEnd, which would mark the file as counted
  // although the program never asked.
  out.Flag(f.position >= count)
      .I32(static_cast<std::int32_t>(f.position))
      .I32(static_cast<std::int32_t>(count))
      .U32(static_cast<std::uint32_t>(f.schema.record_size))
      .Bytes(f.image(), f.schema.record_size);
}

namespace {

// A request is decoded whole before anything is done: a request with bytes left over
// is refused without effect, like one that ends early.
void Whole(const wire::Reader& in) {
  if (!in.AtEnd()) throw wire::DecodeError("bytes after the last argument");
}

}  // namespace

void Session::Dispatch(std::uint8_t op, wire::Reader& in, wire::Writer& out) {
  // op may be any byte. Values without a case, and the two that Serve handles itself, end at the
  // throw below the switch.
  switch (static_cast<Op>(op)) {
    case Op::kFileByName: {
      std::string_view name = in.Text();
      Whole(in);
      out.U32(FileByName(name));
      return;
    }
    case Op::kFieldByName: {
      std::uint32_t file = in.U32();
      std::string_view name = in.Text();
      Whole(in);
      std::uint32_t h = FieldByName(file, name);
      const FieldSchema& f = Field(File(file), h);
      out.U32(h)
          .U8(static_cast<std::uint8_t>(f.kind))
          .U32(static_cast<std::uint32_t>(f.offset))
          .U8(static_cast<std::uint8_t>(f.length));
      return;
    }
    case Op::kKeyByName: {
      std::uint32_t file = in.U32();
      std::string_view name = in.Text();
      Whole(in);
      out.U32(KeyByName(file, name));
      return;
    }
    case Op::kOpenFile: {
      std::uint32_t file = in.U32();
      std::uint8_t mode = in.U8();
      Whole(in);
      OpenFile(file, mode);
      return;
    }
    case Op::kOpenFileDefault:
    case Op::kOpenForWriting:
    case Op::kCloseFile:
    case Op::kAppendRecord:
    case Op::kAtEnd:
    case Op::kRecordCount:
    case Op::kHandleRecordCount:
    case Op::kCurrentRecNo: {
      std::uint32_t file = in.U32();
      Whole(in);
      switch (static_cast<Op>(op)) {
        case Op::kOpenFileDefault: OpenFileDefault(file); return;
        case Op::kOpenForWriting: OpenForWriting(file); return;
        case Op::kCloseFile: CloseFile(file); return;
        case Op::kAppendRecord: AppendRecord(file); return;
        case Op::kAtEnd: out.Flag(AtEnd(file)); return;
        case Op::kCurrentRecNo: out.I32(CurrentRecNo(file)); return;
        // Serves both kRecordCount and kHandleRecordCount.
        default: out.I32(RecordCount(file)); return;
      }
    }
    case Op::kReadRecord: {
      std::uint32_t file = in.U32();
      // The byte is optional: a request that ends after the file handle asks for nothing ahead,
      // and its reply then ends with the current record.
      std::uint8_t ahead = in.AtEnd() ? 0 : in.U8();
      Whole(in);
      ReadRecord(file);
      FileState& f = File(file);
      CopyOut(f, out);
      if (ahead > 0) CopyNext(f, ahead, out);
      return;
    }
    case Op::kSeekRecord: {
      std::uint32_t file = in.U32();
      std::int32_t n = in.I32();
      Whole(in);
      SeekRecord(file, n);
      CopyOut(File(file), out);
      return;
    }
    case Op::kGetString:
    case Op::kGetReal:
    case Op::kGetBoolean: {
      std::uint32_t file = in.U32();
      std::uint32_t field = in.U32();
      Whole(in);
      if (static_cast<Op>(op) == Op::kGetString) {
        out.Text(GetString(file, field));
      } else if (static_cast<Op>(op) == Op::kGetReal) {
        out.RealValue(GetReal(file, field));
      } else {
        out.Flag(GetBoolean(file, field));
      }
      return;
    }
    case Op::kSetString: {
      std::uint32_t file = in.U32();
      std::uint32_t field = in.U32();
      std::string_view text = in.Text();
      Whole(in);
      SetString(file, field, text);
      return;
    }
    case Op::kSetReal: {
      std::uint32_t file = in.U32();
      std::uint32_t field = in.U32();
      Real value = in.RealValue();
      Whole(in);
      SetReal(file, field, value);
      return;
    }
    case Op::kKeySearch: {
      std::uint32_t file = in.U32();
      std::uint32_t key = in.U32();
      std::size_t n = in.U8();
      // The number of parts is a single byte, so 255 places hold whatever count arrives.
      std::array<std::string_view, 255> parts;
      for (std::size_t i = 0; i < n; ++i) parts[i] = in.Text();
      Whole(in);
      bool found = KeySearch(file, key, std::span(parts).first(n));
      out.Flag(found);
      CopyAhead(File(file), out);
      return;
    }
    case Op::kHostError: {
      std::uint16_t code = in.U16();
      Whole(in);
      HostError(code);
      return;
    }
    case Op::kHostMessage: {
      std::string_view text = in.Text();
      Whole(in);
      HostMessage(text);
      return;
    }
    case Op::kSetBufferFirstByte: {
      std::uint32_t file = in.U32();
      std::uint8_t value = in.U8();
      Whole(in);
      SetBufferFirstByte(file, value);
      return;
    }
    case Op::kConnect:
    case Op::kDisconnect:
      break;  // handled by Serve
  }
  throw HostFailure(wire::kErrProtocol, "unknown operation " + std::to_string(op));
}

std::vector<std::uint8_t> Session::Serve(std::span<const std::uint8_t> request) {
  wire::Writer out;
  Serve(request, out);
  return out.Take();
}

void Session::Serve(std::span<const std::uint8_t> request, wire::Writer& out) {
  out.Clear();
  // Drops whatever has been written so far, such as an OK status with half a reply, so that the
  // program gets the error alone.
  auto fail = [&](std::uint16_t code, std::string_view message) {
    ShowFailure(code, message);
    out.Clear();
    out.U8(static_cast<std::uint8_t>(wire::Status::kHostError)).U16(code).Text(CutUtf8(message, 255));
  };
  if (request.empty()) return fail(wire::kErrProtocol, "empty request");
  std::uint8_t op = request[0];
  // Disconnect still goes through, so the program can leave in the ordinary way after the run has
  // failed.
  if (failed() && op != static_cast<std::uint8_t>(Op::kDisconnect)) {
    // Said once already: every later request gets the same answer, quietly.
    out.U8(static_cast<std::uint8_t>(wire::Status::kHostError))
        .U16(wire::kErrDatabase)
        .Text(CutUtf8(failure_, 255));
    return;
  }
  wire::Reader in(request.subspan(1));
  try {
    if (op == static_cast<std::uint8_t>(Op::kConnect)) {
      // Only one Connect can succeed, and a refused one ends the link as well. A malformed one
      // leaves the link waiting, so another may follow.
      if (link_ != Link::kWaiting) return fail(wire::kErrProtocol, "Connect on a connected channel");
      std::string_view magic = in.Raw(4);
      std::uint16_t protocol = in.U16();
      std::uint8_t version = in.U8();
      in.U32();  // the program's process id
      in.U32();  // bytes to keep: the host needs none of the program's memory
      Whole(in);
      std::string reason;
      // The first mismatch is the reason given: magic, then protocol, then interface version.
      if (magic != wire::kMagic) {
        reason = "the program does not speak the channel protocol";
      } else if (protocol != wire::kProtocolVersion) {
        reason = "the program speaks channel protocol " + std::to_string(protocol) +
                 ", the host " + std::to_string(wire::kProtocolVersion);
      } else if (version != wire::kInterfaceVersion) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "the program has interface version 0x%02X, the host serves 0x%02X",
                      version, wire::kInterfaceVersion);
        reason = buf;
      }
      if (!reason.empty()) {
        link_ = Link::kEnded;
        refused_ = true;
        Show("program refused: " + reason);
        out.U8(static_cast<std::uint8_t>(wire::Status::kRefused)).Text(CutUtf8(reason, 255));
        return;
      }
      link_ = Link::kConnected;
      out.U8(static_cast<std::uint8_t>(wire::Status::kOk)).U16(0).U32(0).U8(0).U32(0);
      return;
    }
    if (op == static_cast<std::uint8_t>(Op::kDisconnect)) {
      Whole(in);
      // Also after a refusal: the program's exit action disconnects on every way out.
      link_ = Link::kEnded;
      out.U8(static_cast<std::uint8_t>(wire::Status::kOk));
      return;
    }
    if (link_ != Link::kConnected) {
      RefuseUnconnected(op);
      out.Clear();
      out.U8(static_cast<std::uint8_t>(wire::Status::kHostError)).U16(wire::kErrProtocol).Text(CutUtf8(UnconnectedMessage(op), 255));
      return;
    }
    // Written before the work is done, so each handler below must clear the reply before writing
    // an error.
    out.U8(static_cast<std::uint8_t>(wire::Status::kOk));
    Dispatch(op, in, out);
  } catch (const HostFailure& e) {
    // The link stays connected, and the program may send further requests.
    fail(e.code(), e.what());
  } catch (const StorageError& e) {
    // FailRun comes first because it fills failure_, which the answer quotes. If an earlier
    // failure is recorded there, that one is sent.
    FailRun(e.what());
    out.Clear();
    out.U8(static_cast<std::uint8_t>(wire::Status::kHostError))
        .U16(wire::kErrDatabase)
        .Text(CutUtf8(failure_, 255));
  } catch (const wire::DecodeError& e) {
    fail(wire::kErrProtocol, "malformed request of operation " + std::to_string(op) + ": " + e.what());
  } catch (const RangeError& e) {
    fail(wire::kErrProtocol, "request of operation " + std::to_string(op) +
                                 " holds a value beyond the Real range");
  }
}

void Session::ShowFailure(std::uint16_t code, std::string_view message) {
  Show("host error " + std::to_string(code) + ": " + std::string(message));
}

std::string Session::UnconnectedMessage(std::uint8_t op) const {
  return link_ == Link::kWaiting ? "operation " + std::to_string(op) + " before Connect"
                                 : "operation " + std::to_string(op) + " after the end of the connection";
}

void Session::RefuseUnconnected(std::uint8_t op) { ShowFailure(wire::kErrProtocol, UnconnectedMessage(op)); }

// Gives position and count without marking the file as counted, unlike RecordCount and AtEnd.
fand::HostEngine::Place Session::PlaceOf(std::uint32_t file) {
  FileState& f = OpenedFile(file);
  return {static_cast<std::int32_t>(f.position), static_cast<std::int32_t>(f.records->count())};
}

// Ends the connection without recording a failure as FailRun does, so by itself it does not keep
// Finish from committing what was appended.
void Session::EndLink(std::string_view reason) {
  Show("host error " + std::to_string(wire::kErrProtocol) + ": " + std::string(reason));
  link_ = Link::kEnded;
}

}  // namespace fand::host

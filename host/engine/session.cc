#include "host/engine/session.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <optional>

#include "common/kamenicky.h"
#include "common/wire.h"
#include "host/storage/records.h"
#include "host/storage/run_store.h"
#include "host/transfer/csv.h"

namespace fand::host {

namespace {

// Whether the 8 bytes at `at` are a double that a 6-byte Real equals.
inline bool IsSixByteReal(const char* at) {
  double d;
  std::memcpy(&d, at, sizeof d);
  return Real::IsSixByte(d);
}

}  // namespace

// `s` and `a` are the session's schema_ and activity_ entries, which outlive it.
struct Session::FileState {
  FileState(const FileSchema& s, FileActivity& a)
      : schema(s), buffer(1 + s.record_size, '\0'), current(buffer.data() + 1), activity(a) {}

  enum class Mode { kClosed, kReading, kWriting };

  const FileSchema& schema;
  Mode mode = Mode::kClosed;
  std::unique_ptr<StoredFile> records;  // checked at the first open of the run
  std::size_t position = 0;             // the record that ReadRecord loads next
  // buffer[0] is the host's header byte, never stored; the record image follows.
  std::string buffer;
  // The record image of the buffer: its own bytes after the header byte, or a record
  // that `records` holds in memory (StoredFile::Held), taken without a copy and copied
  // into the buffer once it is to change. A held record stays valid until the file's
  // next append, and an append takes image() first.
  const char* current;
  std::string ahead;  // scratch: the record a ReadRecord after a search would load
  // The record that the program sees as its record 0 (Session::PresentFrom); 0 but in
  // a check that goes on after a stop.
  std::size_t first = 0;
  FileActivity& activity;  // in Session::activity_
  // The records the program is shown, by their numbers in the file (Session::ShowOnly);
  // nullopt: all of them.
  std::optional<std::vector<std::uint32_t>> shown;
  // The field handles of the last PutRecord that went in (a program puts the same
  // fields of a file again and again), and what they need of an image: its byte
  // ranges to copy [first, second), the places of its Reals and flags, its size.
  struct PutShape {
    std::vector<std::uint32_t> fields;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    std::vector<std::uint32_t> reals, flags;
    std::uint32_t end = 0;
    bool made = false;  // by checks that all passed
    // Whether the values of `image` at the shape's places are of their kinds.
    bool Passes(std::string_view image) const {
      if (image.size() < end) return false;
      for (std::uint32_t at : reals) {
        if (!IsSixByteReal(image.data() + at)) return false;
      }
      for (std::uint32_t at : flags) {
        if (static_cast<unsigned char>(image[at]) > 1) return false;
      }
      return true;
    }
  } put;

  char* own() { return buffer.data() + 1; }
  // The image to read.
  const char* view() const { return current; }
  // The image to change (or to append): the buffer's own, holding what view() held.
  char* image() {
    if (current != own()) {
      std::memcpy(own(), current, schema.record_size);
      current = own();
    }
    return own();
  }
  // The buffer's own image, to be written whole: what it held does not matter.
  char* overwrite() {
    current = own();
    return own();
  }
};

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

void Session::ShowOnly(std::size_t file, std::vector<std::uint32_t> shown) {
  files_.at(file)->shown = std::move(shown);
}

std::vector<std::uint32_t> Session::SeenRecords(std::size_t file, std::size_t n) const {
  const FileState& f = *files_.at(file);
  std::vector<std::uint32_t> seen;
  if (f.shown) {
    seen.assign(f.shown->begin(), f.shown->begin() + std::min(n, f.shown->size()));
  } else {
    seen.resize(n);
    std::iota(seen.begin(), seen.end(), std::uint32_t{0});
  }
  return seen;
}

std::size_t Session::Seen(std::size_t file) const {
  const FileState& f = *files_.at(file);
  return f.records ? Count(f) : 0;
}

std::uint32_t Session::SeenRecord(std::size_t file, std::size_t k) const {
  return static_cast<std::uint32_t>(InFile(*files_.at(file), k));
}

std::optional<std::pair<long long, long long>> Session::AppendedRowids(std::size_t file) const {
  const FileState& f = *files_.at(file);
  return f.records ? f.records->AppendedRowids() : std::nullopt;
}

std::size_t Session::Count(const FileState& f) {
  return f.shown ? f.shown->size() : f.records->count();
}

std::size_t Session::InFile(const FileState& f, std::size_t n) {
  return f.shown ? (*f.shown)[n] : n;
}

namespace {

std::string Quoted(std::string_view kam) { return "\"" + KamenickyToUtf8(kam) + "\""; }

}  // namespace

Session::Session(const std::string& db_path, MessageSink sink) : sink_(std::move(sink)) {
  // The waits for other connections' locks say so where the run's messages go.
  store_ = std::make_unique<RunStore>(db_path,
                                      [this](std::string_view line) { Show(std::string(line)); });
  schema_ = store_->ReadSchema();
  activity_.resize(schema_.size());
  for (std::size_t i = 0; i < schema_.size(); ++i) {
    activity_[i].name = schema_[i].name;
    files_.push_back(std::make_unique<FileState>(schema_[i], activity_[i]));
    const FileSchema& s = schema_[i];
    for (const FieldSchema& field : s.fields) {
      fields_.push_back({files_.back().get(), field.kind, &field,
                         static_cast<std::uint32_t>(field.offset),
                         static_cast<std::uint32_t>(ValueSize(field.kind, field.length))});
    }
    for (std::size_t k = 0; k < s.keys.size(); ++k) {
      keys_.push_back({static_cast<std::uint32_t>(i), static_cast<int>(k)});
    }
  }
}

Session::~Session() {
  store_->StopAppends();  // before the stored files end; the store rolls back unless committed
}

void Session::FlushAppends() {
  for (auto& f : files_) {
    if (f->records) f->records->Flush();
  }
  store_->Drain();
}

void Session::WriteAppendsOnAThread(unsigned busy) { store_->WriteAppendsOnAThread(busy); }

void Session::Finish(std::function<bool()> give_up) {
  if (finished_) return;
  if (failed()) throw DatabaseError(failure_);
  try {
    FlushAppends();
  } catch (const StorageError& e) {
    FailRun(e.what());
    throw;
  }
  if (!store_->InTransaction()) {
    FailRun(store_->on_server() ? "the server has ended the run's transaction"
                                : "SQLite has rolled the run's transaction back");
    throw DatabaseError(failure_);
  }
  // The stored files end before the commit: nothing of theirs may hold the transaction open.
  for (auto& f : files_) f->records.reset();
  // A reader of a database that is not in WAL mode holds the commit up: the run's
  // output is worth waiting for, however long.
  store_->Commit(std::move(give_up));
  finished_ = true;
}

void Session::FailRun(const std::string& what) {
  if (failure_.empty()) {
    failure_ = what;
    Show("the run's transaction failed: " + what + "; the run is stopped, nothing of it is kept");
  }
  link_ = Link::kEnded;
}

// --- Handles ---

Session::FileState& Session::File(std::uint32_t handle) {
  if (handle < 1 || handle > files_.size()) {
    throw HostFailure(wire::kErrBadHandle, "no file has handle " + std::to_string(handle));
  }
  return *files_[handle - 1];
}

// OpenedFile and FieldOfKind are on the path of every field access: the usual case is
// a compare or two, the failures are found again (in the same order) by RefuseFile and
// RefuseField.

Session::FileState& Session::OpenedFile(std::uint32_t handle) {
  std::size_t i = std::size_t{handle} - 1;  // handle 0 wraps past every file
  if (i < files_.size()) [[likely]] {
    FileState& f = *files_[i];
    if (f.mode != FileState::Mode::kClosed) [[likely]] {
      return f;
    }
  }
  RefuseFile(handle);
}

void Session::RefuseFile(std::uint32_t handle) {
  FileState& f = File(handle);
  assert(f.mode == FileState::Mode::kClosed);
  throw HostFailure(wire::kErrFileNotOpen, "file " + f.schema.name + " is not open");
}

const FieldSchema& Session::Field(FileState& f, std::uint32_t handle) {
  if (handle < 1 || handle > fields_.size()) {
    throw HostFailure(wire::kErrBadHandle, "no field has handle " + std::to_string(handle));
  }
  const FieldRef& ref = fields_[handle - 1];
  if (ref.owner != &f) {
    throw HostFailure(wire::kErrBadHandle, "field " + ref.field->name + " of file " +
                                               ref.owner->schema.name + " used with file " +
                                               f.schema.name);
  }
  return *ref.field;
}

const Session::FieldRef& Session::FieldOfKind(FileState& f, std::uint32_t handle, Kind kind) {
  std::size_t i = std::size_t{handle} - 1;  // handle 0 wraps past every field
  if (i < fields_.size()) [[likely]] {
    const FieldRef& ref = fields_[i];
    if (ref.owner == &f && ref.kind == kind) [[likely]] {
      return ref;
    }
  }
  RefuseField(f, handle, kind);
}

void Session::RefuseField(FileState& f, std::uint32_t handle, Kind kind) {
  const FieldSchema& field = Field(f, handle);
  assert(field.kind != kind);
  static constexpr const char* kNames[] = {"text", "Real", "flag"};
  throw HostFailure(wire::kErrWrongKind, "field " + f.schema.name + "." + field.name + " is a " +
                                             kNames[static_cast<int>(field.kind)] + ", not a " +
                                             kNames[static_cast<int>(kind)]);
}

std::uint32_t Session::FileByName(std::string_view name) {
  std::string utf8 = KamenickyToUtf8(name);
  for (std::size_t i = 0; i < schema_.size(); ++i) {
    if (schema_[i].name != utf8) continue;
    if (!schema_[i].problem.empty()) throw HostFailure(wire::kErrDatabase, schema_[i].problem);
    return static_cast<std::uint32_t>(i + 1);
  }
  throw HostFailure(wire::kErrUnknownFile, "unknown file " + Quoted(name));
}

std::uint32_t Session::FieldByName(std::uint32_t file, std::string_view name) {
  FileState& f = File(file);
  std::string folded = KamenickyFold(name);
  for (std::size_t h = 0; h < fields_.size(); ++h) {
    const FieldRef& ref = fields_[h];
    if (ref.owner == &f && ref.field->folded == folded) {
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
    if (&schema_[ref.file] == &f.schema && f.schema.keys[ref.index].kam_name == name) {
      return static_cast<std::uint32_t>(h + 1);
    }
  }
  throw HostFailure(wire::kErrUnknownKey,
                    "unknown key " + Quoted(name) + " in file " + f.schema.name);
}

// --- Opening and closing ---

void Session::Open(FileState& f, bool writing) {
  if (!f.records) {
    std::unique_ptr<StoredFile> records = store_->OpenFile(f.schema);
    try {
      records->Check();
    } catch (const StorageError&) {
      throw;  // the run's end, not a refusal of this operation
    } catch (const DatabaseError& e) {
      throw HostFailure(wire::kErrDatabase, e.what());
    }
    f.records = std::move(records);
  }
  f.mode = writing ? FileState::Mode::kWriting : FileState::Mode::kReading;
  f.position = f.first;
  f.buffer[0] = 0;
  BlankImage(f.schema, f.image());
}

void Session::OpenFile(std::uint32_t file, std::uint8_t /*mode*/) { Open(File(file), false); }
void Session::OpenFileDefault(std::uint32_t file) { Open(File(file), false); }
void Session::OpenForWriting(std::uint32_t file) { Open(File(file), true); }

void Session::CloseFile(std::uint32_t file) { File(file).mode = FileState::Mode::kClosed; }

// --- Records ---

void Session::Load(FileState& f, std::size_t n) {
  assert(n < f.records->count());
  if (const char* held = f.records->Held(n)) {
    f.current = held;  // a code list's record: read in place until it changes
    return;
  }
  try {
    f.records->Read(n, f.overwrite());
  } catch (const StorageError&) {
    throw;  // the run's end, not a refusal of this operation
  } catch (const DatabaseError& e) {
    throw HostFailure(wire::kErrDatabase, e.what());
  }
}

void Session::ReadRecord(std::uint32_t file) {
  FileState& f = OpenedFile(file);
  if (f.position < Count(f)) {
    std::size_t rec = InFile(f, f.position);
    Load(f, rec);
    if (on_read_ && !f.activity.positioned && rec + f.activity.appended < f.records->count()) {
      on_read_(static_cast<std::size_t>(&f.schema - schema_.data()), rec, f.view());
    }
    f.activity.current = rec;
    ++f.activity.reads;
    f.activity.last_read = ++reads_;
    // Read last, the file is the input where it may be one and has read as many records
    // as the input (InputFile's order); the input is unchanged otherwise.
    if (!input_stale_ && f.activity.counted && !f.activity.positioned &&
        (input_ < 0 || f.activity.reads >= activity_[input_].reads)) {
      input_ = static_cast<int>(&f.activity - activity_.data());
    }
    ++f.position;
  } else {
    BlankImage(f.schema, f.overwrite());
  }
}

bool Session::AtEnd(std::uint32_t file) {
  FileState& f = OpenedFile(file);
  MarkCounted(f.activity);
  return f.position >= Count(f);
}

std::int32_t Session::RecordCount(std::uint32_t file) {
  FileState& f = OpenedFile(file);
  MarkCounted(f.activity);
  return static_cast<std::int32_t>(Count(f) - f.first);
}

std::int32_t Session::CurrentRecNo(std::uint32_t file) {
  FileState& f = OpenedFile(file);
  return static_cast<std::int32_t>(f.position - std::min(f.position, f.first));
}

void Session::SeekRecord(std::uint32_t file, std::int32_t n) {
  FileState& f = OpenedFile(file);
  MarkPositioned(f.activity);
  if (n >= 0 && static_cast<std::size_t>(n) < Count(f) - f.first) {
    Load(f, InFile(f, static_cast<std::size_t>(n) + f.first));
    f.position = static_cast<std::size_t>(n) + f.first + 1;
  } else {
    BlankImage(f.schema, f.image());
  }
}

// --- The record buffer ---

std::string Session::GetString(std::uint32_t file, std::uint32_t field) {
  return std::string(GetText(file, field));
}

std::string_view Session::GetText(std::uint32_t file, std::uint32_t field) {
  FileState& f = OpenedFile(file);
  const FieldRef& ref = FieldOfKind(f, field, Kind::kText);
  return {f.view() + ref.offset, ref.size};
}

Real Session::GetReal(std::uint32_t file, std::uint32_t field) {
  FileState& f = OpenedFile(file);
  return ImageRealAt(f.view() + FieldOfKind(f, field, Kind::kReal).offset);
}

bool Session::GetBoolean(std::uint32_t file, std::uint32_t field) {
  FileState& f = OpenedFile(file);
  return f.view()[FieldOfKind(f, field, Kind::kFlag).offset] != 0;
}

void Session::SetString(std::uint32_t file, std::uint32_t field, std::string_view text) {
  FileState& f = OpenedFile(file);
  const FieldRef& ref = FieldOfKind(f, field, Kind::kText);
  SetTextAt(f.image() + ref.offset, ref.size, text);
}

void Session::SetReal(std::uint32_t file, std::uint32_t field, Real value) {
  FileState& f = OpenedFile(file);
  const FieldRef& ref = FieldOfKind(f, field, Kind::kReal);
  SetRealAt(f.image() + ref.offset, value);
}

void Session::SetBufferFirstByte(std::uint32_t file, std::uint8_t value) {
  OpenedFile(file).buffer[0] = static_cast<char>(value);
}

namespace {

[[noreturn]] void RefuseAppend(const FileSchema& file) {
  throw HostFailure(wire::kErrNotWritable, "file " + file.name +
                                               " is open for reading; records are appended "
                                               "only to a file opened for writing");
}

[[noreturn]] void RefuseValue(const FileSchema& file, const FieldSchema& field) {
  throw HostFailure(wire::kErrProtocol, "field " + file.name + "." + field.name +
                                            " holds no value of its kind in the record image");
}

}  // namespace

void Session::AppendRecord(std::uint32_t file) {
  FileState& f = OpenedFile(file);
  if (f.mode != FileState::Mode::kWriting) RefuseAppend(f.schema);
  Append(f);
}

void Session::PutRecord(std::uint32_t file, std::span<const std::uint32_t> fields,
                        std::string_view image, std::optional<std::uint8_t> first, bool append) {
  FileState& f = OpenedFile(file);
  if (append && f.mode != FileState::Mode::kWriting) RefuseAppend(f.schema);
  if (image.size() > f.schema.record_size) {
    throw HostFailure(wire::kErrProtocol, "a record image of " + std::to_string(image.size()) +
                                              " bytes for file " + f.schema.name +
                                              ", whose records have " +
                                              std::to_string(f.schema.record_size));
  }
  // Everything is checked before the buffer changes: the program's values reach the
  // buffer only as SetString and SetReal could have put them there. A list of fields
  // that went in last time needs only its values checked; a value the shape's checks
  // refuse is looked at again by the checks of every field, in order, for the refusal
  // to name.
  FileState::PutShape& shape = f.put;
  const bool known = shape.made && fields.size() == shape.fields.size() &&
                     std::equal(fields.begin(), fields.end(), shape.fields.begin());
  if (!known || !shape.Passes(image)) CheckPut(f, fields, image);
  char* own = f.image();
  for (auto [a, b] : shape.ranges) std::memcpy(own + a, image.data() + a, b - a);
  if (first) f.buffer[0] = static_cast<char>(*first);
  if (append) Append(f);
}

void Session::CheckPut(FileState& f, std::span<const std::uint32_t> fields,
                       std::string_view image) {
  // The shape is made anew as the fields pass; it is known again only once all have.
  FileState::PutShape& shape = f.put;
  shape.made = false;
  shape.fields.clear();
  shape.ranges.clear();
  shape.reals.clear();
  shape.flags.clear();
  shape.end = 0;
  // Each value comes from its own place in the image, so that the fields that lie side
  // by side are copied as one range, in any order.
  std::uint32_t from = 0, to = 0;  // the range being gathered
  for (std::uint32_t h : fields) {
    const std::size_t i = std::size_t{h} - 1;  // handle 0 wraps past every field
    if (i >= fields_.size() || fields_[i].owner != &f) Field(f, h);  // throws its refusal
    const FieldRef& ref = fields_[i];
    const std::uint32_t end = ref.offset + ref.size;
    if (end > image.size()) {
      throw HostFailure(wire::kErrProtocol, "field " + f.schema.name + "." + ref.field->name +
                                                " lies beyond the record image of " +
                                                std::to_string(image.size()) + " bytes");
    }
    const char* at = image.data() + ref.offset;
    if (ref.kind == Kind::kReal) {
      if (!IsSixByteReal(at)) RefuseValue(f.schema, *ref.field);
      shape.reals.push_back(ref.offset);
    } else if (ref.kind == Kind::kFlag) {
      if (static_cast<unsigned char>(*at) > 1) RefuseValue(f.schema, *ref.field);
      shape.flags.push_back(ref.offset);
    }
    if (ref.offset != to) {
      if (to != from) shape.ranges.emplace_back(from, to);
      from = ref.offset;
    }
    to = end;
    shape.end = std::max(shape.end, end);
  }
  if (to != from) shape.ranges.emplace_back(from, to);
  shape.fields.assign(fields.begin(), fields.end());
  shape.made = true;
}

void Session::Append(FileState& f) {
  assert(f.mode == FileState::Mode::kWriting);
  try {
    StoredFile::Trace trace;
    if (f.schema.traced && run_number_) {
      trace.run = *run_number_;
      // The input record current now: the record last read from the input file.
      int input = Input();
      if (input >= 0 && activity_[input].reads > 0) {
        trace.input_rec = static_cast<long long>(activity_[input].current);
      }
    }
    f.records->Append(f.image(), trace);
    if (f.shown) f.shown->push_back(static_cast<std::uint32_t>(f.records->count() - 1));
    if (on_append_) on_append_(static_cast<std::size_t>(&f.schema - schema_.data()), f.view());
  } catch (const StorageError&) {
    throw;  // the run's end, not a refusal of this operation
  } catch (const DatabaseError& e) {
    throw HostFailure(wire::kErrDatabase, "cannot append to " + f.schema.name + ": " + e.what());
  }
  ++f.activity.appended;
}

// --- Keys ---

bool Session::KeySearch(std::uint32_t file, std::uint32_t key,
                        std::span<const std::string_view> parts) {
  FileState& f = OpenedFile(file);
  if (key < 1 || key > keys_.size() || &schema_[keys_[key - 1].file] != &f.schema) {
    throw HostFailure(wire::kErrBadHandle,
                      "no key of file " + f.schema.name + " has handle " + std::to_string(key));
  }
  int k = keys_[key - 1].index;
  assert(k >= 0 && static_cast<std::size_t>(k) < f.schema.keys.size());
  const KeySchema& ks = f.schema.keys[k];
  if (f.shown) {
    throw HostFailure(wire::kErrDatabase, "file " + f.schema.name +
                                              " is shown in part (--new-only): it cannot be "
                                              "searched by key");
  }
  if (parts.size() > ks.parts.size()) {
    throw HostFailure(wire::kErrKeyPart, "key search on " + f.schema.name + " with " +
                                             std::to_string(parts.size()) + " parts; key " +
                                             Quoted(ks.kam_name) + " has " +
                                             std::to_string(ks.parts.size()));
  }
  // The parts one after the other, each at its field's length. The scratch only grows:
  // its bytes past `used` are left as they are.
  std::string& value = search_value_;
  std::size_t used = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    assert(ks.parts[i] >= 0 && static_cast<std::size_t>(ks.parts[i]) < f.schema.fields.size());
    const FieldSchema& field = f.schema.fields[ks.parts[i]];
    if (field.kind != Kind::kText) {
      throw HostFailure(wire::kErrKeyPart, "part " + std::to_string(i + 1) + " of key " +
                                               Quoted(ks.kam_name) + " of " + f.schema.name +
                                               " is not a text field");
    }
    auto n = static_cast<std::size_t>(field.length);
    if (value.size() < used + n) value.resize(used + n);
    SetTextAt(value.data() + used, n, parts[i]);  // cut or padded, as in a record
    used += n;
  }
  bool found = false;
  MarkPositioned(f.activity);
  try {
    f.position = f.records->Search(k, std::string_view(value).substr(0, used), parts.size(), found);
  } catch (const StorageError&) {
    throw;  // the run's end, not a refusal of this operation
  } catch (const DatabaseError& e) {
    throw HostFailure(wire::kErrDatabase, e.what());
  }
  if (!found) {
    // Kept for what a stop has to say; the value's room is reused from miss to miss.
    miss_.file = keys_[key - 1].file;
    miss_.key = k;
    miss_.value.assign(value.data(), used);
    miss_.parts = parts.size();
    miss_.reads = reads_;
  }
  return found;
}

// --- A stop, and going on after it ---

std::optional<std::string> Session::StoredRecord(std::size_t file, std::size_t n) {
  FileState& f = *files_.at(file);
  if (!f.records || n >= f.records->count()) return std::nullopt;
  std::string image(f.schema.record_size, '\0');
  if (const char* held = f.records->Held(n)) {
    image.assign(held, f.schema.record_size);
  } else {
    f.records->Read(n, image.data());
  }
  return image;
}

void Session::Restart() {
  link_ = Link::kWaiting;
  refused_ = false;
  for (auto& f : files_) f->mode = FileState::Mode::kClosed;
}

void Session::PresentFrom(std::size_t file, std::size_t first) {
  FileState& f = *files_.at(file);
  f.first = std::min(first, Records(file));
}

std::size_t Session::Records(std::size_t file) const {
  const FileState& f = *files_.at(file);
  return f.records ? f.records->count() : 0;
}

// --- Showing ---

void Session::Show(std::string_view message) {
  // Everything the host shows is one short line (a program's text or a name may hold
  // line ends or terminal controls), so that a reader of standard error can tell the
  // messages apart and nothing reaches the terminal as a control.
  last_message_ = ForMessage(message, 400);
  sink_(last_message_);
}

void Session::HostError(std::uint16_t code) { Show("host error " + std::to_string(code)); }

void Session::HostMessage(std::string_view text) { Show(KamenickyToUtf8(text)); }

// --- What the replies carry ---

std::string_view Session::Buffer(std::uint32_t file) {
  FileState& f = OpenedFile(file);
  return {f.view(), f.schema.record_size};
}

std::string_view Session::Peek(std::uint32_t file, std::size_t n) {
  FileState& f = OpenedFile(file);
  n += f.first;
  f.ahead.resize(f.schema.record_size);
  if (n >= Count(f)) {
    BlankImage(f.schema, f.ahead.data());
    return f.ahead;
  }
  n = InFile(f, n);
  if (const char* held = f.records->Held(n)) return {held, f.schema.record_size};
  try {
    f.records->Read(n, f.ahead.data());
  } catch (const StorageError&) {
    throw;  // the run's end, not a refusal of this operation
  } catch (const DatabaseError& e) {
    throw HostFailure(wire::kErrDatabase, e.what());
  }
  return f.ahead;
}

const FieldSchema& Session::FieldOf(std::uint32_t file, std::uint32_t field) {
  return Field(File(file), field);
}

// --- The link ---

void Session::Refuse(std::string_view reason) {
  link_ = Link::kEnded;
  refused_ = true;
  Show("program refused: " + std::string(reason));
}

void Session::ShowFailure(std::uint16_t code, std::string_view message) {
  Show("host error " + std::to_string(code) + ": " + std::string(message));
}

std::string Session::UnconnectedMessage(std::uint8_t op) const {
  return link_ == Link::kWaiting
             ? "operation " + std::to_string(op) + " before Connect"
             : "operation " + std::to_string(op) + " after the end of the connection";
}

void Session::RefuseUnconnected(std::uint8_t op) {
  ShowFailure(wire::kErrProtocol, UnconnectedMessage(op));
}

fand::HostEngine::Place Session::PlaceOf(std::uint32_t file) {
  FileState& f = OpenedFile(file);
  return {static_cast<std::int32_t>(f.position - std::min(f.position, f.first)),
          static_cast<std::int32_t>(Count(f) - f.first)};
}

void Session::EndLink(std::string_view reason) {
  Show("host error " + std::to_string(wire::kErrProtocol) + ": " + std::string(reason));
  link_ = Link::kEnded;
}

}  // namespace fand::host

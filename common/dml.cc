#include "common/dml.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/wire.h"

namespace fand {

using wire::Op;

namespace {

// The host hands out file and field handles from 1, one per file and per field of its
// database; the layer keeps what it knows of them in vectors indexed by handle. A
// handle beyond this is no answer of a host but garbage, and must not make the
// program allocate for it.
constexpr std::uint32_t kMaxHandle = 1u << 20;

}  // namespace

std::uint32_t Dml::CheckedHandle(std::uint32_t id, const char* what) {
  if (id > kMaxHandle) {
    diagnostics_.Line("the host sent a malformed reply: " + std::string(what) + " handle " +
                      std::to_string(id));
    shown_ = true;
    throw ProgramExit{1};
  }
  return id;
}

Dml::Dml(Channel& channel, Diagnostics& diagnostics)
    : channel_(channel),
      engine_(channel.Engine()),
      queues_(channel.Queues()),
      quiet_(engine_ == nullptr),
      direct_(engine_),
      diagnostics_(diagnostics),
      request_(std::make_unique<wire::Writer>()),
      held_request_(std::make_unique<wire::Writer>()) {
  // Indexed on every operation: sizes that are powers of two make that a shift.
  static_assert(sizeof(RecordCopy) == 256 && sizeof(FieldInfo) == 16);
}

Dml::~Dml() = default;

void Dml::set_observer(DmlObserver* observer) {
  if (held_) SendHeld();
  for (std::size_t id = 0; id < copies_.size(); ++id)
    Flush(FileHandle{static_cast<std::uint32_t>(id)});
  observer_ = observer;
  quiet_ = observer_ == nullptr && engine_ == nullptr;
  direct_ = observer_ ? nullptr : engine_;
}

void Dml::NoteLocal() {
  if (observer_) observer_->Noted(request_->bytes(), {});
}

wire::Writer& Dml::Begin(Op op) {
  request_->Clear();
  request_->U8(static_cast<std::uint8_t>(op));
  return *request_;
}

void Dml::Broken(const ChannelError& e) {
  // One message per failure: the first cause. A break after a failure that was shown
  // (the host ends the link after a malformed message) is part of that failure.
  if (!shown_) diagnostics_.Line(std::string("the host cannot be reached: ") + e.what());
  broken_ = shown_ = true;
  throw ProgramExit{1};
}

wire::Reader Dml::Checked(std::span<const std::uint8_t> reply) {
  if (reply.empty()) {
    if (!shown_) diagnostics_.Line("the host sent an empty reply");
    shown_ = true;
    throw ProgramExit{1};
  }
  if (static_cast<wire::Status>(reply[0]) != wire::Status::kOk) {
    // The host has shown its error already; the run cannot go on.
    shown_ = true;
    throw ProgramExit{1};
  }
  return wire::Reader(reply.subspan(1));
}

wire::Reader Dml::Call(wire::Writer& request) {
  if (held_) SendHeld();
  std::span<const std::uint8_t> reply;
  try {
    reply = channel_.Exchange(request.bytes());
  } catch (const ChannelError& e) {
    Broken(e);
  }
  posted_ = 0;
  if (observer_) observer_->Noted(request.bytes(), reply);
  return Checked(reply);
}

void Dml::Post(wire::Writer& request, bool seen) {
  if (held_) SendHeld();
  if (observer_ && seen) observer_->Noted(request.bytes(), {});
  std::span<const std::uint8_t> reply;
  try {
    reply = channel_.Post(request.bytes());
  } catch (const ChannelError& e) {
    Broken(e);
  }
  if (reply.empty() && queues_) {  // queued; over any other channel, no answer
    ++posted_;
    return;
  }
  posted_ = 0;
  Checked(reply);
}

void Dml::PostFile(Op op, FileHandle file) {
  Flush(file);
  Forget(file);
  Post(Begin(op).U32(file.id));
}

void Dml::MoreCopies(FileHandle file) { copies_.resize(file.id + 1); }

void Dml::ReadLoaded(wire::Reader& r, Loaded& into) {
  into.at_end = r.Flag();
  into.position = r.I32();
  into.count = r.I32();
  std::uint32_t n = r.U32();
  std::string_view image = r.Raw(n);
  into.image.assign(image.begin(), image.end());
}

Dml::Loaded& Dml::WindowSlot(RecordCopy& c) {
  std::size_t at = c.window_first + c.window_size;
  if (c.window_size == c.window.size()) {
    // Full (or never used): grow the ring, keeping its order from the start.
    std::rotate(c.window.begin(), c.window.begin() + static_cast<long>(c.window_first),
                c.window.end());
    c.window_first = 0;
    c.window.emplace_back();
    at = c.window_size;
  }
  return c.window[at % c.window.size()];
}

void Dml::ReadCopy(FileHandle file, wire::Reader r) {
  RecordCopy& c = CopyOf(file);
  c.known = c.valid = false;
  c.window_size = 0;
  c.memo_ahead = nullptr;
  if (r.AtEnd()) return;  // a host that sends no copy: every field is asked for
  ReadLoaded(r, c.current);
  c.known = c.valid = true;
  if (r.AtEnd()) return;
  std::size_t n = r.U8();
  for (std::size_t i = 0; i < n; ++i) {
    Loaded& slot = WindowSlot(c);
    ReadLoaded(r, slot);
    ++c.window_size;
  }
}

const char* Dml::CopiedValue(FileHandle file, FieldHandle field, std::uint8_t kind) {
  if (file.id >= copies_.size() || field.id >= fields_.size()) return nullptr;
  const RecordCopy& c = copies_[file.id];
  const FieldInfo& f = fields_[field.id];
  // A field of another file, or of another kind, is the host's to refuse.
  if (!(c.valid || f.pending) || f.file != file.id || f.kind != kind) return nullptr;
  if (f.end > c.current.image.size()) return nullptr;
  return c.current.image.data() + f.offset;
}

char* Dml::Deferred(FileHandle file, FieldHandle field, std::uint8_t kind) {
  if (file.id >= copies_.size() || field.id >= fields_.size()) return nullptr;
  RecordCopy& c = copies_[file.id];
  FieldInfo& f = fields_[field.id];
  // File handle 0 is none: a field of file 0 is one whose file is not known.
  if (!c.open || file.id == 0 || f.file != file.id || f.kind != kind) return nullptr;
  if (!f.pending && c.pending_count >= kMaxKeptFields) return nullptr;
  const std::uint32_t end = f.end;
  std::vector<char>& image = c.current.image;
  if (end > image.size()) {
    // A whole copy holds every field of the file; a partial one grows to the fields set.
    if (c.valid || end > kMaxKeptImage) return nullptr;
    image.resize(end);
  }
  if (!f.pending) {
    if (c.pending_room == 0) {
      c.pending = std::make_unique<std::uint32_t[]>(kMaxKeptFields);
      c.pending_room = kMaxKeptFields;
    }
    f.pending = true;
    c.pending[c.pending_count++] = field.id;
  }
  c.pending_end = std::max(c.pending_end, end);
  return image.data() + f.offset;
}

wire::Writer& Dml::PutRecord(FileHandle file, RecordCopy& c, bool append) {
  wire::Writer& w = Begin(Op::kPutRecord).U32(file.id);
  w.U8(static_cast<std::uint8_t>((append ? 1 : 0) | (c.first_pending ? 2 : 0)));
  if (c.first_pending) w.U8(c.first_byte);
  const std::span<const std::uint32_t> pending(c.pending.get(), c.pending_count);
  w.U16(static_cast<std::uint16_t>(pending.size()));
  if constexpr (std::endian::native == std::endian::little) {
    w.Bytes(pending.data(), pending.size() * sizeof(std::uint32_t));
  } else {
    for (std::uint32_t id : pending) w.U32(id);
  }
  for (std::uint32_t id : pending) fields_[id].pending = false;
  w.U32(static_cast<std::uint32_t>(c.pending_end)).Bytes(c.current.image.data(), c.pending_end);
  c.pending_count = 0;
  c.pending_end = 0;
  c.first_pending = false;
  return w;
}

bool Dml::Connect(std::uint32_t bytes_to_keep) {
  Begin(Op::kConnect)
      .Raw(wire::kMagic)
      .U16(wire::kProtocolVersion)
      .U8(wire::kInterfaceVersion)
      .U32(static_cast<std::uint32_t>(getpid()))
      .U32(bytes_to_keep);
  std::span<const std::uint8_t> reply;
  try {
    reply = channel_.Exchange(request_->bytes());
  } catch (const ChannelError& e) {
    diagnostics_.Line(std::string("the host cannot be reached: ") + e.what());
    broken_ = shown_ = true;
    return false;
  }
  if (observer_) observer_->Noted(request_->bytes(), reply);
  if (reply.empty() || static_cast<wire::Status>(reply[0]) != wire::Status::kOk) {
    refused_ = !reply.empty() && static_cast<wire::Status>(reply[0]) == wire::Status::kRefused;
    diagnostics_.Line("the host did not take the program over");
    shown_ = true;
    return false;
  }
  // The returned values are not used, but a reply cut short is no answer of a host.
  wire::Reader r(reply.subspan(1));
  if (r.remaining() < 2 + 4 + 1 + 4) {
    diagnostics_.Line("the host sent a malformed reply: its answer to Connect ends early");
    shown_ = true;
    return false;
  }
  return true;
}

void Dml::Disconnect() {
  if (broken_) throw ProgramExit{1};  // said so already; nothing is left to disconnect
  Call(Begin(Op::kDisconnect));
}

FileHandle Dml::FileByName(std::string_view name) {
  return FileHandle{CheckedHandle(Call(Begin(Op::kFileByName).Text(name)).U32(), "file")};
}

FieldHandle Dml::FieldByName(FileHandle file, std::string_view name) {
  Begin(Op::kFieldByName).U32(file.id).Text(name);
  // The request names the file and the field: it is the key of the answer.
  memo_key_.assign(reinterpret_cast<const char*>(request_->bytes().data()) + 1,
                   request_->bytes().size() - 1);
  if (auto it = known_fields_.find(memo_key_); it != known_fields_.end()) {
    NoteLocal();
    return FieldHandle{it->second};
  }
  wire::Reader r = Call(*request_);
  FieldHandle h{CheckedHandle(r.U32(), "field")};
  known_fields_.emplace(memo_key_, h.id);
  // Where the field lies; a layout cut short does not decode. File 0 is none: a field
  // of it is left unknown, as is one of a kind that no copy holds.
  if (!r.AtEnd() && file.id != 0) {
    FieldInfo info;
    info.file = file.id;
    info.kind = r.U8();
    info.offset = r.U32();
    info.length = r.U8();
    const std::size_t size = info.kind == 0 ? info.length : info.kind == 1 ? sizeof(double) : 1;
    const std::uint64_t end = std::uint64_t{info.offset} + size;
    info.end = end < kNoEnd ? static_cast<std::uint32_t>(end) : kNoEnd;
    if (info.kind > 2) info.kind = kNoKind;
    if (h.id >= fields_.size()) fields_.resize(h.id + 1);
    fields_[h.id] = info;
    CopyOf(file);  // the inline paths index the file's copy by the field's file
  }
  return h;
}

void Dml::OpenFile(FileHandle file, std::uint8_t mode) {
  Flush(file);
  Forget(file);
  CopyOf(file).open = true;
  Post(Begin(Op::kOpenFile).U32(file.id).U8(mode));
}
void Dml::OpenFileDefault(FileHandle file) {
  CopyOf(file).open = true;
  PostFile(Op::kOpenFileDefault, file);
}
void Dml::OpenForWriting(FileHandle file) {
  CopyOf(file).open = true;
  PostFile(Op::kOpenForWriting, file);
}
void Dml::CloseFile(FileHandle file) {
  CopyOf(file).open = false;
  PostFile(Op::kCloseFile, file);
}
void Dml::AppendRecord(FileHandle file) {
  RecordCopy& c = CopyOf(file);
  c.memo.Clear();  // the file's records change: what was searched may not hold
  if (HostEngine* e = Direct()) {
    Forget(file);
    return Engine([&] { return e->AppendRecord(file.id); });
  }
  if (c.pending_count == 0 && !c.first_pending) return PostFile(Op::kAppendRecord, file);
  // The observer sees the append as asked; the host gets the fields set with it.
  if (observer_) Begin(Op::kAppendRecord).U32(file.id);
  NoteLocal();
  Post(PutRecord(file, c, true), false);
  Forget(file);
}

void Dml::Placed(FileHandle file, const HostEngine::Place& place) {
  RecordCopy& c = CopyOf(file);
  c.current.position = place.position;
  c.current.count = place.count;
  c.current.at_end = place.position >= place.count;
  c.known = true;
}

void Dml::ReadRecord(FileHandle file) {
  Flush(file);
  if (HostEngine* e = Direct()) {
    Forget(file);
    Engine([&] { return Placed(file, e->ReadRecord(file.id)); });
    return;
  }
  if (file.id < copies_.size() &&
      (copies_[file.id].window_size > 0 || copies_[file.id].memo_ahead)) {
    // A reply before brought this record: the host loads it when the request reaches it.
    RecordCopy& c = copies_[file.id];
    if (const Loaded* ahead = c.memo_ahead) {
      c.current.at_end = ahead->at_end;
      c.current.position = ahead->position;
      c.current.count = ahead->count;
      c.current.image.assign(ahead->image.begin(), ahead->image.end());
      c.memo_ahead = nullptr;
    } else {
      std::swap(c.current, c.window[c.window_first]);
      c.window_first = (c.window_first + 1) % c.window.size();
      --c.window_size;
    }
    c.known = c.valid = true;
    if (held_ && held_file_ == file.id) {
      // The search before it, held back: the host serves the two as one request.
      if (observer_) Begin(Op::kReadRecord).U32(file.id);
      NoteLocal();
      held_request_->U8(1);
      held_ = false;
      Post(*held_request_, false);
      return;
    }
    Post(Begin(Op::kReadRecord).U32(file.id));
    return;
  }
  Forget(file);
  Begin(Op::kReadRecord).U32(file.id);
  if (queues_) request_->U8(kReadAhead);
  ReadCopy(file, Call(*request_));
}

void Dml::SeekRecord(FileHandle file, std::int32_t n) {
  Flush(file);
  Forget(file);
  ReadCopy(file, Call(Begin(Op::kSeekRecord).U32(file.id).I32(n)));
}

bool Dml::AtEnd(FileHandle file) {
  if (Known(file)) {
    if (observer_) Begin(Op::kAtEnd).U32(file.id);
    NoteLocal();
    return copies_[file.id].current.at_end;
  }
  Flush(file);
  if (HostEngine* e = Direct()) {
    return Engine([&] { return e->AtEnd(file.id); });
  }
  return Call(Begin(Op::kAtEnd).U32(file.id)).Flag();
}

std::int32_t Dml::RecordCount(FileHandle file) {
  if (Known(file)) {
    if (observer_) Begin(Op::kRecordCount).U32(file.id);
    NoteLocal();
    return copies_[file.id].current.count;
  }
  Flush(file);
  if (HostEngine* e = Direct()) {
    return Engine([&] { return e->RecordCount(file.id); });
  }
  return Call(Begin(Op::kRecordCount).U32(file.id)).I32();
}

std::int32_t Dml::CurrentRecNo(FileHandle file) {
  if (Known(file)) {
    if (observer_) Begin(Op::kCurrentRecNo).U32(file.id);
    NoteLocal();
    return copies_[file.id].current.position;
  }
  Flush(file);
  if (HostEngine* e = Direct()) {
    return Engine([&] { return e->CurrentRecNo(file.id); });
  }
  return Call(Begin(Op::kCurrentRecNo).U32(file.id)).I32();
}

std::int32_t Dml::HandleRecordCount(FileHandle file) {
  if (Known(file)) {
    if (observer_) Begin(Op::kHandleRecordCount).U32(file.id);
    NoteLocal();
    return copies_[file.id].current.count;
  }
  Flush(file);
  return Call(Begin(Op::kHandleRecordCount).U32(file.id)).I32();
}

// Nothing is pending while the engine is called: a Set is kept only without it, and
// set_observer sends what was kept before it calls the engine. No Flush, then.
WholeText Dml::EngineGetString(FileHandle file, FieldHandle field) {
  assert(file.id >= copies_.size() || copies_[file.id].pending_count == 0);
  return Engine([&] { return direct_->GetString(file.id, field.id); });
}

Real Dml::EngineGetReal(FileHandle file, FieldHandle field) {
  assert(file.id >= copies_.size() || copies_[file.id].pending_count == 0);
  return Engine([&] { return direct_->GetReal(file.id, field.id); });
}

void Dml::EngineSetString(FileHandle file, FieldHandle field, std::string_view text) {
  Forget(file);
  Engine([&] { return direct_->SetString(file.id, field.id, text); });
}

void Dml::EngineSetReal(FileHandle file, FieldHandle field, Real value) {
  Forget(file);
  Engine([&] { return direct_->SetReal(file.id, field.id, value); });
}

WholeText Dml::GetStringSlow(FileHandle file, FieldHandle field) {
  assert(!direct_);  // the engine's calls go by Engine*
  // Without an observer, GetString has looked at the copy already.
  if (const char* p = observer_ ? CopiedValue(file, field, 0) : nullptr) {
    Begin(Op::kGetString).U32(file.id).U32(field.id);
    NoteLocal();
    return WholeText(std::string_view(p, fields_[field.id].length));
  }
  Flush(file);
  return WholeText(Call(Begin(Op::kGetString).U32(file.id).U32(field.id)).Text());
}

Real Dml::GetRealSlow(FileHandle file, FieldHandle field) {
  assert(!direct_);  // the engine's calls go by Engine*
  if (const char* p = observer_ ? CopiedValue(file, field, 1) : nullptr) {
    Begin(Op::kGetReal).U32(file.id).U32(field.id);
    NoteLocal();
    double d;
    std::memcpy(&d, p, sizeof d);
    return Real(d);  // exact: the host holds 6-byte values only
  }
  Flush(file);
  return Call(Begin(Op::kGetReal).U32(file.id).U32(field.id)).RealValue();
}

bool Dml::GetBooleanSlow(FileHandle file, FieldHandle field) {
  if (const char* p = observer_ ? CopiedValue(file, field, 2) : nullptr) {
    Begin(Op::kGetBoolean).U32(file.id).U32(field.id);
    NoteLocal();
    return *p != 0;
  }
  Flush(file);
  if (HostEngine* e = Direct()) {
    return Engine([&] { return e->GetBoolean(file.id, field.id); });
  }
  return Call(Begin(Op::kGetBoolean).U32(file.id).U32(field.id)).Flag();
}

void Dml::SetStringSlow(FileHandle file, FieldHandle field, std::string_view text) {
  assert(!direct_);  // the engine's calls go by Engine*
  if (char* at = Deferred(file, field, 0)) {
    PutText(at, fields_[field.id].length, text);
    if (observer_) Begin(Op::kSetString).U32(file.id).U32(field.id).Text(text);
    NoteLocal();
    return;
  }
  Flush(file);
  Forget(file);
  Post(Begin(Op::kSetString).U32(file.id).U32(field.id).Text(text));
}

void Dml::SetRealSlow(FileHandle file, FieldHandle field, Real value) {
  assert(!direct_);  // the engine's calls go by Engine*
  if (char* at = Deferred(file, field, 1)) {
    const double d = value.value();  // a 6-byte value, as the host holds it
    std::memcpy(at, &d, sizeof d);
    if (observer_) Begin(Op::kSetReal).U32(file.id).U32(field.id).RealValue(value);
    NoteLocal();
    return;
  }
  Flush(file);
  Forget(file);
  Post(Begin(Op::kSetReal).U32(file.id).U32(field.id).RealValue(value));
}

KeyHandle Dml::KeyByNameSlow(FileHandle file, std::string_view name) {
  RecordCopy& c = CopyOf(file);
  if (c.last_key > 0 && keys_[c.last_key - 1].name == name) {
    if (observer_) Begin(Op::kKeyByName).U32(file.id).Text(name);
    NoteLocal();
    return KeyHandle{keys_[c.last_key - 1].key};
  }
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    const KnownKey& k = keys_[i];
    if (k.file == file.id && k.name == name) {
      c.last_key = i + 1;
      // The request is only made for the observer, which sees it answered here.
      if (observer_) Begin(Op::kKeyByName).U32(file.id).Text(name);
      NoteLocal();
      return KeyHandle{k.key};
    }
  }
  KeyHandle h{Call(Begin(Op::kKeyByName).U32(file.id).Text(name)).U32()};
  if (name.size() <= kMaxText) keys_.push_back({file.id, std::string(name), h.id});
  return h;
}

bool Dml::KeySearch(FileHandle file, KeyHandle key, const SearchValue& value) {
  assert(value.count_ <= SearchValue::kMaxParts + 1);  // within the parts' slots
  Flush(file);
  Forget(file);
  if (HostEngine* e = Direct()) {
    // As many as the value may carry: one beyond any key, which the host refuses.
    std::string_view* parts = search_parts_;
    for (std::size_t i = 0; i < value.count_; ++i) parts[i] = value.part(i);
    HostEngine::Place place;
    const bool found = Engine([&] {
      return e->KeySearch(file.id, key.id, std::span<const std::string_view>(parts, value.count_),
                          place);
    });
    Placed(file, place);
    return found;
  }
  // The request at once: on a search answered from the memo, building it is most of
  // the work.
  wire::Writer& w = Begin(Op::kKeySearch);
  std::size_t size = 4 + 4 + 1;
  for (std::size_t i = 0; i < value.count_; ++i) size += 1 + value.lengths_[i];
  std::uint8_t* at = w.Extend(size);
  for (std::uint32_t v : {file.id, key.id}) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(at, &v, 4);
    } else {
      for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    at += 4;
  }
  *at++ = static_cast<std::uint8_t>(value.count_);
  for (std::size_t i = 0; i < value.count_; ++i) {
    const std::size_t n = value.lengths_[i];  // at most kMaxText: a text's length byte
    *at++ = static_cast<std::uint8_t>(n);
    if (n > 0) std::memcpy(at, value.bytes_[i], n);
    at += n;
  }
  RecordCopy& c = CopyOf(file);
  const bool memo = queues_ && c.open;
  // The key handle and the parts: what the answer depends on besides the records.
  const std::string_view memo_key(reinterpret_cast<const char*>(w.bytes().data()) + 5,
                                  w.bytes().size() - 5);
  std::uint64_t memo_hash = 0;
  if (memo) {
    memo_hash = ByteMemoHash(memo_key);
    if (const Memo* found = c.memo.Find(memo_key, memo_hash)) {
      const Memo& m = *found;
      c.current.position = m.position;
      c.current.count = m.count;
      c.current.at_end = m.position >= m.count;
      c.known = true;
      c.memo_ahead = &m.ahead;  // Forget above emptied the window
      // Held back (see above): the observer sees it now, the host with what comes next.
      NoteLocal();
      if (held_) SendHeld();
      std::swap(request_, held_request_);
      held_ = true;
      held_file_ = file.id;
      return m.found;
    }
  }
  wire::Reader r = Call(w);  // leaves the request, which memo_key views, as it is
  bool found = r.Flag();
  if (!r.AtEnd()) {  // the position and the record ahead; cut short, they do not decode
    c.current.position = r.I32();
    c.current.count = r.I32();
    c.current.at_end = c.current.position >= c.current.count;
    c.known = true;
    Loaded& ahead = WindowSlot(c);
    ReadLoaded(r, ahead);
    c.window_size = 1;
    if (memo) {
      if (c.memo.size() >= kMemoLimit) c.memo.Clear();
      Memo& m = c.memo.Insert(memo_key, memo_hash);
      m.found = found;
      m.position = c.current.position;
      m.count = c.current.count;
      m.ahead.at_end = ahead.at_end;
      m.ahead.position = ahead.position;
      m.ahead.count = ahead.count;
      m.ahead.image.assign(ahead.image.begin(), ahead.image.end());
    }
  }
  return found;
}

void Dml::HostError(std::uint16_t code) { Post(Begin(Op::kHostError).U16(code)); }

void Dml::HostMessage(std::string_view text) { Post(Begin(Op::kHostMessage).Text(text)); }

void Dml::SetBufferFirstByte(FileHandle file, std::uint8_t value) {
  if (HostEngine* e = Direct()) {
    Forget(file);
    return Engine([&] { return e->SetBufferFirstByte(file.id, value); });
  }
  if (file.id < copies_.size() && copies_[file.id].open) {
    // The first byte is no field: it changes nothing that the copy answers.
    RecordCopy& c = copies_[file.id];
    c.first_pending = true;
    c.first_byte = value;
    if (observer_) Begin(Op::kSetBufferFirstByte).U32(file.id).U8(value);
    NoteLocal();
    return;
  }
  Flush(file);
  Forget(file);
  Post(Begin(Op::kSetBufferFirstByte).U32(file.id).U8(value));
}

}  // namespace fand

#include "common/dml.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace fand {

using wire::Op;

wire::Writer& Dml::Begin(Op op) {
  request_.Clear();
  request_.U8(static_cast<std::uint8_t>(op));
  return request_;
}

void Dml::Broken(const ChannelError& e) {
  std::fprintf(stderr, "the host cannot be reached: %s\n", e.what());
  broken_ = true;
  throw ProgramExit{1};
}

wire::Reader Dml::Checked(std::span<const std::uint8_t> reply) {
  if (reply.empty()) {
    std::fprintf(stderr, "the host sent an empty reply\n");
    throw ProgramExit{1};
  }
  if (static_cast<wire::Status>(reply[0]) != wire::Status::kOk) {
    // The host has shown its error already; the run cannot go on.
    throw ProgramExit{1};
  }
  return wire::Reader(reply.subspan(1));
}

wire::Reader Dml::Call(wire::Writer& request) {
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

void Dml::Post(wire::Writer& request) {
  if (observer_) observer_->Noted(request.bytes(), {});
  std::span<const std::uint8_t> reply;
  try {
    reply = channel_.Post(request.bytes());
  } catch (const ChannelError& e) {
    Broken(e);
  }
  if (reply.empty()) {
    ++posted_;
    return;
  }
  posted_ = 0;
  Checked(reply);
}

void Dml::PostFile(Op op, FileHandle file) {
  Forget(file);
  Post(Begin(op).U32(file.id));
}

Dml::RecordCopy& Dml::CopyOf(FileHandle file) {
  if (file.id >= copies_.size()) copies_.resize(file.id + 1);
  return copies_[file.id];
}

void Dml::ReadCopy(FileHandle file, wire::Reader r) {
  RecordCopy& c = CopyOf(file);
  c.known = c.valid = c.ahead = false;
  if (r.AtEnd()) return;  // a host that sends no copy: every field is asked for
  c.at_end = r.Flag();
  c.position = r.I32();
  c.count = r.I32();
  std::uint32_t n = r.U32();
  std::string_view image = r.Raw(n);
  c.image.assign(image.begin(), image.end());
  c.known = c.valid = true;
}

const char* Dml::CopiedValue(FileHandle file, FieldHandle field, std::uint8_t kind) {
  if (file.id >= copies_.size() || field.id >= fields_.size()) return nullptr;
  const RecordCopy& c = copies_[file.id];
  const FieldInfo& f = fields_[field.id];
  // A field of another file, or of another kind, is the host's to refuse.
  if (!c.valid || f.file != file.id || f.kind != kind) return nullptr;
  std::size_t size = kind == 0 ? f.length : kind == 1 ? sizeof(double) : 1;
  if (f.offset + size > c.image.size()) return nullptr;
  return c.image.data() + f.offset;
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
    reply = channel_.Exchange(request_.bytes());
  } catch (const ChannelError& e) {
    std::fprintf(stderr, "the host cannot be reached: %s\n", e.what());
    return false;
  }
  if (observer_) observer_->Noted(request_.bytes(), reply);
  return !reply.empty() && static_cast<wire::Status>(reply[0]) == wire::Status::kOk;
}

void Dml::Disconnect() {
  if (broken_) throw ProgramExit{1};  // said so already; nothing is left to disconnect
  Call(Begin(Op::kDisconnect));
}

FileHandle Dml::FileByName(std::string_view name) {
  return FileHandle{Call(Begin(Op::kFileByName).Text(name)).U32()};
}

FieldHandle Dml::FieldByName(FileHandle file, std::string_view name) {
  wire::Reader r = Call(Begin(Op::kFieldByName).U32(file.id).Text(name));
  FieldHandle h{r.U32()};
  if (r.remaining() >= 6) {
    FieldInfo info;
    info.file = file.id;
    info.kind = r.U8();
    info.offset = r.U32();
    info.length = r.U8();
    if (h.id >= fields_.size()) fields_.resize(h.id + 1);
    fields_[h.id] = info;
  }
  return h;
}

void Dml::OpenFile(FileHandle file, std::uint8_t mode) {
  Forget(file);
  Post(Begin(Op::kOpenFile).U32(file.id).U8(mode));
}
void Dml::OpenFileDefault(FileHandle file) { PostFile(Op::kOpenFileDefault, file); }
void Dml::OpenForWriting(FileHandle file) { PostFile(Op::kOpenForWriting, file); }
void Dml::CloseFile(FileHandle file) { PostFile(Op::kCloseFile, file); }
void Dml::AppendRecord(FileHandle file) { PostFile(Op::kAppendRecord, file); }

void Dml::ReadRecord(FileHandle file) {
  if (file.id < copies_.size() && copies_[file.id].ahead) {
    // The search brought this record: the host loads it when the request reaches it.
    RecordCopy& c = copies_[file.id];
    c.image.swap(c.ahead_image);
    c.at_end = c.ahead_at_end;
    c.position = c.ahead_position;
    c.count = c.ahead_count;
    c.known = c.valid = true;
    c.ahead = false;
    Post(Begin(Op::kReadRecord).U32(file.id));
    return;
  }
  Forget(file);
  ReadCopy(file, Call(Begin(Op::kReadRecord).U32(file.id)));
}

void Dml::SeekRecord(FileHandle file, std::int32_t n) {
  Forget(file);
  ReadCopy(file, Call(Begin(Op::kSeekRecord).U32(file.id).I32(n)));
}

bool Dml::AtEnd(FileHandle file) {
  Begin(Op::kAtEnd).U32(file.id);
  if (Known(file)) {
    NoteLocal();
    return copies_[file.id].at_end;
  }
  return Call(request_).Flag();
}

std::int32_t Dml::RecordCount(FileHandle file) {
  Begin(Op::kRecordCount).U32(file.id);
  if (Known(file)) {
    NoteLocal();
    return copies_[file.id].count;
  }
  return Call(request_).I32();
}

std::int32_t Dml::CurrentRecNo(FileHandle file) {
  Begin(Op::kCurrentRecNo).U32(file.id);
  if (Known(file)) {
    NoteLocal();
    return copies_[file.id].position;
  }
  return Call(request_).I32();
}

std::int32_t Dml::HandleRecordCount(FileHandle file) {
  Begin(Op::kHandleRecordCount).U32(file.id);
  if (Known(file)) {
    NoteLocal();
    return copies_[file.id].count;
  }
  return Call(request_).I32();
}

WholeText Dml::GetString(FileHandle file, FieldHandle field) {
  Begin(Op::kGetString).U32(file.id).U32(field.id);
  if (const char* p = CopiedValue(file, field, 0)) {
    NoteLocal();
    return WholeText(std::string_view(p, fields_[field.id].length));
  }
  return WholeText(Call(request_).Text());
}

Real Dml::GetReal(FileHandle file, FieldHandle field) {
  Begin(Op::kGetReal).U32(file.id).U32(field.id);
  if (const char* p = CopiedValue(file, field, 1)) {
    NoteLocal();
    double d;
    std::memcpy(&d, p, sizeof d);
    return Real(d);  // exact: the host holds 6-byte values only
  }
  return Call(request_).RealValue();
}

bool Dml::GetBoolean(FileHandle file, FieldHandle field) {
  Begin(Op::kGetBoolean).U32(file.id).U32(field.id);
  if (const char* p = CopiedValue(file, field, 2)) {
    NoteLocal();
    return *p != 0;
  }
  return Call(request_).Flag();
}

void Dml::SetString(FileHandle file, FieldHandle field, std::string_view text) {
  Forget(file);
  Post(Begin(Op::kSetString).U32(file.id).U32(field.id).Text(text));
}

void Dml::SetReal(FileHandle file, FieldHandle field, Real value) {
  Forget(file);
  Post(Begin(Op::kSetReal).U32(file.id).U32(field.id).RealValue(value));
}

KeyHandle Dml::KeyByName(FileHandle file, std::string_view name) {
  Begin(Op::kKeyByName).U32(file.id).Text(name);
  for (const KnownKey& k : keys_) {
    if (k.file == file.id && k.name == name) {
      NoteLocal();
      return KeyHandle{k.key};
    }
  }
  KeyHandle h{Call(request_).U32()};
  if (name.size() <= kMaxText) keys_.push_back({file.id, WholeText(name), h.id});
  return h;
}

void Dml::KeySetString(SearchValue& value, std::string_view text, int part) {
  if (part < 1 || static_cast<std::size_t>(part) > SearchValue::kMaxParts) {
    // Past any key: the host answers 635 at the search.
    part = static_cast<int>(SearchValue::kMaxParts);
  }
  value.parts_[part - 1] = text;
  value.count_ = static_cast<std::size_t>(part);
}

bool Dml::KeySearch(FileHandle file, KeyHandle key, const SearchValue& value) {
  Forget(file);
  wire::Writer& w = Begin(Op::kKeySearch).U32(file.id).U32(key.id);
  w.U8(static_cast<std::uint8_t>(value.count_));
  for (std::size_t i = 0; i < value.count_; ++i) w.Text(value.parts_[i]);
  wire::Reader r = Call(w);
  bool found = r.Flag();
  if (r.remaining() >= 8) {
    RecordCopy& c = CopyOf(file);
    c.position = r.I32();
    c.count = r.I32();
    c.at_end = c.position >= c.count;
    c.known = true;
    c.ahead_at_end = r.Flag();
    c.ahead_position = r.I32();
    c.ahead_count = r.I32();
    std::uint32_t n = r.U32();
    std::string_view image = r.Raw(n);
    c.ahead_image.assign(image.begin(), image.end());
    c.ahead = true;
  }
  return found;
}

void Dml::HostError(std::uint16_t code) { Post(Begin(Op::kHostError).U16(code)); }

void Dml::HostMessage(std::string_view text) { Post(Begin(Op::kHostMessage).Text(text)); }

void Dml::SetBufferFirstByte(FileHandle file, std::uint8_t value) {
  Forget(file);
  Post(Begin(Op::kSetBufferFirstByte).U32(file.id).U8(value));
}

}  // namespace fand

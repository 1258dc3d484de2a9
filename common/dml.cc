#include "common/dml.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace fand {

using wire::Op;

wire::Writer& Dml::Begin(Op op) {
  request_.bytes().clear();
  request_.U8(static_cast<std::uint8_t>(op));
  return request_;
}

wire::Reader Dml::Call(wire::Writer& request) {
  try {
    reply_ = channel_.Call(request.bytes());
  } catch (const ChannelError& e) {
    std::fprintf(stderr, "the host cannot be reached: %s\n", e.what());
    throw ProgramExit{1};
  }
  if (reply_.empty()) {
    std::fprintf(stderr, "the host sent an empty reply\n");
    throw ProgramExit{1};
  }
  auto status = static_cast<wire::Status>(reply_[0]);
  wire::Reader r(std::span<const std::uint8_t>(reply_).subspan(1));
  if (status != wire::Status::kOk) {
    // The host has shown its error already; the run cannot go on.
    throw ProgramExit{1};
  }
  return r;
}

void Dml::CallFile(Op op, FileHandle file) {
  Call(Begin(op).U32(file.id));
}

bool Dml::Connect(std::uint32_t bytes_to_keep) {
  Begin(Op::kConnect)
      .Raw(wire::kMagic)
      .U16(wire::kProtocolVersion)
      .U8(wire::kInterfaceVersion)
      .U32(static_cast<std::uint32_t>(getpid()))
      .U32(bytes_to_keep);
  try {
    reply_ = channel_.Call(request_.bytes());
  } catch (const ChannelError& e) {
    std::fprintf(stderr, "the host cannot be reached: %s\n", e.what());
    return false;
  }
  return !reply_.empty() && static_cast<wire::Status>(reply_[0]) == wire::Status::kOk;
}

void Dml::Disconnect() { Call(Begin(Op::kDisconnect)); }

FileHandle Dml::FileByName(std::string_view name) {
  return FileHandle{Call(Begin(Op::kFileByName).Text(name)).U32()};
}

FieldHandle Dml::FieldByName(FileHandle file, std::string_view name) {
  return FieldHandle{Call(Begin(Op::kFieldByName).U32(file.id).Text(name)).U32()};
}

void Dml::OpenFile(FileHandle file, std::uint8_t mode) {
  Call(Begin(Op::kOpenFile).U32(file.id).U8(mode));
}
void Dml::OpenFileDefault(FileHandle file) { CallFile(Op::kOpenFileDefault, file); }
void Dml::OpenForWriting(FileHandle file) { CallFile(Op::kOpenForWriting, file); }
void Dml::CloseFile(FileHandle file) { CallFile(Op::kCloseFile, file); }
void Dml::ReadRecord(FileHandle file) { CallFile(Op::kReadRecord, file); }
void Dml::AppendRecord(FileHandle file) { CallFile(Op::kAppendRecord, file); }

bool Dml::AtEnd(FileHandle file) { return Call(Begin(Op::kAtEnd).U32(file.id)).Flag(); }

std::int32_t Dml::RecordCount(FileHandle file) {
  return Call(Begin(Op::kRecordCount).U32(file.id)).I32();
}

std::int32_t Dml::CurrentRecNo(FileHandle file) {
  return Call(Begin(Op::kCurrentRecNo).U32(file.id)).I32();
}

std::int32_t Dml::HandleRecordCount(FileHandle file) {
  return Call(Begin(Op::kHandleRecordCount).U32(file.id)).I32();
}

void Dml::SeekRecord(FileHandle file, std::int32_t n) {
  Call(Begin(Op::kSeekRecord).U32(file.id).I32(n));
}

WholeText Dml::GetString(FileHandle file, FieldHandle field) {
  return WholeText(Call(Begin(Op::kGetString).U32(file.id).U32(field.id)).Text());
}

Real Dml::GetReal(FileHandle file, FieldHandle field) {
  return Call(Begin(Op::kGetReal).U32(file.id).U32(field.id)).RealValue();
}

bool Dml::GetBoolean(FileHandle file, FieldHandle field) {
  return Call(Begin(Op::kGetBoolean).U32(file.id).U32(field.id)).Flag();
}

void Dml::SetString(FileHandle file, FieldHandle field, std::string_view text) {
  Call(Begin(Op::kSetString).U32(file.id).U32(field.id).Text(text));
}

void Dml::SetReal(FileHandle file, FieldHandle field, Real value) {
  Call(Begin(Op::kSetReal).U32(file.id).U32(field.id).RealValue(value));
}

KeyHandle Dml::KeyByName(FileHandle file, std::string_view name) {
  return KeyHandle{Call(Begin(Op::kKeyByName).U32(file.id).Text(name)).U32()};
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
  wire::Writer& w = Begin(Op::kKeySearch).U32(file.id).U32(key.id);
  w.U8(static_cast<std::uint8_t>(value.count_));
  for (std::size_t i = 0; i < value.count_; ++i) w.Text(value.parts_[i]);
  return Call(w).Flag();
}

void Dml::HostError(std::uint16_t code) { Call(Begin(Op::kHostError).U16(code)); }

void Dml::HostMessage(std::string_view text) { Call(Begin(Op::kHostMessage).Text(text)); }

void Dml::SetBufferFirstByte(FileHandle file, std::uint8_t value) {
  Call(Begin(Op::kSetBufferFirstByte).U32(file.id).U8(value));
}

}  // namespace fand

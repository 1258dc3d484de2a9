// The channel protocol between a program's host interface layer and the host.
//
// Every DML operation is one request and one reply. A request is the operation's
// number (one byte, as in the host's operation table) followed by its arguments; a
// reply is a status byte followed by the results:
//
//   status 0 (kOk)        the results of the operation
//   status 1 (kHostError) u16 error code, then the host's message (UTF-8 text); the
//                         host has already shown it, and the program must end
//   status 2 (kRefused)   Connect only: the host does not take the program over;
//                         a UTF-8 reason follows
//
// Encodings: integers little-endian (u8, u16, u32, i32); a text is a u8 length and
// that many bytes (Kamenický for names and values); a Real is its 6 bytes; a flag is
// one byte. Handles are u32 numbers that the host hands out.
//
// Over the socket of the process channel each request and reply is framed by a u32
// length of what follows (frame.h); after Connect the process channel moves to its
// shared region (process_channel.h), where requests go in batches.
//
// Arguments and results per operation (-> results):
//   Connect        magic "FDML", u16 protocol, u8 interface version (0x29), u32 pid,
//                  u32 bytes to keep -> u16, u32, u8, u32 (returned values, unused)
//   Disconnect     -
//   FileByName     text name -> u32 file
//   FieldByName    u32 file, text name -> u32 field, then where the field lies in the
//                  record image of ReadRecord: u8 kind (0 text, 1 Real, 2 flag),
//                  u32 offset, u8 length (a text's characters; 0 otherwise)
//   OpenFile       u32 file, u8 mode
//   OpenFileDefault, OpenForWriting, CloseFile, AppendRecord   u32 file
//   ReadRecord     u32 file -> the record now in the buffer: flag at end, i32 position,
//                  i32 record count, u32 image size, the image (a text as its bytes
//                  padded to its length, a Real as its value in a native double, a flag
//                  as one byte), so that the program answers GetString, GetReal and
//                  GetBoolean of that record itself. An optional u8 n after the file
//                  asks for what the next n reads would load: then u8 count and that
//                  many records in the same form follow (none past the last record)
//   AtEnd          u32 file -> flag
//   RecordCount, CurrentRecNo, HandleRecordCount   u32 file -> i32
//   SeekRecord     u32 file, i32 n -> as ReadRecord
//   GetString      u32 file, u32 field -> text
//   GetReal        u32 file, u32 field -> real
//   GetBoolean     u32 file, u32 field -> flag
//   SetString      u32 file, u32 field, text
//   SetReal        u32 file, u32 field, real
//   KeyByName      u32 file, text name -> u32 key (the same for the whole session)
//   KeySearch      u32 file, u32 key, u8 part count, that many texts (part 1 first)
//                  -> flag found, i32 position, i32 record count, then what a
//                  ReadRecord would load now, as in the reply of ReadRecord (the
//                  program then posts its ReadRecord and takes the record from here).
//                  An optional u8 1 after the parts: a ReadRecord of the file follows
//                  at once, in the same request (the layer's search answered before,
//                  sent with the read after it); the reply is then the flag and the
//                  reply of that ReadRecord
//   HostError      u16 code
//   HostMessage    text
//   SetBufferFirstByte  u32 file, u8 value
//   PutRecord      u32 file, u8 what (bit 0: append the record then; bit 1: the buffer's
//                  first byte follows; no other bit), [u8 first byte], u16 n, n u32
//                  fields of the file, u32 image size, the image (in the form of the
//                  reply of ReadRecord, at most the record's size): each field named
//                  is set to its bytes in the image (the other bytes are not looked
//                  at; a Real must be a 6-byte value, a flag 0 or 1), then the first
//                  byte, then the record is appended as by AppendRecord. Nothing is
//                  done unless all of it can be. The layer sends it, with the append
//                  or ahead of any other request on the file, in place of the
//                  SetString, SetReal and SetBufferFirstByte that the program asked
//                  for since its last request on the file

#ifndef FAND_COMMON_WIRE_H_
#define FAND_COMMON_WIRE_H_

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/real.h"

namespace fand::wire {

inline constexpr std::uint16_t kProtocolVersion = 3;
inline constexpr std::uint8_t kInterfaceVersion = 0x29;
inline constexpr std::string_view kMagic = "FDML";

enum class Op : std::uint8_t {
  kConnect = 0x00,
  kDisconnect = 0x04,
  kFileByName = 0x08,
  kOpenFileDefault = 0x0C,
  kOpenFile = 0x10,
  kCloseFile = 0x14,
  kFieldByName = 0x18,
  kSeekRecord = 0x1C,
  kRecordCount = 0x24,
  kCurrentRecNo = 0x28,
  kAtEnd = 0x2C,
  kOpenForWriting = 0x30,
  kReadRecord = 0x34,
  kAppendRecord = 0x38,
  kGetString = 0x3C,
  kGetReal = 0x40,
  kGetBoolean = 0x44,
  kSetString = 0x4C,
  kSetReal = 0x50,
  kKeySearch = 0x5C,
  kKeyByName = 0x60,
  kHostError = 0x70,
  kHostMessage = 0x80,
  // What the original read straight from a file handle, without a call.
  kHandleRecordCount = 0xE0,
  kSetBufferFirstByte = 0xE4,
  // Fields set on the program's side, sent together (see PutRecord above).
  kPutRecord = 0xE8,
};

enum class Status : std::uint8_t { kOk = 0, kHostError = 1, kRefused = 2 };

// Host error codes.
inline constexpr std::uint16_t kErrUnknownFile = 601;
inline constexpr std::uint16_t kErrUnknownField = 602;
inline constexpr std::uint16_t kErrUnknownKey = 603;
inline constexpr std::uint16_t kErrBadHandle = 604;
inline constexpr std::uint16_t kErrFileNotOpen = 605;
inline constexpr std::uint16_t kErrNotWritable = 606;
inline constexpr std::uint16_t kErrWrongKind = 607;
inline constexpr std::uint16_t kErrProtocol = 608;
inline constexpr std::uint16_t kErrDatabase = 609;
inline constexpr std::uint16_t kErrKeyPart = 635;

// A message that does not decode.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A message being built. Its storage grows to the largest message it has held and is
// kept by Clear, so that building a message costs its bytes and no allocation.
class Writer {
 public:
  Writer& U8(std::uint8_t v) {
    *Room(1) = v;
    return *this;
  }
  Writer& U16(std::uint16_t v) { return Le(v, 2); }
  Writer& U32(std::uint32_t v) { return Le(v, 4); }
  Writer& I32(std::int32_t v) { return Le(static_cast<std::uint32_t>(v), 4); }
  Writer& Flag(bool v) { return U8(v ? 1 : 0); }
  // Cut to 255 bytes. Inline, with room made once: every search carries its parts so.
  Writer& Text(std::string_view s) {
    const std::size_t n = s.size() < 255 ? s.size() : 255;
    std::uint8_t* at = Room(1 + n);
    at[0] = static_cast<std::uint8_t>(n);
    if (n > 0) std::memcpy(at + 1, s.data(), n);
    return *this;
  }
  Writer& RealValue(Real r);
  Writer& Raw(std::string_view s) { return Bytes(s.data(), s.size()); }
  Writer& Bytes(const void* p, std::size_t n) {
    if (n > 0) std::memcpy(Room(n), p, n);
    return *this;
  }
  // The next `n` bytes of the message, which the caller writes (in the encodings
  // above) before any other change: for a message put together at once.
  std::uint8_t* Extend(std::size_t n) { return Room(n); }
  // Empties the message, keeping its storage for the next one.
  Writer& Clear() {
    len_ = 0;
    return *this;
  }
  // The message; valid until the next change.
  std::span<const std::uint8_t> bytes() const { return {buf_.data(), len_}; }
  std::vector<std::uint8_t> Take() {
    buf_.resize(len_);
    len_ = 0;
    return std::move(buf_);
  }

 private:
  // The next `n` bytes of the message, to be written by the caller.
  std::uint8_t* Room(std::size_t n) {
    if (buf_.size() - len_ < n) [[unlikely]]
      Grow(n);
    std::uint8_t* at = buf_.data() + len_;
    len_ += n;
    return at;
  }
  void Grow(std::size_t n);  // out of line: Room stays small enough to inline everywhere
  // The bytes are put together first and then written at once: written one by one
  // through the buffer, each store could alias the writer's own members.
  Writer& Le(std::uint32_t v, int n) {
    std::uint8_t b[4];
    for (int i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return Bytes(b, static_cast<std::size_t>(n));
  }
  std::vector<std::uint8_t> buf_;  // its size is the storage; the message is len_ bytes
  std::size_t len_ = 0;
};

// The bytes must outlive the reader and every view it returns (Text, Raw).
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  // Inline: the host decodes several fields of every request with them.
  std::uint8_t U8() {
    Need(1);
    return data_[pos_++];
  }
  std::uint16_t U16() {
    Need(2);
    auto v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  std::uint32_t U32() {
    Need(4);
    std::uint32_t v;
    std::memcpy(&v, data_.data() + pos_, 4);  // little-endian on the wire
    if constexpr (std::endian::native == std::endian::big) {
      v = (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
    }
    pos_ += 4;
    return v;
  }
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  bool Flag() { return U8() != 0; }
  std::string_view Text() { return Raw(U8()); }
  Real RealValue();
  std::string_view Raw(std::size_t n) {
    Need(n);
    std::string_view s(reinterpret_cast<const char*>(data_.data() + pos_), n);
    pos_ += n;
    return s;
  }
  bool AtEnd() const { return pos_ == data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  void Need(std::size_t n) const {
    if (data_.size() - pos_ < n) EndsEarly();
  }
  [[noreturn]] static void EndsEarly();
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace fand::wire

#endif  // FAND_COMMON_WIRE_H_

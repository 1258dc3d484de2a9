#include "host/engine/request_decoder.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/real.h"

namespace fand::host {

using wire::Op;

namespace {

// A UTF-8 message cut to what a wire text holds, at a character boundary.
std::string_view CutUtf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// A request is decoded whole before anything is done: a request with bytes left over
// is refused without effect, like one that ends early.
void Whole(const wire::Reader& in) {
  if (!in.AtEnd()) throw wire::DecodeError("bytes after the last argument");
}

// One record as the replies carry it: the end flag, the position after it and the
// count, then the image.
void PutRecord(wire::Writer& out, std::size_t next, std::size_t count, std::string_view image) {
  out.Flag(next >= count)
      .I32(static_cast<std::int32_t>(next))
      .I32(static_cast<std::int32_t>(count))
      .U32(static_cast<std::uint32_t>(image.size()))
      .Bytes(image.data(), image.size());
}

// The reply of ReadRecord and SeekRecord: position, count and the buffer's image.
void CopyOut(Session& session, std::uint32_t file, wire::Writer& out) {
  fand::HostEngine::Place place = session.PlaceOf(file);
  PutRecord(out, static_cast<std::size_t>(place.position), static_cast<std::size_t>(place.count),
            session.Buffer(file));
}

// The reply of KeySearch after the flag: the position and count, and what a
// ReadRecord would load next, in the form of CopyOut.
void CopyAhead(Session& session, std::uint32_t file, wire::Writer& out) {
  fand::HostEngine::Place place = session.PlaceOf(file);
  auto position = static_cast<std::size_t>(place.position);
  auto count = static_cast<std::size_t>(place.count);
  out.I32(place.position).I32(place.count);
  std::string_view ahead = session.Peek(file, position);  // blank past the last record
  PutRecord(out, position < count ? position + 1 : position, count, ahead);
}

// After the reply of ReadRecord: u8 n, then what the next n ReadRecords would load
// (at most `wanted`, none past the last record), each in the form of CopyOut.
void CopyNext(Session& session, std::uint32_t file, std::size_t wanted, wire::Writer& out) {
  fand::HostEngine::Place place = session.PlaceOf(file);
  auto position = static_cast<std::size_t>(place.position);
  auto count = static_cast<std::size_t>(place.count);
  std::size_t record_size = session.Buffer(file).size();
  std::size_t n = std::min(wanted, count - std::min(count, position));
  // However wide the records, what comes ahead stays a small part of any reply.
  constexpr std::size_t kAheadBytes = 64 * 1024;
  n = std::min(n, kAheadBytes / (record_size + 16));
  out.U8(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t rec = position + i;
    PutRecord(out, rec + 1, count, session.Peek(file, rec));
  }
}

// `full`: the results go into `out`; else only what the operation does is done.
void Dispatch(Session& session, std::uint8_t op, wire::Reader& in, wire::Writer& out, bool full) {
  switch (static_cast<Op>(op)) {
    case Op::kFileByName: {
      std::string_view name = in.Text();
      Whole(in);
      out.U32(session.FileByName(name));
      return;
    }
    case Op::kFieldByName: {
      std::uint32_t file = in.U32();
      std::string_view name = in.Text();
      Whole(in);
      std::uint32_t h = session.FieldByName(file, name);
      const FieldSchema& f = session.FieldOf(file, h);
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
      out.U32(session.KeyByName(file, name));
      return;
    }
    case Op::kOpenFile: {
      std::uint32_t file = in.U32();
      std::uint8_t mode = in.U8();
      Whole(in);
      session.OpenFile(file, mode);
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
        case Op::kOpenFileDefault:
          session.OpenFileDefault(file);
          return;
        case Op::kOpenForWriting:
          session.OpenForWriting(file);
          return;
        case Op::kCloseFile:
          session.CloseFile(file);
          return;
        case Op::kAppendRecord:
          session.AppendRecord(file);
          return;
        case Op::kAtEnd:
          out.Flag(session.AtEnd(file));
          return;
        case Op::kCurrentRecNo:
          out.I32(session.CurrentRecNo(file));
          return;
        default:
          out.I32(session.RecordCount(file));
          return;
      }
    }
    case Op::kReadRecord: {
      std::uint32_t file = in.U32();
      std::uint8_t ahead = in.AtEnd() ? 0 : in.U8();
      Whole(in);
      session.ReadRecord(file);
      if (!full) return;
      CopyOut(session, file, out);
      if (ahead > 0) CopyNext(session, file, ahead, out);
      return;
    }
    case Op::kSeekRecord: {
      std::uint32_t file = in.U32();
      std::int32_t n = in.I32();
      Whole(in);
      session.SeekRecord(file, n);
      if (full) CopyOut(session, file, out);
      return;
    }
    case Op::kGetString:
    case Op::kGetReal:
    case Op::kGetBoolean: {
      std::uint32_t file = in.U32();
      std::uint32_t field = in.U32();
      Whole(in);
      if (static_cast<Op>(op) == Op::kGetString) {
        out.Text(session.GetText(file, field));
      } else if (static_cast<Op>(op) == Op::kGetReal) {
        out.RealValue(session.GetReal(file, field));
      } else {
        out.Flag(session.GetBoolean(file, field));
      }
      return;
    }
    case Op::kSetString: {
      std::uint32_t file = in.U32();
      std::uint32_t field = in.U32();
      std::string_view text = in.Text();
      Whole(in);
      session.SetString(file, field, text);
      return;
    }
    case Op::kSetReal: {
      std::uint32_t file = in.U32();
      std::uint32_t field = in.U32();
      Real value = in.RealValue();
      Whole(in);
      session.SetReal(file, field, value);
      return;
    }
    case Op::kKeySearch: {
      std::uint32_t file = in.U32();
      std::uint32_t key = in.U32();
      std::size_t n = in.U8();
      // Kept from search to search, so that a search neither allocates nor clears room
      // for parts it does not name (up to 255).
      thread_local std::vector<std::string_view> parts;
      parts.resize(n);
      for (std::size_t i = 0; i < n; ++i) parts[i] = in.Text();
      const std::uint8_t then_read = in.AtEnd() ? 0 : in.U8();
      if (then_read > 1) throw wire::DecodeError("a KeySearch followed by neither 0 nor 1");
      Whole(in);
      bool found = session.KeySearch(file, key, parts);
      if (then_read) session.ReadRecord(file);
      if (!full) return;
      out.Flag(found);
      if (then_read) {
        CopyOut(session, file, out);
      } else {
        CopyAhead(session, file, out);
      }
      return;
    }
    case Op::kHostError: {
      std::uint16_t code = in.U16();
      Whole(in);
      session.HostError(code);
      return;
    }
    case Op::kHostMessage: {
      std::string_view text = in.Text();
      Whole(in);
      session.HostMessage(text);
      return;
    }
    case Op::kSetBufferFirstByte: {
      std::uint32_t file = in.U32();
      std::uint8_t value = in.U8();
      Whole(in);
      session.SetBufferFirstByte(file, value);
      return;
    }
    case Op::kPutRecord: {
      std::uint32_t file = in.U32();
      std::uint8_t what = in.U8();
      if (what & ~3u) throw wire::DecodeError("unknown bits in what to do with the record");
      std::optional<std::uint8_t> first;
      if (what & 2u) first = in.U8();
      std::size_t n = in.U16();
      // Kept from request to request, as the parts of a search.
      thread_local std::vector<std::uint32_t> fields;
      fields.resize(n);
      for (std::size_t i = 0; i < n; ++i) fields[i] = in.U32();
      std::string_view image = in.Raw(in.U32());
      Whole(in);
      session.PutRecord(file, fields, image, first, (what & 1u) != 0);
      return;
    }
    case Op::kConnect:
    case Op::kDisconnect:
      break;  // handled by Serve
  }
  throw HostFailure(wire::kErrProtocol, "unknown operation " + std::to_string(op));
}

}  // namespace

std::vector<std::uint8_t> Serve(Session& session, std::span<const std::uint8_t> request) {
  wire::Writer out;
  Serve(session, request, out);
  return out.Take();
}

void Serve(Session& session, std::span<const std::uint8_t> request, wire::Writer& out,
           Reply reply) {
  out.Clear();
  auto fail = [&](std::uint16_t code, std::string_view message) {
    session.ShowFailure(code, message);
    out.Clear();
    out.U8(static_cast<std::uint8_t>(wire::Status::kHostError))
        .U16(code)
        .Text(CutUtf8(message, 255));
  };
  if (request.empty()) return fail(wire::kErrProtocol, "empty request");
  std::uint8_t op = request[0];
  if (session.failed() && op != static_cast<std::uint8_t>(Op::kDisconnect)) {
    // Said once already: every later request gets the same answer, quietly.
    out.U8(static_cast<std::uint8_t>(wire::Status::kHostError))
        .U16(wire::kErrDatabase)
        .Text(CutUtf8(session.failure(), 255));
    return;
  }
  wire::Reader in(request.subspan(1));
  try {
    if (op == static_cast<std::uint8_t>(Op::kConnect)) {
      if (session.link() != Session::Link::kWaiting) {
        return fail(wire::kErrProtocol, "Connect on a connected channel");
      }
      std::string_view magic = in.Raw(4);
      std::uint16_t protocol = in.U16();
      std::uint8_t version = in.U8();
      in.U32();  // the program's process id
      in.U32();  // bytes to keep: the host needs none of the program's memory
      Whole(in);
      std::string reason;
      if (magic != wire::kMagic) {
        reason = "the program does not speak the channel protocol";
      } else if (protocol != wire::kProtocolVersion) {
        reason = "the program speaks channel protocol " + std::to_string(protocol) + ", the host " +
                 std::to_string(wire::kProtocolVersion);
      } else if (version != wire::kInterfaceVersion) {
        char buf[96];
        std::snprintf(buf, sizeof buf,
                      "the program has interface version 0x%02X, the host serves 0x%02X", version,
                      wire::kInterfaceVersion);
        reason = buf;
      }
      if (!reason.empty()) {
        session.Refuse(reason);
        out.U8(static_cast<std::uint8_t>(wire::Status::kRefused)).Text(CutUtf8(reason, 255));
        return;
      }
      session.Connect();
      out.U8(static_cast<std::uint8_t>(wire::Status::kOk)).U16(0).U32(0).U8(0).U32(0);
      return;
    }
    if (op == static_cast<std::uint8_t>(Op::kDisconnect)) {
      Whole(in);
      session.Disconnect();
      out.U8(static_cast<std::uint8_t>(wire::Status::kOk));
      return;
    }
    if (session.link() != Session::Link::kConnected) {
      session.RefuseUnconnected(op);
      out.Clear();
      out.U8(static_cast<std::uint8_t>(wire::Status::kHostError))
          .U16(wire::kErrProtocol)
          .Text(CutUtf8(session.UnconnectedMessage(op), 255));
      return;
    }
    out.U8(static_cast<std::uint8_t>(wire::Status::kOk));
    Dispatch(session, op, in, out, reply == Reply::kFull);
  } catch (const HostFailure& e) {
    fail(e.code(), e.what());
  } catch (const StorageError& e) {
    session.FailRun(e.what());
    out.Clear();
    out.U8(static_cast<std::uint8_t>(wire::Status::kHostError))
        .U16(wire::kErrDatabase)
        .Text(CutUtf8(session.failure(), 255));
  } catch (const wire::DecodeError& e) {
    fail(wire::kErrProtocol,
         "malformed request of operation " + std::to_string(op) + ": " + e.what());
  } catch (const RangeError& e) {
    fail(wire::kErrProtocol,
         "request of operation " + std::to_string(op) + " holds a value beyond the Real range");
  }
}

}  // namespace fand::host

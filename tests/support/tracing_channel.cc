/*
 * Turns each observed request and its reply into one line of text. The request's first byte
 * selects the operation and the reply's first byte tells whether it succeeded. Later requests name
 * files and fields only by number, so the two maps remember the names from successful FileByName
 * and FieldByName calls. The tracer must therefore see those lookups before the operations that
 * use their handles.
 */
#include "tests/support/tracing_channel.h"

#include "common/kamenicky.h"
#include "common/wire.h"

namespace fand::testing {

void Tracer::Noted(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply) {
  wire::Reader in(request.subspan(1));
  // An error reply holds a code and a message, no results: its handle is none, and the
  // line says that the host refused the operation.
  const bool refused = !reply.empty() && reply[0] != static_cast<std::uint8_t>(wire::Status::kOk);
  // An empty reply is neither refused nor answered: its line gets no suffix and no handle is
  // learned from it.
  const bool answered = !reply.empty() && !refused;
  // Skips the status byte; an empty span has none, and subspan(1) on it would be undefined.
  wire::Reader out(reply.empty() ? reply : reply.subspan(1));
  using wire::Op;
  // Each call takes the next number from the request, so it must run once and in argument order. A
  // handle not seen before gives an empty name.
  auto file = [&] { return files_[in.U32()]; };
  // The number before the field handle is read only to step over it, as the stored field name
  // already starts with its file.
  auto field = [&] {
    in.U32();
    return fields_[in.U32()];
  };
  std::string line;
  switch (static_cast<Op>(request[0])) {
    case Op::kConnect:
      line = "Connect";
      break;
    case Op::kDisconnect:
      line = "Disconnect";
      break;
    case Op::kFileByName: {
      std::string name = KamenickyToUtf8(in.Text());
      if (answered) files_[out.U32()] = name;
      line = "FileByName " + name;
      break;
    }
    case Op::kFieldByName: {
      // Taken into a local first: the operands of + may be evaluated in either order, and both
      // would read from the same request.
      std::string f = file();
      std::string name = f + "." + KamenickyToUtf8(in.Text());
      // Stored with its file, so field B of file A later shows as "A.B".
      if (answered) fields_[out.U32()] = name;
      line = "FieldByName " + name;
      break;
    }
    case Op::kOpenFile: {
      std::string f = file();
      line = "OpenFile " + f + " " + std::to_string(in.U8());
      break;
    }
    case Op::kOpenFileDefault:
      line = "OpenFileDefault " + file();
      break;
    case Op::kOpenForWriting:
      line = "OpenForWriting " + file();
      break;
    case Op::kCloseFile:
      line = "CloseFile " + file();
      break;
    case Op::kReadRecord:
      line = "ReadRecord " + file();
      break;
    case Op::kAppendRecord:
      line = "AppendRecord " + file();
      break;
    case Op::kAtEnd:
      line = "AtEnd " + file();
      break;
    case Op::kRecordCount:
      line = "RecordCount " + file();
      break;
    case Op::kHandleRecordCount:
      line = "HandleRecordCount " + file();
      break;
    case Op::kCurrentRecNo:
      line = "CurrentRecNo " + file();
      break;
    case Op::kSeekRecord: {
      std::string f = file();
      line = "SeekRecord " + f + " " + std::to_string(in.I32());
      break;
    }
    case Op::kGetString:
      line = "GetString " + field();
      break;
    case Op::kGetReal:
      line = "GetReal " + field();
      break;
    case Op::kGetBoolean:
      line = "GetBoolean " + field();
      break;
    case Op::kSetString:
      line = "SetString " + field();
      break;
    case Op::kSetReal:
      line = "SetReal " + field();
      break;
    case Op::kKeyByName: {
      std::string f = file();
      line = "KeyByName " + f + " '" + KamenickyToUtf8(in.Text()) + "'";
      break;
    }
    case Op::kKeySearch: {
      line = "KeySearch " + file();
      // Steps over a number that the line does not show, to reach the count of key parts.
      in.U32();
      int parts = in.U8();
      // The first part follows a blank and the others a bar: parts x and y on file A give
      // "KeySearch A x|y".
      for (int i = 0; i < parts; ++i) line += (i ? "|" : " ") + KamenickyToUtf8(in.Text());
      break;
    }
    case Op::kSetBufferFirstByte: {
      std::string f = file();
      line = "SetBufferFirstByte " + f + " " + std::to_string(in.U8());
      break;
    }
    case Op::kHostMessage:
      line = "HostMessage " + KamenickyToUtf8(in.Text());
      break;
    case Op::kHostError:
      line = "HostError " + std::to_string(in.U16());
      break;
    case Op::kPutRecord:  // the layer's own request, not an operation: not observed
      line = "PutRecord " + file();
      break;
  }
  if (refused) {
    if (reply[0] == static_cast<std::uint8_t>(wire::Status::kHostError)) {
      line += " -> host error " + std::to_string(out.U16());
    } else {
      line += " -> refused";
    }
  }
  trace_.push_back(line);
}

}  // namespace fand::testing

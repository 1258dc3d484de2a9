// The host interface layer: one method per DML operation of the host.
//
// Handles are opaque numbers that the host hands out; the programs hold them for the
// run and never test them. Each call is one request over the Channel. When the host
// answers with an error it has already shown it; the layer then ends the program with
// exit code 1 (HostFailure), so that no program goes on with garbage.

#ifndef FAND_COMMON_DML_H_
#define FAND_COMMON_DML_H_

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/real.h"
#include "common/text.h"
#include "common/wire.h"

namespace fand {

struct FileHandle {
  std::uint32_t id = 0;
};
struct FieldHandle {
  std::uint32_t id = 0;
};
struct KeyHandle {
  std::uint32_t id = 0;
};

// The composite value of a key search, built part by part with KeySetString.
class SearchValue {
 public:
  std::span<const WholeText> parts() const { return {parts_, count_}; }

 private:
  friend class Dml;
  static constexpr std::size_t kMaxParts = 8;
  WholeText parts_[kMaxParts];
  std::size_t count_ = 0;
};

// How the program ends: thrown by the error stop, by a host failure and by the
// start-up refusals; caught by RunHosted, which turns it into the exit code.
struct ProgramExit {
  int code;
};

class Dml {
 public:
  explicit Dml(Channel& channel) : channel_(channel) {}

  // Hands over the program's identity and interface version. Returns false when the
  // host does not take the program over (the caller ends with exit code 1).
  bool Connect(std::uint32_t bytes_to_keep);
  void Disconnect();

  FileHandle FileByName(std::string_view name);
  FieldHandle FieldByName(FileHandle file, std::string_view name);
  void OpenFile(FileHandle file, std::uint8_t mode);
  void OpenFileDefault(FileHandle file);
  void OpenForWriting(FileHandle file);
  void CloseFile(FileHandle file);
  void ReadRecord(FileHandle file);
  bool AtEnd(FileHandle file);
  std::int32_t RecordCount(FileHandle file);
  std::int32_t CurrentRecNo(FileHandle file);
  void SeekRecord(FileHandle file, std::int32_t n);
  WholeText GetString(FileHandle file, FieldHandle field);
  Real GetReal(FileHandle file, FieldHandle field);
  bool GetBoolean(FileHandle file, FieldHandle field);
  void SetString(FileHandle file, FieldHandle field, std::string_view text);
  void SetReal(FileHandle file, FieldHandle field, Real value);
  void AppendRecord(FileHandle file);
  KeyHandle KeyByName(FileHandle file, std::string_view name);
  // Sets part `part` (from 1) of the search value; parts after it are dropped.
  void KeySetString(SearchValue& value, std::string_view text, int part);
  bool KeySearch(FileHandle file, KeyHandle key, const SearchValue& value);
  void HostError(std::uint16_t code);
  void HostMessage(std::string_view text);

  // What a file handle yields without a call in the original host.
  std::int32_t HandleRecordCount(FileHandle file);
  void SetBufferFirstByte(FileHandle file, std::uint8_t value);

 private:
  // Sends the request; returns the reply's results. Host errors end the program.
  wire::Reader Call(wire::Writer& request);
  wire::Writer& Begin(wire::Op op);
  void CallFile(wire::Op op, FileHandle file);

  Channel& channel_;
  wire::Writer request_;
  std::vector<std::uint8_t> reply_;
};

}  // namespace fand

#endif  // FAND_COMMON_DML_H_

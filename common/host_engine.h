// The host engine as typed calls, for a program whose host runs in the same process.
//
// The direct channel offers it (Channel::Engine); the host interface layer then calls
// these instead of encoding a request and decoding its reply, for the operations on
// every record. The operations are the host's own, served in program order with the
// same results and failures as their requests: a failure has been shown by the host
// when HostFailed is thrown. Handles are those the host handed out; texts are
// Kamenický.

#ifndef FAND_COMMON_HOST_ENGINE_H_
#define FAND_COMMON_HOST_ENGINE_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "common/real.h"
#include "common/text.h"

namespace fand {

// Thrown by a HostEngine call that failed; the host has shown why.
struct HostFailed {};

class HostEngine {
 public:
  // Where a file stands after ReadRecord or KeySearch: what the reply of the request
  // tells besides the record.
  struct Place {
    std::int32_t position = 0;
    std::int32_t count = 0;
  };

  virtual ~HostEngine() = default;
  virtual Place ReadRecord(std::uint32_t file) = 0;
  virtual bool AtEnd(std::uint32_t file) = 0;
  virtual std::int32_t RecordCount(std::uint32_t file) = 0;
  virtual std::int32_t CurrentRecNo(std::uint32_t file) = 0;
  virtual WholeText GetString(std::uint32_t file, std::uint32_t field) = 0;
  virtual Real GetReal(std::uint32_t file, std::uint32_t field) = 0;
  virtual bool GetBoolean(std::uint32_t file, std::uint32_t field) = 0;
  virtual void SetString(std::uint32_t file, std::uint32_t field, std::string_view text) = 0;
  virtual void SetReal(std::uint32_t file, std::uint32_t field, Real value) = 0;
  virtual void AppendRecord(std::uint32_t file) = 0;
  virtual void SetBufferFirstByte(std::uint32_t file, std::uint8_t value) = 0;
  // Returns whether a record has the key; `place` is where the file stands after it.
  virtual bool KeySearch(std::uint32_t file, std::uint32_t key,
                         std::span<const std::string_view> parts, Place& place) = 0;
};

}  // namespace fand

#endif  // FAND_COMMON_HOST_ENGINE_H_

// The channel: how the host interface layer reaches the host.
//
// One request in, one reply out (formats in wire.h). The process channel talks to
// `fandhost` over an inherited socket; the direct channel (host/direct_channel.h)
// calls the host engine in the same process, for tests.

#ifndef FAND_COMMON_CHANNEL_H_
#define FAND_COMMON_CHANNEL_H_

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace fand {

// The host cannot be reached any more (it died, or the link broke).
class ChannelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Channel {
 public:
  virtual ~Channel() = default;
  // Sends one request and returns the host's reply. Throws ChannelError.
  virtual std::vector<std::uint8_t> Call(std::span<const std::uint8_t> request) = 0;
};

}  // namespace fand

#endif  // FAND_COMMON_CHANNEL_H_

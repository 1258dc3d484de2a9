// The channel: how the host interface layer reaches the host.
//
// One request in, one reply out (formats in wire.h). The process channel talks to
// `fandhost` through a shared memory region set up at Connect (process_channel.h);
// the direct channel (host/direct_channel.h) calls the host engine in the same
// process.
//
// A request whose result the program does not wait for may be posted instead of
// called: a channel that queues posted requests sends them, in order, ahead of the
// next call, and the host serves them before it; a host error in one of them is the
// reply of that call (the requests after the failed one are not served).

#ifndef FAND_COMMON_CHANNEL_H_
#define FAND_COMMON_CHANNEL_H_

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace fand {

class HostEngine;

// The host cannot be reached any more (it died, or the link broke).
class ChannelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Channel {
 public:
  virtual ~Channel() = default;
  // Sends one request (after the posted ones) and returns the host's reply. Throws
  // ChannelError.
  virtual std::vector<std::uint8_t> Call(std::span<const std::uint8_t> request) = 0;

  // As Call; the reply is a view that stays valid until the next use of the channel.
  // Channels that can answer without a copy override it.
  virtual std::span<const std::uint8_t> Exchange(std::span<const std::uint8_t> request) {
    last_reply_ = Call(request);
    return last_reply_;
  }

  // A request whose reply the program does not wait for. Returns an empty view when the
  // request was queued; otherwise the reply of what was sent now (this request itself
  // for a channel that does not queue, or the queue ahead of it when the queue was
  // full), which the caller checks as a reply of Call.
  virtual std::span<const std::uint8_t> Post(std::span<const std::uint8_t> request) {
    return Exchange(request);
  }

  // Whether Post queues: only then is it worth answering a request in advance.
  virtual bool Queues() const { return false; }

  // The host engine in the same process, called without requests; nullptr when the host
  // is reached only through requests (host_engine.h).
  virtual HostEngine* Engine() { return nullptr; }

 private:
  std::vector<std::uint8_t> last_reply_;
};

}  // namespace fand

#endif  // FAND_COMMON_CHANNEL_H_

// The direct channel: the host engine called in the same process. Each request goes
// straight to the request decoder (request_decoder.h), exactly as one from the shared region would; nothing is
// queued, so posted requests are served at once.

#ifndef FAND_HOST_DIRECT_CHANNEL_H_
#define FAND_HOST_DIRECT_CHANNEL_H_

#include "common/channel.h"
#include "common/wire.h"
#include "host/request_decoder.h"
#include "host/session.h"

namespace fand::host {

// `session` must outlive the channel.
class DirectChannel : public fand::Channel {
 public:
  explicit DirectChannel(Session& session) : session_(session) {}

  std::vector<std::uint8_t> Call(std::span<const std::uint8_t> request) override {
    return Serve(session_, request);
  }

  // The reply lives in reply_ until the next request.
  std::span<const std::uint8_t> Exchange(std::span<const std::uint8_t> request) override {
    Serve(session_, request, reply_);
    return reply_.bytes();
  }

 private:
  Session& session_;
  wire::Writer reply_;
};

}  // namespace fand::host

#endif  // FAND_HOST_DIRECT_CHANNEL_H_

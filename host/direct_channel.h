// The direct channel: the host engine called in the same process, for tests. Each
// request goes straight to Session::Serve, exactly as a framed one would.

#ifndef FAND_HOST_DIRECT_CHANNEL_H_
#define FAND_HOST_DIRECT_CHANNEL_H_

#include "common/channel.h"
#include "host/session.h"

namespace fand::host {

class DirectChannel : public fand::Channel {
 public:
  explicit DirectChannel(Session& session) : session_(session) {}

  std::vector<std::uint8_t> Call(std::span<const std::uint8_t> request) override {
    return session_.Serve(request);
  }

 private:
  Session& session_;
};

}  // namespace fand::host

#endif  // FAND_HOST_DIRECT_CHANNEL_H_

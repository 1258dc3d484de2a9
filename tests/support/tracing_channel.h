// A channel for tests that passes every request to the host engine and notes it as
// one line of a trace, so that a test can compare the order of host operations.

#ifndef FAND_TESTS_SUPPORT_TRACING_CHANNEL_H_
#define FAND_TESTS_SUPPORT_TRACING_CHANNEL_H_

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/channel.h"
#include "host/direct_channel.h"
#include "host/session.h"

namespace fand::testing {

// Passes every request to the host and notes it as one line: the operation, the file
// or "file.field" it names, and the arguments that matter for order (open mode, seek
// position, key parts, message). Values that go into fields are left out; the journal
// rows show them.
class TracingChannel : public Channel {
 public:
  TracingChannel(host::Session& session, std::vector<std::string>& trace)
      : inner_(session), trace_(trace) {}

  std::vector<std::uint8_t> Call(std::span<const std::uint8_t> request) override;

 private:
  host::DirectChannel inner_;
  std::vector<std::string>& trace_;
  std::map<std::uint32_t, std::string> files_, fields_;
};

}  // namespace fand::testing

#endif  // FAND_TESTS_SUPPORT_TRACING_CHANNEL_H_

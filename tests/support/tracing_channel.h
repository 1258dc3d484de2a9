// A tracer for tests: notes every host operation that a program asks for as one line
// of a trace, so that a test can compare the order of host operations. It watches the
// host interface layer, so the trace is the same whatever the channel queues or
// answers from its record copy.

#ifndef FAND_TESTS_SUPPORT_TRACING_CHANNEL_H_
#define FAND_TESTS_SUPPORT_TRACING_CHANNEL_H_

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/dml.h"

namespace fand::testing {

// Notes every operation as one line: the operation, the file or "file.field" it
// names, and the arguments that matter for order (open mode, seek position, key parts,
// message). Values that go into fields are left out; the journal rows show them. An
// operation that the host answered with an error ends in " -> host error <code>".
// `trace` must outlive the tracer.
class Tracer : public DmlObserver {
 public:
  explicit Tracer(std::vector<std::string>& trace) : trace_(trace) {}

  void Noted(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply) override;

 private:
  std::vector<std::string>& trace_;
  std::map<std::uint32_t, std::string> files_, fields_;
};

}  // namespace fand::testing

#endif  // FAND_TESTS_SUPPORT_TRACING_CHANNEL_H_

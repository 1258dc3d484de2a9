/*
 * Prints diagnostic lines to standard error through one shared sink.
 */
#include "common/diagnostics.h"

#include <cstdio>

namespace fand {
namespace {

class StderrDiagnostics : public Diagnostics {
 public:
  void Line(std::string_view text) override {
    // The precision bounds the read: a string_view need not be zero-terminated.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  }
};

}  // namespace

Diagnostics& StandardDiagnostics() {
  static StderrDiagnostics d;
  return d;
}

}  // namespace fand

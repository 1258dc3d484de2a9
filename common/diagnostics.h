// Diagnostics: where the program side of the host link says what went wrong (the
// channel failing, a malformed reply, a DMLADDR that leads to no host, a failure of
// the program itself). One line each, UTF-8, without a line end.
//
// The programs write them to standard error (StandardDiagnostics); tests in process
// give their own sink and read the lines as they read the console.

#ifndef FAND_COMMON_DIAGNOSTICS_H_
#define FAND_COMMON_DIAGNOSTICS_H_

#include <string_view>

namespace fand {

class Diagnostics {
 public:
  virtual ~Diagnostics() = default;
  virtual void Line(std::string_view text) = 0;
};

// Writes each line to standard error. Lives for the whole process.
Diagnostics& StandardDiagnostics();

}  // namespace fand

#endif  // FAND_COMMON_DIAGNOSTICS_H_

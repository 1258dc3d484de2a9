// Runs a posting program against a fixture database, in process (direct channel) or
// as a real process under `fandhost run`, and collects what it showed.

#ifndef FAND_TESTS_SUPPORT_PROGRAM_RUN_H_
#define FAND_TESTS_SUPPORT_PROGRAM_RUN_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/dml.h"
#include "tests/support/fixture.h"
#include "tests/support/recording_console.h"

namespace fand::testing {

struct RunResult {
  int exit_code = -1;
  std::vector<std::string> console_lines;  // start-up messages (in process only)
  std::vector<std::string> draws;          // progress display (in process only)
  int enters = 0;
  std::vector<std::string> host_messages;  // what the host showed, UTF-8, one per line
  std::vector<std::string> diagnostics;    // what the program side said went wrong (in process)
  std::string output;                      // standard output + error (process runs only)
  std::vector<std::string> trace;          // host operations in order, when traced
};

using Program = std::function<void(Dml&, Console&)>;

// The channel of RunInProcess: the direct channel, or (FAND_TEST_CHANNEL=process) the
// process channel with the host on a thread. CTest runs every suite both ways.
enum class TestChannel { kDirect, kProcess };
TestChannel ChannelUnderTest();

// In process, over the channel under test; the run's transaction is committed at the end
// as the host does. `dmladdr` nullopt means the variable is not set. With `trace`, every
// host operation is noted in RunResult::trace (see tracing_channel.h for its lines).
RunResult RunInProcess(HostDb& db, const Program& program,
                       std::optional<std::string> dmladdr = std::string("7"), bool trace = false);

// As a process: `fandhost run <db> <bin>/<program>`; standard input is empty.
RunResult RunThroughHost(HostDb& db, const std::string& program);

// The built program started as a process without a host, DMLADDR set to `dmladdr`
// (or unset); standard input is empty. For the start-up messages and refusals.
RunResult RunWithoutHost(const std::string& program, std::optional<std::string> dmladdr);

// Runs argv (argv[0] a path) with standard input from /dev/null; collects standard
// output and error together and the exit status as the shell gives it.
RunResult RunCommand(
    const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {});

// Path of a built executable.
std::string BinPath(const std::string& name);

// The built fandhost with `args`, as RunCommand runs it.
RunResult Fandhost(const std::vector<std::string>& args);

}  // namespace fand::testing

#endif  // FAND_TESTS_SUPPORT_PROGRAM_RUN_H_

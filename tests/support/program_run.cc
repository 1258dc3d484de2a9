// Running a program in process: a host Session over the fixture database, the direct
// channel, a recording console. The run ends as `fandhost run` ends it: the session
// commits whatever the program's exit code.

#include "tests/support/program_run.h"

#include <memory>

#include "common/startup.h"
#include "host/direct_channel.h"
#include "host/session.h"
#include "tests/support/tracing_channel.h"

namespace fand::testing {

RunResult RunInProcess(HostDb& db, const Program& program, std::optional<std::string> dmladdr,
                       bool trace) {
  RunResult result;
  RecordingConsole console;
  host::Session session(db.path(), [&result](std::string_view line) {
    result.host_messages.emplace_back(line);
  });

  HostedRun run;
  run.dmladdr = std::move(dmladdr);
  run.console = &console;
  run.open_channel = [&](long) -> std::unique_ptr<Channel> {
    if (trace) return std::make_unique<TracingChannel>(session, result.trace);
    return std::make_unique<host::DirectChannel>(session);
  };
  result.exit_code = RunHosted(run, program);
  session.Finish();

  result.console_lines = console.lines;
  result.draws = console.draws;
  result.enters = console.enters;
  return result;
}

}  // namespace fand::testing

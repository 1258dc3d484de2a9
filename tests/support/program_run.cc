// Running a program in process: a host Session over the fixture database, a recording
// console, and the channel under test. The run ends as `fandhost run` ends it: the
// session commits whatever the program's exit code.

#include "tests/support/program_run.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "common/process_channel.h"
#include "common/startup.h"
#include "host/engine/direct_channel.h"
#include "host/engine/server.h"
#include "host/engine/session.h"
#include "tests/support/tracing_channel.h"

namespace fand::testing {

TestChannel ChannelUnderTest() {
  const char* v = std::getenv("FAND_TEST_CHANNEL");
  return v && std::string_view(v) == "process" ? TestChannel::kProcess : TestChannel::kDirect;
}

RunResult RunInProcess(HostDb& db, const Program& program, std::optional<std::string> dmladdr,
                       bool trace) {
  RunResult result;
  RecordingConsole console;
  host::MessageSink sink = [&result](std::string_view line) {
    result.host_messages.emplace_back(line);
  };
  host::Session session(db.path(), sink);
  Tracer tracer(result.trace);

  struct Recorded : Diagnostics {
    explicit Recorded(std::vector<std::string>& lines) : lines_(lines) {}
    void Line(std::string_view text) override { lines_.emplace_back(text); }
    std::vector<std::string>& lines_;
  } diagnostics(result.diagnostics);

  HostedRun run;
  run.dmladdr = std::move(dmladdr);
  run.console = &console;
  run.diagnostics = &diagnostics;
  if (trace) run.observer = &tracer;

  if (ChannelUnderTest() == TestChannel::kDirect) {
    run.open_channel = [&](long) -> std::unique_ptr<Channel> {
      return std::make_unique<host::DirectChannel>(session);
    };
    result.exit_code = RunHosted(run, program);
  } else {
    // The process channel with the host on a thread of its own: the same region,
    // batches and waits as between two processes.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    std::thread host([&] {
      host::ServeChannel(session, fds[0], sink);
      close(fds[0]);
    });
    bool handed = false;
    run.open_channel = [&](long) -> std::unique_ptr<Channel> {
      handed = true;
      return std::make_unique<ProcessChannel>(fds[1]);  // closes it at the end of the run
    };
    result.exit_code = RunHosted(run, program);
    if (!handed) close(fds[1]);
    host.join();
  }
  session.Finish();

  result.console_lines = console.lines;
  result.draws = console.draws;
  result.enters = console.enters;
  return result;
}

RunResult Fandhost(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {BinPath("fandhost")};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv);
}

}  // namespace fand::testing

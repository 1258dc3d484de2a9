// Running built executables as processes, for the tests that go through fandhost or
// through a program's own start-up.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "common/exit_codes.h"
#include "tests/support/program_run.h"

namespace fand::testing {

std::string BinPath(const std::string& name) { return std::string(FAND_BIN_DIR) + "/" + name; }

RunResult RunCommand(const std::vector<std::string>& argv,
                     const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    // Descriptors 1 and 2 now hold the pipe, so the originals are no longer needed.
    close(out[0]);
    close(out[1]);
    for (const auto& [name, value] : env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers that the
    // child copied from the parent.
    _exit(kExitCannotExec);
  }
  // While the parent held a write end, the loop below would never see the end of the output.
  close(out[1]);
  RunResult result;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0)
    result.output.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  // The wait comes after the reading: a child with more output than the pipe holds would block in
  // write and never exit.
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : kExitSignalBase + WTERMSIG(status);
  return result;
}

RunResult RunThroughHost(HostDb& db, const std::string& program) {
  return RunCommand({BinPath("fandhost"), "run", db.path(), BinPath(program)});
}

// A nullopt reaches the child as unsetenv and an empty string as an empty value, so the two cases
// stay distinct.
RunResult RunWithoutHost(const std::string& program, std::optional<std::string> dmladdr) {
  return RunCommand({BinPath(program)}, {{"DMLADDR", std::move(dmladdr)}});
}

}  // namespace fand::testing

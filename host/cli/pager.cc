#include "host/cli/pager.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fand::host::cli {
namespace {

pid_t pager_pid = -1;

}  // namespace

void StartPager() {
  if (pager_pid > 0 || isatty(STDOUT_FILENO) != 1) return;
  const char* named = std::getenv("FANDHOST_PAGER");
  if (!named) named = std::getenv("PAGER");
  std::string command = named ? named : "less -FRX";
  if (command.find_first_not_of(" \t") == std::string::npos || command == "cat") return;
  int fds[2];
  if (pipe(fds) != 0) return;  // no pager: the output goes to the terminal as it is
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  if (pid == 0) {
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    close(fds[1]);
    // A pager named by PAGER alone gets less's options too, as it would from git.
    setenv("LESS", "FRX", 0);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  dup2(fds[1], STDOUT_FILENO);
  close(fds[0]);
  close(fds[1]);
  // A pager quit early makes a write fail with EPIPE, not kill the command.
  signal(SIGPIPE, SIG_IGN);
  pager_pid = pid;
}

void FinishPager() {
  if (pager_pid <= 0) return;
  std::fflush(stdout);
  close(STDOUT_FILENO);
  int status = 0;
  while (waitpid(pager_pid, &status, 0) < 0 && errno == EINTR) {
  }
  pager_pid = -1;
}

bool PagerQuit() { return pager_pid > 0 && errno == EPIPE; }

}  // namespace fand::host::cli

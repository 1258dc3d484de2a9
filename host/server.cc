#include "host/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/channel.h"
#include "common/frame.h"

namespace fand::host {
namespace {

// DMLADDR holds at most six digits, and 0 means "no host": the child's end must get a
// number in 3..999999.
constexpr int kLowestChildFd = 3;
constexpr int kHighestChildFd = 999999;

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

[[noreturn]] void ExecChild(int fd, const std::vector<std::string>& argv) {
  if (fd < kLowestChildFd) {
    int moved = fcntl(fd, F_DUPFD, kLowestChildFd);
    if (moved < 0) {
      std::fprintf(stderr, "fandhost: %s\n", Errno("cannot place the channel").c_str());
      _exit(kExitCannotExec);
    }
    fd = moved;
  }
  std::signal(SIGPIPE, SIG_DFL);  // the program starts with the usual dispositions
  std::string addr = std::to_string(fd);
  setenv("DMLADDR", addr.c_str(), 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  std::fprintf(stderr, "fandhost: cannot execute %s: %s\n", argv[0].c_str(), std::strerror(errno));
  _exit(kExitCannotExec);
}

}  // namespace

ProgramEnd ServeProgram(Session& session, const std::vector<std::string>& argv,
                        const MessageSink& sink) {
  ProgramEnd end;
  if (argv.empty()) {
    sink("no program to run");
    return end;
  }
  // A program that has gone must show up as a failed write, not kill the host.
  std::signal(SIGPIPE, SIG_IGN);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    sink(Errno("socketpair"));
    return end;
  }
  int host_fd = fds[0];
  int child_fd = fds[1];
  // The child's end must survive exec; the host's end must not leak into the program.
  int flags = fcntl(child_fd, F_GETFD);
  if (flags < 0 || fcntl(child_fd, F_SETFD, flags & ~FD_CLOEXEC) != 0 || child_fd > kHighestChildFd) {
    sink("cannot prepare the channel descriptor");
    close(host_fd);
    close(child_fd);
    return end;
  }

  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    sink(Errno("fork"));
    close(host_fd);
    close(child_fd);
    return end;
  }
  if (pid == 0) ExecChild(child_fd, argv);
  close(child_fd);
  end.started = true;

  std::vector<std::uint8_t> request;
  try {
    while (ReadFrame(host_fd, request)) {
      WriteFrame(host_fd, session.Serve(request));
    }
  } catch (const ChannelError& e) {
    // The program broke the channel; what it appended so far still counts.
    sink(std::string("channel to the program broken: ") + e.what());
  }
  close(host_fd);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      sink(Errno("waitpid"));
      return end;
    }
  }
  if (WIFEXITED(status)) {
    end.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
    end.exit_code = kExitSignalBase + end.signal;
  }
  return end;
}

int RunProgram(const std::string& db_path, const std::vector<std::string>& argv,
               const MessageSink& sink) {
  std::unique_ptr<Session> session;
  try {
    session = std::make_unique<Session>(db_path, sink);
  } catch (const DatabaseError& e) {
    sink(e.what());
    return kExitHostFailure;
  }
  ProgramEnd end = ServeProgram(*session, argv, sink);
  try {
    session->Finish();
  } catch (const DatabaseError& e) {
    sink(std::string("cannot commit the run: ") + e.what());
    return kExitHostFailure;
  }
  return end.exit_code;
}

}  // namespace fand::host

#include "host/engine/server.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/channel.h"
#include "common/frame.h"
#include "common/process_channel.h"
#include "common/wire.h"
#include "host/engine/request_decoder.h"
#include "host/transfer/csv.h"

extern char** environ;

namespace fand::host {
namespace {

// The program finds its end of the channel at this descriptor (DMLADDR), the first
// after the standard three.
constexpr int kChildFd = 3;

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The first SIGINT or SIGTERM while an InterruptScope lives, and the pipe that its
// handler writes a byte to, so that a wait on descriptors wakes.
// Atomic, not volatile sig_atomic_t: the handler may run on any thread of the host.
std::atomic<int> interrupted_by{0};
static_assert(std::atomic<int>::is_always_lock_free, "written by a signal handler");
int interrupt_pipe[2] = {-1, -1};

extern "C" void OnInterrupt(int sig) {
  int none = 0;
  interrupted_by.compare_exchange_strong(none, sig);
  int saved = errno;
  if (interrupt_pipe[1] >= 0) {
    [[maybe_unused]] ssize_t n = write(interrupt_pipe[1], "!", 1);
  }
  errno = saved;
}

// Starts `argv` with `channel` as its descriptor kChildFd, the standard three, and no
// other descriptor; the signal dispositions that the host changed back to their
// defaults. posix_spawn does not run code of the host's in the child: glibc's clone
// with CLONE_VFORK runs only its own async-signal-safe steps (dup2, close, sigaction,
// exec) before the exec, so that the host's threads (the append writer is alive by
// now) cannot leave a lock or the heap half taken in the child. Returns the child's
// process id, or 0 with the error in `*error` (the exec's own, such as ENOENT).
pid_t Spawn(int channel, const std::vector<std::string>& argv, int* error) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  static const char kAddr[] = "DMLADDR=";
  std::string addr = kAddr + std::to_string(kChildFd);
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, kAddr, sizeof kAddr - 1) != 0) env.push_back(*e);
  }
  env.push_back(addr.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // dup2 onto itself clears close-on-exec; onto another number the copy has none.
  int rc = posix_spawn_file_actions_adddup2(&actions, channel, kChildFd);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, kChildFd + 1);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
  sigset_t none;
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  if (rc == 0) rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  *error = rc;
  return rc == 0 ? pid : 0;
}

// Ends a program that the host no longer serves (an interrupted run): SIGTERM, and
// SIGKILL when it has not ended within a second. `watch` is its pidfd or -1. The
// program is not reaped yet, so that its process id cannot be another's.
void StopProgram(pid_t pid, int watch) {
  kill(pid, SIGTERM);
  if (watch >= 0) {
    pollfd p{watch, POLLIN, 0};
    int n;
    do {
      n = poll(&p, 1, 1000);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return;
  } else {
    for (int i = 0; i < 100; ++i) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        return;
      }
      usleep(10000);
    }
  }
  kill(pid, SIGKILL);
}

// Checks that `batch` is requests one after the other, each a u32 length and that
// many bytes, at least one; the reason when it is not.
std::string BatchFault(std::span<const std::uint8_t> batch) {
  if (batch.empty()) return "an empty batch";
  std::size_t at = 0;
  while (at < batch.size()) {
    if (batch.size() - at < 4) return "a batch that ends inside a request length";
    std::uint32_t n;
    std::memcpy(&n, batch.data() + at, 4);
    if (n > batch.size() - at - 4) {
      return "a request of " + std::to_string(n) + " bytes where " +
             std::to_string(batch.size() - at - 4) + " are left";
    }
    at += 4 + n;
  }
  return {};
}

// Serves one request that the host holds in memory of its own; `out` holds its reply
// (of a posted one, whose reply is read only when it failed, `reply` kStatus). Returns
// whether the request succeeded.
bool ServeOne(Session& session, std::span<const std::uint8_t> request, wire::Writer& out,
              Reply reply) {
  // FANDHOST_KILL_AFTER=n in the environment, for the kill tests: the host kills itself
  // (SIGKILL) once it has served n requests in the region.
  static const unsigned long kill_after = [] {
    const char* v = std::getenv("FANDHOST_KILL_AFTER");
    return v ? std::strtoul(v, nullptr, 10) : 0ul;
  }();
  static unsigned long served = 0;
  Serve(session, request, out, reply);
  if (kill_after > 0 && ++served >= kill_after) raise(SIGKILL);
  return !out.bytes().empty() && out.bytes()[0] == static_cast<std::uint8_t>(wire::Status::kOk);
}

bool IsDisconnect(std::span<const std::uint8_t> request) {
  return !request.empty() && request[0] == static_cast<std::uint8_t>(wire::Op::kDisconnect);
}

// Where the host stands in the batch that the program is writing.
struct Stream {
  std::uint32_t taken = 0;    // bytes of the request area taken out and served
  bool failed = false;        // a request failed: nothing more of the batch is served
  bool disconnected = false;  // a Disconnect was served
  std::uint32_t file = 0;     // the file handle of the last request served, if it has one
};

// The file handle of a request whose reply carries a record (ReadRecord, SeekRecord,
// KeySearch), 0 for any other: the file to name when such a reply does not fit.
std::uint32_t RecordFileOf(std::span<const std::uint8_t> request) {
  if (request.size() < 5) return 0;
  auto op = static_cast<wire::Op>(request[0]);
  if (op != wire::Op::kReadRecord && op != wire::Op::kSeekRecord && op != wire::Op::kKeySearch) {
    return 0;
  }
  wire::Reader in(request.subspan(1, 4));
  return in.U32();
}

// Why a reply does not fit the reply area, naming the file whose record it carries.
std::string ReplyTooLong(Session& session, const Stream& s, std::size_t bytes) {
  std::string what = "a reply too long for the channel (" + std::to_string(bytes) +
                     " bytes, the channel carries " + std::to_string(shm::kReplyArea) + ")";
  if (s.file > 0 && s.file <= session.schema().size()) {
    const FileSchema& f = session.schema()[s.file - 1];
    what += ": a record of " + f.name + " has " + std::to_string(f.record_size) + " bytes";
  }
  return what;
}

// Serves the requests of a well-formed batch in order up to the first that fails;
// `out` holds the reply of the last one served.
void ServeBatch(Session& session, std::span<const std::uint8_t> batch, Stream& s,
                wire::Writer& out) {
  std::size_t at = 0;
  while (at < batch.size() && !s.failed) {
    std::uint32_t n;
    std::memcpy(&n, batch.data() + at, 4);
    std::span<const std::uint8_t> request = batch.subspan(at + 4, n);
    at += 4 + n;
    s.file = RecordFileOf(request);
    // Only the last request of the batch waits for its reply; the others were posted.
    if (!ServeOne(session, request, out, at < batch.size() ? Reply::kStatus : Reply::kFull)) {
      s.failed = true;
    } else if (IsDisconnect(request)) {
      s.disconnected = true;
    }
  }
}

// Serves the whole requests that the program has posted in the area beyond what was
// taken, up to `posted` bytes, all taken into `own` at once first; stops at the first
// that fails. What is not a whole request within `posted` is left for later, or for the
// batch's check.
void ServePosted(Session& session, const std::uint8_t* area, std::uint32_t posted, Stream& s,
                 std::vector<std::uint8_t>& own, wire::Writer& out) {
  if (posted > shm::kRequestArea || posted <= s.taken) return;
  own.assign(area + s.taken, area + posted);
  std::size_t at = 0;
  while (!s.failed && own.size() - at >= 4) {
    std::uint32_t n;
    std::memcpy(&n, own.data() + at, 4);
    if (n > own.size() - at - 4) return;
    std::span<const std::uint8_t> request(own.data() + at + 4, n);
    at += 4 + n;
    s.taken += 4 + n;
    s.file = RecordFileOf(request);
    // The last one posted so far may be the request that the batch will wait for.
    if (!ServeOne(session, request, out, at < own.size() ? Reply::kStatus : Reply::kFull)) {
      s.failed = true;
    } else if (IsDisconnect(request)) {
      s.disconnected = true;
    }
  }
}

// Pause instructions between two looks at the doorbell while the host spins.
constexpr int kDoorbellPauses = 32;

void ServeRegion(Session& session, int fd, void* region, int watch) {
  auto* h = static_cast<shm::Header*>(region);
  const std::uint8_t* requests = shm::RequestArea(region);
  std::uint8_t* replies = shm::ReplyArea(region);
  wire::Writer out;
  // What is checked and served is a copy of the host's own: the program can write to
  // the region at any time, and what was checked must be what is served.
  std::vector<std::uint8_t> own;
  std::vector<std::uint8_t> rest;
  Stream s;
  std::uint32_t seq = 0;
  std::uint32_t bell = 0;
  for (;;) {
    // The program rings for every posted request: a look every few dozen pauses (about a
    // microsecond) takes what came meanwhile at once.
    if (!shm::AwaitChange(h->doorbell, bell, h->host_sleeping, fd, watch, kDoorbellPauses)) {
      if (interrupted_by != 0) return;  // the run is given up: nothing more is served
      // The program has gone. What it posted and the host did not take yet still
      // counts, if it is whole requests.
      std::uint32_t n = h->posted_len.load(std::memory_order_acquire);
      if (!s.failed && n > s.taken && n <= shm::kRequestArea) {
        rest.assign(requests + s.taken, requests + n);
        if (BatchFault(rest).empty()) ServeBatch(session, rest, s, out);
      }
      return;
    }
    if (interrupted_by != 0) return;
    bell = h->doorbell.load(std::memory_order_acquire);
    std::uint32_t now = h->request_seq.load(std::memory_order_acquire);
    if (now == seq) {
      ServePosted(session, requests, h->posted_len.load(std::memory_order_acquire), s, own, out);
      continue;
    }
    seq = now;
    // The batch: what was not taken yet is checked whole, then served.
    std::uint32_t len = h->request_len.load(std::memory_order_relaxed);
    std::string fault;
    if (len > shm::kRequestArea) {
      fault = "a batch longer than the request area";
    } else if (len == 0) {
      fault = "an empty batch";
    } else if (len < s.taken) {
      fault = "a batch shorter than the requests posted in it";
    } else if (!s.failed && len > s.taken) {
      rest.assign(requests + s.taken, requests + len);
      fault = BatchFault(rest);
    }
    bool done = false;
    if (!fault.empty()) {
      // Nothing of it is served: a message that does not decode changes nothing.
      std::string message = "malformed message from the program: " + fault;
      session.EndLink(message);
      out.Clear();
      out.U8(static_cast<std::uint8_t>(wire::Status::kHostError))
          .U16(wire::kErrProtocol)
          .Text(message.substr(0, 255));
      done = true;
    } else {
      if (!s.failed && len > s.taken) ServeBatch(session, rest, s, out);
      done = s.disconnected;
    }
    if (out.bytes().size() > shm::kReplyArea) {
      std::string message = ReplyTooLong(session, s, out.bytes().size());
      session.EndLink(message);
      out.Clear();
      out.U8(static_cast<std::uint8_t>(wire::Status::kHostError))
          .U16(wire::kErrProtocol)
          .Text(message.substr(0, 255));
      done = true;
    }
    std::memcpy(replies, out.bytes().data(), out.bytes().size());
    h->reply_len.store(static_cast<std::uint32_t>(out.bytes().size()), std::memory_order_relaxed);
    h->posted_len.store(0, std::memory_order_relaxed);
    s = Stream{};
    shm::Publish(h->reply_seq, seq, h->program_sleeping);
    if (done) return;
  }
}

}  // namespace

void ServeChannel(Session& session, int fd, const MessageSink& sink, int watch) {
  std::vector<std::uint8_t> request;
  wire::Writer reply;
  FrameWait wait;
  wait.watch = watch;
  try {
    while (interrupted_by == 0 && ReadFrame(fd, request, wait)) {
      Serve(session, request, reply);
      bool taken = !request.empty() &&
                   request[0] == static_cast<std::uint8_t>(wire::Op::kConnect) &&
                   !reply.bytes().empty() &&
                   reply.bytes()[0] == static_cast<std::uint8_t>(wire::Status::kOk);
      if (!taken) {
        WriteFrame(fd, reply.bytes(), wait);
        // A request that the host refused before the program was taken over (a Connect
        // that does not decode, an operation before Connect) ends the link: what follows
        // from such a peer would only repeat the failure. After a refusal the program's
        // Disconnect is still served.
        if (!reply.bytes().empty() &&
            reply.bytes()[0] == static_cast<std::uint8_t>(wire::Status::kHostError)) {
          return;
        }
        continue;
      }
      int memfd = -1;
      void* region = shm::CreateRegion(&memfd);
      if (!region) {
        sink(std::string("cannot create the channel region: ") + std::strerror(errno));
        return;  // the program finds the socket closed and ends
      }
      try {
        WriteFrameWithFd(fd, reply.bytes(), memfd, wait);
      } catch (...) {
        close(memfd);
        shm::UnmapRegion(region);
        throw;
      }
      close(memfd);
      ServeRegion(session, fd, region, watch);
      shm::UnmapRegion(region);
      return;
    }
  } catch (const ChannelError& e) {
    // The program broke the channel; what it appended so far still counts.
    sink(std::string("channel to the program broken: ") + e.what());
  }
}

ProgramEnd ServeProgram(Session& session, const std::vector<std::string>& argv,
                        const MessageSink& sink) {
  ProgramEnd end;
  if (argv.empty()) {
    sink("no program to run");
    return end;
  }
  // The program runs beside the host's thread, which serves it: the appends go to a
  // thread of their own only where the machine has a processor more for it.
  try {
    session.WriteAppendsOnAThread(2);
  } catch (const DatabaseError& e) {
    sink(std::string(e.what()) + "; nothing was started");
    return end;
  }
  // A program that has gone must show up as a failed write, not kill the host.
  std::signal(SIGPIPE, SIG_IGN);
  // A standard descriptor that the host was started without is /dev/null from now on,
  // so that neither end of the socket lands on it: the program would write its output
  // into the channel.
  for (int std_fd = 0; std_fd < 3; ++std_fd) {
    if (fcntl(std_fd, F_GETFD) >= 0) continue;
    int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != std_fd) {
      dup2(null, std_fd);
      close(null);
    }
  }

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    sink(Errno("socketpair"));
    return end;
  }
  int host_fd = fds[0];
  int child_fd = fds[1];

  int error = 0;
  pid_t pid = Spawn(child_fd, argv, &error);
  close(child_fd);
  if (pid == 0 && error == EAGAIN) {
    // No process to be had (a limit of processes): the host's failure, as a failed fork.
    sink("cannot start " + argv[0] + ": " + std::strerror(error));
    close(host_fd);
    return end;
  }
  end.started = true;
  if (pid == 0) {
    // As a child whose exec failed would end: the run is logged with exit code 127.
    sink("cannot execute " + argv[0] + ": " + std::strerror(error));
    close(host_fd);
    end.exit_code = kExitCannotExec;
    return end;
  }

  // The run ends when the program ends: a child of its own that inherited the socket
  // must not keep the host (and the write lock) waiting. Without pidfds (before Linux
  // 5.3) the socket's end is all there is to go by. While an InterruptScope lives, the
  // wait also ends at an interrupt: both are watched through one epoll descriptor,
  // which is readable when either is.
  int watch = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int serve_watch = watch;
  int both = -1;
  if (interrupt_pipe[0] >= 0) {
    both = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    bool ok = both >= 0 && epoll_ctl(both, EPOLL_CTL_ADD, interrupt_pipe[0], &ev) == 0 &&
              (watch < 0 || epoll_ctl(both, EPOLL_CTL_ADD, watch, &ev) == 0);
    if (ok) serve_watch = both;
  }
  ServeChannel(session, host_fd, sink, serve_watch);
  if (interrupted_by != 0) {
    end.interrupted = interrupted_by.load();
    StopProgram(pid, watch);
  }
  if (both >= 0) close(both);
  if (watch >= 0) close(watch);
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

InterruptScope::InterruptScope() {
  interrupted_by = 0;
  if (pipe2(interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    interrupt_pipe[0] = interrupt_pipe[1] = -1;
  // Not on a standard descriptor that fandhost was started without: that one is the
  // program's /dev/null (ServeProgram).
  for (int& fd : interrupt_pipe) {
    if (fd >= 0 && fd < 3) {
      int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      close(fd);
      fd = moved;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sa.sa_flags = SA_RESTART;  // reads and writes of files go on; the waits on descriptors end
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &old_int_);
  sigaction(SIGTERM, &sa, &old_term_);
}

InterruptScope::~InterruptScope() {
  sigaction(SIGINT, &old_int_, nullptr);
  sigaction(SIGTERM, &old_term_, nullptr);
  for (int& fd : interrupt_pipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

int Interruption() { return interrupted_by.load(); }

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

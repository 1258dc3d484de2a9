#include "common/process_channel.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/frame.h"
#include "common/wire.h"

namespace fand {
namespace shm {
namespace {

// How long a side spins before it sleeps. A peer that answers within this time is
// met without a system call; the other side's work per operation is far shorter.
constexpr auto kSpin = std::chrono::microseconds(100);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

long Futex(const std::atomic<std::uint32_t>* word, int op, std::uint32_t value,
           const timespec* timeout) {
  // The region is shared between processes: no FUTEX_PRIVATE_FLAG.
  return syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(word), op, value, timeout,
                 nullptr, 0);
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

}  // namespace

bool PeerGone(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int n = poll(&p, 1, 0);
  if (n <= 0) return false;
  if (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) return true;
  // Nothing is sent over the socket once the region is in use: readable means its end.
  char c;
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool AwaitChange(const std::atomic<std::uint32_t>& seq, std::uint32_t old,
                 std::atomic<std::uint32_t>& sleeping, int peer, int watch, int pauses) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (seq.load(std::memory_order_acquire) != old) return true;
      for (int p = 0; p < pauses; ++p) CpuRelax();
    }
    if (std::chrono::steady_clock::now() - start > kSpin) break;
  }
  const timespec timeout{0, kPollMs * 1000000L};
  for (;;) {
    // Say we sleep before the last look, so that a change made after that look finds
    // the word set and wakes us (both sides use sequentially consistent order here).
    sleeping.store(1, std::memory_order_seq_cst);
    if (seq.load(std::memory_order_seq_cst) != old) {
      sleeping.store(0, std::memory_order_relaxed);
      return true;
    }
    Futex(&seq, FUTEX_WAIT, old, &timeout);
    sleeping.store(0, std::memory_order_relaxed);
    if (seq.load(std::memory_order_acquire) != old) return true;
    if (PeerGone(peer) || (watch >= 0 && Readable(watch))) {
      return seq.load(std::memory_order_acquire) != old;
    }
  }
}

void Publish(std::atomic<std::uint32_t>& seq, std::uint32_t value,
             std::atomic<std::uint32_t>& sleeping) {
  seq.store(value, std::memory_order_seq_cst);
  if (sleeping.load(std::memory_order_seq_cst) != 0) Futex(&seq, FUTEX_WAKE, 1, nullptr);
}

void Nudge(std::atomic<std::uint32_t>& seq, std::uint32_t value,
           std::atomic<std::uint32_t>& sleeping) {
  seq.store(value, std::memory_order_release);
  // Taking the word back to 0 makes one wake-up per sleep, not one per request while
  // the sleeper is still on its way back.
  if (sleeping.load(std::memory_order_relaxed) != 0 && sleeping.exchange(0) != 0) {
    Futex(&seq, FUTEX_WAKE, 1, nullptr);
  }
}

void* CreateRegion(int* fd) {
  int m = static_cast<int>(
      syscall(SYS_memfd_create, "fandhost-channel", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (m < 0) return nullptr;
  // The program gets the memfd: sealed, its size cannot change, so that no page of the
  // host's mapping can vanish under it (a shrunk file would end the host with SIGBUS),
  // and no seal can be added later (a write seal would fail the host's writes).
  if (ftruncate(m, static_cast<off_t>(kRegionSize)) != 0 ||
      fcntl(m, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    int e = errno;
    close(m);
    errno = e;
    return nullptr;
  }
  void* base = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, m, 0);
  if (base == MAP_FAILED) {
    int e = errno;
    close(m);
    errno = e;
    return nullptr;
  }
  auto* h = new (base) Header{};
  h->magic = kMagic;
  h->region_size = static_cast<std::uint32_t>(kRegionSize);
  *fd = m;
  return base;
}

void* MapRegion(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) != kRegionSize) return nullptr;
  void* base = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return nullptr;
  auto* h = static_cast<Header*>(base);
  if (h->magic != kMagic || h->region_size != kRegionSize) {
    munmap(base, kRegionSize);
    return nullptr;
  }
  return base;
}

void UnmapRegion(void* base) {
  if (base) munmap(base, kRegionSize);
}

}  // namespace shm

ProcessChannel::ProcessChannel(int fd, int answer_timeout_ms)
    : fd_(fd), answer_timeout_ms_(answer_timeout_ms) {
  if (const char* v = std::getenv("FAND_PROGRAM_KILL_AFTER"))
    kill_after_ = std::strtoul(v, nullptr, 10);
}

void ProcessChannel::Count() {
  if (kill_after_ > 0 && ++requests_ > kill_after_) raise(SIGKILL);
}

ProcessChannel::~ProcessChannel() {
  shm::UnmapRegion(region_);
  close(fd_);
}

std::vector<std::uint8_t> ProcessChannel::Call(std::span<const std::uint8_t> request) {
  std::span<const std::uint8_t> r = Exchange(request);
  return std::vector<std::uint8_t>(r.begin(), r.end());
}

std::span<const std::uint8_t> ProcessChannel::ExchangeOverSocket(
    std::span<const std::uint8_t> request) {
  WriteFrame(fd_, request);
  int passed = -1;
  FrameWait wait;
  wait.timeout_ms = answer_timeout_ms_;
  if (!ReadFrameWithFd(fd_, socket_reply_, &passed, wait))
    throw ChannelError("the host closed the channel");
  if (passed >= 0) {
    region_ = shm::MapRegion(passed);
    close(passed);
    if (!region_) throw ChannelError("the host passed no usable channel region");
    header_ = static_cast<shm::Header*>(region_);
  } else if (!request.empty() && request[0] == static_cast<std::uint8_t>(wire::Op::kConnect) &&
             !socket_reply_.empty() &&
             socket_reply_[0] == static_cast<std::uint8_t>(wire::Status::kOk)) {
    throw ChannelError("the host took the program over without a channel region");
  }
  return socket_reply_;
}

void ProcessChannel::Queue(std::span<const std::uint8_t> request, bool ring) {
  std::uint8_t* area = shm::RequestArea(region_);
  auto n = static_cast<std::uint32_t>(request.size());
  std::memcpy(area + len_, &n, 4);
  std::memcpy(area + len_ + 4, request.data(), n);
  len_ += 4 + n;
  // The host serves what this counts as it comes, and also when the program dies
  // before it sends the batch.
  header_->posted_len.store(static_cast<std::uint32_t>(len_), std::memory_order_release);
  if (ring) shm::Nudge(header_->doorbell, ++bell_, header_->host_sleeping);
}

std::span<const std::uint8_t> ProcessChannel::SendBatch() {
  header_->request_len.store(static_cast<std::uint32_t>(len_), std::memory_order_relaxed);
  len_ = 0;
  std::uint32_t old = seq_++;
  header_->request_seq.store(seq_, std::memory_order_release);
  shm::Publish(header_->doorbell, ++bell_, header_->host_sleeping);
  if (!shm::AwaitChange(header_->reply_seq, old, header_->program_sleeping, fd_)) {
    throw ChannelError("the host has gone");
  }
  std::uint32_t n = header_->reply_len.load(std::memory_order_acquire);
  if (n > shm::kReplyArea) throw ChannelError("the host sent a reply longer than its area");
  return {shm::ReplyArea(region_), n};
}

std::span<const std::uint8_t> ProcessChannel::Exchange(std::span<const std::uint8_t> request) {
  if (!region_) return ExchangeOverSocket(request);
  Count();
  if (len_ + 4 + request.size() > shm::kRequestArea) {
    std::span<const std::uint8_t> r = SendBatch();
    if (r.empty() || r[0] != static_cast<std::uint8_t>(wire::Status::kOk)) return r;
  }
  if (4 + request.size() > shm::kRequestArea)
    throw ChannelError("request too long for the channel");
  Queue(request, false);
  return SendBatch();
}

std::span<const std::uint8_t> ProcessChannel::Post(std::span<const std::uint8_t> request) {
  if (!region_) return ExchangeOverSocket(request);
  Count();
  if (len_ + 4 + request.size() > shm::kRequestArea) {
    std::span<const std::uint8_t> r = SendBatch();
    if (r.empty() || r[0] != static_cast<std::uint8_t>(wire::Status::kOk)) return r;
  }
  if (4 + request.size() > shm::kRequestArea)
    throw ChannelError("request too long for the channel");
  Queue(request, true);
  return {};
}

std::span<const std::uint8_t> ProcessChannel::SendRawBatch(std::span<const std::uint8_t> batch) {
  if (!region_ || batch.size() > shm::kRequestArea) throw ChannelError("no region for the batch");
  std::memcpy(shm::RequestArea(region_), batch.data(), batch.size());
  len_ = batch.size();
  return SendBatch();
}

std::unique_ptr<Channel> OpenProcessChannel(long entry, Diagnostics& diagnostics) {
  // A host that has gone must show up as an error of the call, not kill the program.
  std::signal(SIGPIPE, SIG_IGN);
  struct stat st {};
  if (entry > 0x7FFFFFFF || fcntl(static_cast<int>(entry), F_GETFD) < 0 ||
      fstat(static_cast<int>(entry), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    diagnostics.Line("DMLADDR " + std::to_string(entry) + " leads to no host");
    return nullptr;
  }
  return std::make_unique<ProcessChannel>(static_cast<int>(entry));
}

}  // namespace fand

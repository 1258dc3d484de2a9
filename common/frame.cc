#include "common/frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/channel.h"

namespace fand {
namespace {

using Clock = std::chrono::steady_clock;

// The limits of one frame's read, as a deadline.
class Waiter {
 public:
  explicit Waiter(const FrameWait& w) : wait_(w) {
    if (w.timeout_ms >= 0) deadline_ = Clock::now() + std::chrono::milliseconds(w.timeout_ms);
  }
  // Waits until `fd` can be read. False when the watched peer has gone and nothing is
  // left to read; throws ChannelError when the limit passes first.
  bool Readable(int fd) const {
    if (wait_.timeout_ms < 0 && wait_.watch < 0) return true;  // a blocking read waits
    for (;;) {
      int ms = -1;
      if (wait_.timeout_ms >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        ms = static_cast<int>(std::max<long long>(0, left.count()));
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {wait_.watch, POLLIN, 0}};
      int n = poll(p, wait_.watch >= 0 ? 2 : 1, ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw ChannelError(std::string("poll: ") + std::strerror(errno));
      }
      if (p[0].revents != 0) return true;  // data, an end or an error: the read tells
      if (wait_.watch >= 0 && p[1].revents != 0) return false;
      if (n == 0) {
        char text[64];
        std::snprintf(text, sizeof text, "no answer within %.1f s", wait_.timeout_ms / 1000.0);
        throw ChannelError(text);
      }
    }
  }

 private:
  FrameWait wait_;
  Clock::time_point deadline_{};
};

// Reads exactly n bytes unless the stream ends first; returns how many were read.
std::size_t ReadFull(int fd, std::uint8_t* p, std::size_t n, const Waiter& waiter) {
  std::size_t got = 0;
  while (got < n) {
    if (!waiter.Readable(fd)) break;
    ssize_t r = read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw ChannelError(std::string("read: ") + std::strerror(errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// Waits until `fd` can take more bytes; throws ChannelError when the watched peer has
// ended first (nobody may ever read what is left to write).
void AwaitWritable(int fd, const FrameWait& wait) {
  for (;;) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {wait.watch, POLLIN, 0}};
    int n = poll(p, wait.watch >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ChannelError(std::string("poll: ") + std::strerror(errno));
    }
    if (p[0].revents != 0) return;  // room, or an error that the write tells
    if (wait.watch >= 0 && p[1].revents != 0) {
      throw ChannelError("the program ended without reading its replies");
    }
  }
}

// Writes the n bytes at p, after the first `sent` of them went with sendmsg. Without a
// watch a write blocks as long as it takes; with one, it never blocks: a full socket is
// waited for in poll, beside the watched peer.
void WriteFull(int fd, const std::uint8_t* p, std::size_t n, const FrameWait& wait) {
  int flags = MSG_NOSIGNAL | (wait.watch >= 0 ? MSG_DONTWAIT : 0);
  while (n > 0) {
    ssize_t w = send(fd, p, n, flags);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        AwaitWritable(fd, wait);
        continue;
      }
      throw ChannelError(std::string("write: ") + std::strerror(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

bool ReadFrame(int fd, std::vector<std::uint8_t>& out, const FrameWait& wait) {
  return ReadFrameWithFd(fd, out, nullptr, wait);
}

bool ReadFrameWithFd(int fd, std::vector<std::uint8_t>& out, int* received, const FrameWait& wait) {
  Waiter waiter(wait);
  std::uint8_t len[4];
  std::size_t got = 0;
  if (received) {
    // The descriptor comes with the first byte of the frame.
    *received = -1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec iov{len, 4};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t r = 0;
    if (waiter.Readable(fd)) {
      do {
        r = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
      } while (r < 0 && errno == EINTR);
    }
    if (r < 0) throw ChannelError(std::string("read: ") + std::strerror(errno));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        std::memcpy(received, CMSG_DATA(c), sizeof(int));
      }
    }
    got = static_cast<std::size_t>(r);
    if (got > 0 && got < 4) got += ReadFull(fd, len + got, 4 - got, waiter);
  } else {
    got = ReadFull(fd, len, 4, waiter);
  }
  if (got == 0) return false;
  if (got < 4) throw ChannelError("the stream ends inside a frame length");
  std::uint32_t n = std::uint32_t{len[0]} | std::uint32_t{len[1]} << 8 |
                    std::uint32_t{len[2]} << 16 | std::uint32_t{len[3]} << 24;
  if (n > kMaxFrame) throw ChannelError("frame of " + std::to_string(n) + " bytes is too long");
  out.resize(n);
  if (ReadFull(fd, out.data(), n, waiter) < n) throw ChannelError("the stream ends inside a frame");
  return true;
}

void WriteFrame(int fd, std::span<const std::uint8_t> message, const FrameWait& wait) {
  if (message.size() > kMaxFrame) throw ChannelError("frame too long to send");
  auto n = static_cast<std::uint32_t>(message.size());
  // One buffer, one write in the common case: a frame is never split by another.
  std::vector<std::uint8_t> buf(4 + message.size());
  for (int i = 0; i < 4; ++i) buf[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::memcpy(buf.data() + 4, message.data(), message.size());
  WriteFull(fd, buf.data(), buf.size(), wait);
}

void WriteFrameWithFd(int fd, std::span<const std::uint8_t> message, int pass_fd,
                      const FrameWait& wait) {
  auto n = static_cast<std::uint32_t>(message.size());
  std::vector<std::uint8_t> buf(4 + message.size());
  for (int i = 0; i < 4; ++i) buf[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::memcpy(buf.data() + 4, message.data(), message.size());
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
  int flags = MSG_NOSIGNAL | (wait.watch >= 0 ? MSG_DONTWAIT : 0);
  ssize_t w;
  for (;;) {
    w = sendmsg(fd, &msg, flags);
    if (w >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw ChannelError(std::string("write: ") + std::strerror(errno));
    }
    AwaitWritable(fd, wait);
  }
  if (static_cast<std::size_t>(w) < buf.size()) {
    WriteFull(fd, buf.data() + w, buf.size() - static_cast<std::size_t>(w), wait);
  }
}

}  // namespace fand

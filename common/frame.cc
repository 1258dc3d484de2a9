#include "common/frame.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/channel.h"

namespace fand {
namespace {

// Reads exactly n bytes unless the stream ends first; returns how many were read.
std::size_t ReadFull(int fd, std::uint8_t* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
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

void WriteFull(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw ChannelError(std::string("write: ") + std::strerror(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

bool ReadFrame(int fd, std::vector<std::uint8_t>& out) {
  std::uint8_t len[4];
  std::size_t got = ReadFull(fd, len, 4);
  if (got == 0) return false;
  if (got < 4) throw ChannelError("the stream ends inside a frame length");
  std::uint32_t n = std::uint32_t{len[0]} | std::uint32_t{len[1]} << 8 |
                    std::uint32_t{len[2]} << 16 | std::uint32_t{len[3]} << 24;
  if (n > kMaxFrame) throw ChannelError("frame of " + std::to_string(n) + " bytes is too long");
  out.resize(n);
  if (ReadFull(fd, out.data(), n) < n) throw ChannelError("the stream ends inside a frame");
  return true;
}

void WriteFrame(int fd, std::span<const std::uint8_t> message) {
  if (message.size() > kMaxFrame) throw ChannelError("frame too long to send");
  auto n = static_cast<std::uint32_t>(message.size());
  // One buffer, one write in the common case: a frame is never split by another.
  std::vector<std::uint8_t> buf(4 + message.size());
  for (int i = 0; i < 4; ++i) buf[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::memcpy(buf.data() + 4, message.data(), message.size());
  WriteFull(fd, buf.data(), buf.size());
}

}  // namespace fand

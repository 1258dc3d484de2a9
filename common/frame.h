// Framing of the process channel: each message on the stream is a u32 little-endian
// length followed by that many bytes. Both ends (the program's process channel and
// the host's server) use these helpers.

#ifndef FAND_COMMON_FRAME_H_
#define FAND_COMMON_FRAME_H_

#include <cstdint>
#include <span>
#include <vector>

namespace fand {

// Frames longer than this are refused as corrupt: no request or reply of the protocol
// comes near it.
inline constexpr std::uint32_t kMaxFrame = 1u << 20;

// What a read of a frame may wait for. Every wait of a reader ends: at the limit, or
// when `watch` (a descriptor that becomes readable when the peer process has ended, a
// pidfd) says the peer has gone while nothing is left to read.
struct FrameWait {
  int timeout_ms = -1;  // for the whole frame; -1: no limit
  int watch = -1;       // -1: none
};

// Reads one frame into `out`. Returns false on a clean end of the stream (no byte of a
// new frame read). Throws ChannelError on a read error, a stream that ends inside a
// frame, or a length above kMaxFrame. Retries on EINTR.
// With `wait`, a limit that passes throws ChannelError; a watched peer that has gone
// counts as the end of the stream.
bool ReadFrame(int fd, std::vector<std::uint8_t>& out, const FrameWait& wait = {});

// Writes one frame. Throws ChannelError on a write error (also a closed peer, which
// needs SIGPIPE ignored). Retries on EINTR and short writes. With `wait.watch`, a write
// that would block waits only while the watched peer lives: a peer that has ended
// without reading (while another process keeps the socket open) throws ChannelError.
void WriteFrame(int fd, std::span<const std::uint8_t> message, const FrameWait& wait = {});

// As WriteFrame, passing descriptor `pass_fd` with the frame (SCM_RIGHTS).
void WriteFrameWithFd(int fd, std::span<const std::uint8_t> message, int pass_fd,
                      const FrameWait& wait = {});

// As ReadFrame; a descriptor passed with the frame lands in `*received` (else -1).
bool ReadFrameWithFd(int fd, std::vector<std::uint8_t>& out, int* received,
                     const FrameWait& wait = {});

}  // namespace fand

#endif  // FAND_COMMON_FRAME_H_

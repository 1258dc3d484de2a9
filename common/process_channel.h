// The process channel: how a program started by `fandhost run` reaches its host.
//
// DMLADDR holds the number of an inherited socket. Connect goes over it as a framed
// request (frame.h); the host answers and, when it takes the program over, passes a
// shared memory region (a memfd, SCM_RIGHTS) with the answer. From then on every
// request goes through the region, and the socket only tells each side that the other
// has gone (a hang-up), so that neither waits for a dead peer.
//
// The region (kRegionSize bytes): a header page, the request area, the reply area.
// The program writes a batch into the request area: requests one after the other,
// each a u32 length and the request, the request whose reply the program waits for
// last. Each request is published as soon as it is written: `posted_len` counts the
// bytes of whole requests in the area and `doorbell` changes, so that the host serves
// posted requests while the program goes on. To send the batch the program stores
// `request_len`, bumps `request_seq` and rings the doorbell. The host takes each
// request out of the area into memory of its own before it checks and serves it (the
// program may write to the region at any time), serves in order and stops at the
// first host error: nothing after it is served. When the batch comes it checks what it
// has not taken yet as a whole (a malformed rest is refused with nothing of it served),
// serves it, writes the reply of the last request served into the reply area with
// `reply_len`, sets `posted_len` to 0 and sets `reply_seq` to the batch's number; the
// program starts its next batch at the start of the area only after that.
// Each side waits for the other's word to change (the host for the doorbell, the
// program for `reply_seq`) by spinning a short while and then sleeping on the word as
// a futex; a side that goes to sleep says so in its `*_sleeping` word, and the other
// wakes it only then. A sleeper wakes every kPollMs to look at the socket. When the
// program has gone the host still serves the posted requests that the program had
// written: what the program appended is appended.
//
// The host trusts nothing that the program can write: the region's size is sealed, so
// its pages stay; every length and counter read from the header is checked against the
// areas before use, and each request is copied out before it is checked.

#ifndef FAND_COMMON_PROCESS_CHANNEL_H_
#define FAND_COMMON_PROCESS_CHANNEL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/channel.h"
#include "common/diagnostics.h"

namespace fand {

namespace shm {

inline constexpr std::uint32_t kMagic = 0x4C4D4446;  // "FDML"
inline constexpr std::size_t kHeaderSize = 4096;
inline constexpr std::size_t kRequestArea = 256 * 1024;
inline constexpr std::size_t kReplyArea = 256 * 1024;
inline constexpr std::size_t kRegionSize = kHeaderSize + kRequestArea + kReplyArea;
inline constexpr int kPollMs = 20;

struct Header {
  std::uint32_t magic;
  std::uint32_t region_size;
  // Written by the program.
  alignas(64) std::atomic<std::uint32_t> request_seq;
  std::atomic<std::uint32_t> request_len;
  std::atomic<std::uint32_t> posted_len;  // set to 0 by the host before its reply
  std::atomic<std::uint32_t> doorbell;    // changes with every posted request and batch
  std::atomic<std::uint32_t> program_sleeping;
  // Written by the host.
  alignas(64) std::atomic<std::uint32_t> reply_seq;
  std::atomic<std::uint32_t> host_sleeping;
  std::atomic<std::uint32_t> reply_len;
};
static_assert(sizeof(Header) <= kHeaderSize);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

inline std::uint8_t* RequestArea(void* base) {
  return static_cast<std::uint8_t*>(base) + kHeaderSize;
}
inline std::uint8_t* ReplyArea(void* base) { return RequestArea(base) + kRequestArea; }

// Whether the peer at the other end of socket `fd` has gone (closed its end or died).
bool PeerGone(int fd);

// Waits until `seq` differs from `old`; false when the peer at socket `peer` has gone
// first, or when `watch` (a pidfd of the peer process, -1 for none) says it has ended:
// another process may hold the socket open. `sleeping` is this side's word that tells
// the peer to wake it. While spinning it looks at `seq` after every `pauses` pause
// instructions: a word that the peer writes often (the doorbell, once per posted
// request) is looked at less often, so that the peer's writes need not fetch its cache
// line back from this processor every time.
bool AwaitChange(const std::atomic<std::uint32_t>& seq, std::uint32_t old,
                 std::atomic<std::uint32_t>& sleeping, int peer, int watch = -1, int pauses = 1);

// Sets `seq` to `value` and wakes the peer if `sleeping` says it sleeps.
void Publish(std::atomic<std::uint32_t>& seq, std::uint32_t value,
             std::atomic<std::uint32_t>& sleeping);

// As Publish, without the full fence: for the doorbell of a posted request, on every
// request. A wake-up it misses (the peer went to sleep at the same moment) is made up
// by the next Publish, at the latest that of the batch.
void Nudge(std::atomic<std::uint32_t>& seq, std::uint32_t value,
           std::atomic<std::uint32_t>& sleeping);

// A new region in a memfd, mapped and initialised; the memfd in `*fd`, sealed against
// any change of its size (the peer holds it too). nullptr on failure (errno set).
void* CreateRegion(int* fd);

// Maps the region of memfd `fd`; nullptr when it is not one.
void* MapRegion(int fd);
void UnmapRegion(void* base);

}  // namespace shm

// How long the program waits for an answer over the socket (Connect, and whatever
// follows a Connect that passed no region). A descriptor that is a socket but has no
// host behind it, or a peer that answers part of a frame, must end the run, not hang it.
inline constexpr int kSocketAnswerTimeoutMs = 10000;

// The program's end, at the socket whose number DMLADDR holds. Every wait on the host
// ends: over the socket at `answer_timeout_ms`, in the region when the host has gone.
class ProcessChannel : public Channel {
 public:
  // FAND_PROGRAM_KILL_AFTER=n in the environment, for the kill tests: the program
  // kills itself (SIGKILL) at its operation n + 1, in the shared region.
  explicit ProcessChannel(int fd, int answer_timeout_ms = kSocketAnswerTimeoutMs);
  ~ProcessChannel() override;
  ProcessChannel(const ProcessChannel&) = delete;
  ProcessChannel& operator=(const ProcessChannel&) = delete;

  std::vector<std::uint8_t> Call(std::span<const std::uint8_t> request) override;
  std::span<const std::uint8_t> Exchange(std::span<const std::uint8_t> request) override;
  std::span<const std::uint8_t> Post(std::span<const std::uint8_t> request) override;
  bool Queues() const override { return true; }

  // Sends `batch` as it stands, as the content of the request area, and returns the
  // reply. For tests of what the host does with a batch that is not well formed.
  std::span<const std::uint8_t> SendRawBatch(std::span<const std::uint8_t> batch);

 private:
  std::span<const std::uint8_t> ExchangeOverSocket(std::span<const std::uint8_t> request);
  // Writes the request into the request area and publishes it; with `ring`, tells the
  // host too (not for the request that the batch sends at once).
  void Queue(std::span<const std::uint8_t> request, bool ring);
  std::span<const std::uint8_t> SendBatch();

  void Count();  // the kill hook

  int fd_;
  int answer_timeout_ms_;
  unsigned long kill_after_ = 0;  // 0: never
  unsigned long requests_ = 0;    // in the region
  void* region_ = nullptr;
  shm::Header* header_ = nullptr;
  std::uint32_t seq_ = 0;
  std::uint32_t bell_ = 0;                  // the doorbell's value
  std::size_t len_ = 0;                     // bytes queued in the request area
  std::vector<std::uint8_t> socket_reply_;  // replies before the region exists
};

// The channel at descriptor `entry`, or nullptr (with a line on `diagnostics`) when no
// host is there: the descriptor is not open or is not a socket.
std::unique_ptr<Channel> OpenProcessChannel(long entry, Diagnostics& diagnostics);

}  // namespace fand

#endif  // FAND_COMMON_PROCESS_CHANNEL_H_

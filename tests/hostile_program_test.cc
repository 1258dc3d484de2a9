// A hostile program: one that holds the shared region's memfd and changes what it may
// not, and one that leaves the host's replies unread and ends while a child of its own
// keeps the socket. Each is refused or outlived; the host neither dies nor hangs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/frame.h"
#include "common/process_channel.h"
#include "common/wire.h"
#include "host/engine/server.h"
#include "host/engine/session.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand {
namespace {

using Clock = std::chrono::steady_clock;
using testing::HostDb;
using Bytes = std::vector<std::uint8_t>;

Bytes ConnectRequest() {
  wire::Writer w;
  w.U8(static_cast<std::uint8_t>(wire::Op::kConnect))
      .Raw(wire::kMagic)
      .U16(wire::kProtocolVersion)
      .U8(wire::kInterfaceVersion)
      .U32(77)
      .U32(0);
  return w.Take();
}

// Sends `batch` (requests as the region holds them) as batch number `seq`, its length
// given as `claimed` (the batch's own by default), and returns the host's reply, or
// nothing when the host has gone.
Bytes SendBatch(void* region, int fd, std::uint32_t seq, const Bytes& batch,
                std::size_t claimed = SIZE_MAX) {
  auto* h = static_cast<shm::Header*>(region);
  if (!batch.empty()) std::memcpy(shm::RequestArea(region), batch.data(), batch.size());
  h->request_len.store(static_cast<std::uint32_t>(claimed == SIZE_MAX ? batch.size() : claimed));
  h->request_seq.store(seq);
  shm::Publish(h->doorbell, h->doorbell.load() + 1, h->host_sleeping);
  if (!shm::AwaitChange(h->reply_seq, seq - 1, h->program_sleeping, fd)) return {};
  const std::uint8_t* reply = shm::ReplyArea(region);
  return Bytes(reply, reply + h->reply_len.load());
}

Bytes Batched(const Bytes& request) {
  wire::Writer w;
  w.U32(static_cast<std::uint32_t>(request.size())).Bytes(request.data(), request.size());
  return w.Take();
}

// The program keeps the memfd: it cannot shrink, grow or seal the region (a shrunk
// region ended the host with SIGBUS at its next look at the doorbell); what it can do
// is write, zeros too, and lengths beyond the areas are refused as malformed.
TEST(HostileProgram, TheRegionsSizeAndSealsAreTheHostsAndItsLengthsAreChecked) {
  if (testing::ChannelUnderTest() == testing::TestChannel::kProcess)
    GTEST_SKIP() << "channel-independent";
  HostDb db;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    close(fds[1]);
    {
      host::Session session(db.path(), [](std::string_view) {});
      host::ServeChannel(session, fds[0], [](std::string_view) {});
      session.Finish();
    }
    _exit(0);
  }
  close(fds[0]);
  int program = fds[1];
  WriteFrame(program, ConnectRequest());
  Bytes reply;
  int memfd = -1;
  ASSERT_TRUE(ReadFrameWithFd(program, reply, &memfd));
  ASSERT_GE(memfd, 0);

  EXPECT_NE(ftruncate(memfd, static_cast<off_t>(2 * shm::kRegionSize)), 0)
      << "the region could be grown";
  bool shrunk = ftruncate(memfd, 0) == 0;
  EXPECT_FALSE(shrunk) << "the region could be shrunk";
  // The rest only in a region that is whole: a shrunk one ends this process too.
  [&] {
    if (shrunk) {
      close(memfd);
      return;
    }
    EXPECT_NE(fcntl(memfd, F_ADD_SEALS, F_SEAL_WRITE), 0) << "the region could be sealed";
    // Zeros in every page, the header too: the host reads them as any write.
    EXPECT_EQ(fallocate(memfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                        static_cast<off_t>(shm::kRegionSize)),
              0);

    void* region = mmap(nullptr, shm::kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    close(memfd);
    ASSERT_NE(region, MAP_FAILED);
    wire::Writer message;
    message.U8(static_cast<std::uint8_t>(wire::Op::kHostMessage)).Text("still served");
    Bytes served = SendBatch(region, program, 1, Batched(message.Take()));
    ASSERT_FALSE(served.empty()) << "the host has gone";
    EXPECT_EQ(served[0], static_cast<std::uint8_t>(wire::Status::kOk));

    // A posted length beyond the area is not taken; a batch longer than it is refused.
    auto* h = static_cast<shm::Header*>(region);
    h->posted_len.store(0xFFFFFFF0u);
    shm::Nudge(h->doorbell, h->doorbell.load() + 1, h->host_sleeping);
    Bytes refused = SendBatch(region, program, 2, {}, shm::kRequestArea + 1);
    ASSERT_FALSE(refused.empty()) << "the host has gone";
    EXPECT_EQ(refused[0], static_cast<std::uint8_t>(wire::Status::kHostError));
    munmap(region, shm::kRegionSize);
  }();
  close(program);

  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "the host died of signal " + std::to_string(WTERMSIG(status))
                              : "the host ended with " + std::to_string(WEXITSTATUS(status)));
}

// Before Connect, each Disconnect gets a reply over the socket. A program that sends
// thousands of them without reading and ends while a child holds the socket: the host
// filled the socket, waited in write() for the child to end, and kept the run (and the
// write lock) that long.
TEST(HostileProgram, AProgramThatEndsWithoutReadingItsRepliesDoesNotHoldTheRunOpen) {
  if (testing::ChannelUnderTest() == testing::TestChannel::kProcess)
    GTEST_SKIP() << "channel-independent";
  HostDb db;
  std::string frames = db.path() + ".frames";
  {
    std::ofstream out(frames, std::ios::binary);
    const char disconnect[] = {1, 0, 0, 0, static_cast<char>(wire::Op::kDisconnect)};
    for (int i = 0; i < 20000; ++i) out.write(disconnect, sizeof disconnect);
  }
  Clock::time_point t0 = Clock::now();
  testing::RunResult r = testing::RunCommand(
      {testing::BinPath("fandhost"), "run", "--quiet", db.path(), "/bin/sh", "-c",
       "cat '" + frames + "' >&$DMLADDR; sleep 4 >/dev/null 2>&1 & exit 0"});
  auto took = Clock::now() - t0;
  unlink(frames.c_str());
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_LT(took, std::chrono::milliseconds(2000)) << r.output;
  EXPECT_NE(r.output.find("the program ended without reading its replies"), std::string::npos)
      << r.output;
}

}  // namespace
}  // namespace fand

// Fuzz target: the host's request decoder. A host Session over the fixture database
// serves what the input holds, either request by request (Serve of request_decoder.h,
// as the direct channel calls it) or as batches in the shared region of the process
// channel, checked and served by the host's server exactly as for a program.
//
// Input: one mode byte, then pieces (fixture.h): mode bit 0 clear, each piece is one
// request; set, the host is first connected and each piece is the content of one
// batch (requests each behind a u32 length).
//
// Beyond the sanitizers, the target checks that every reply is one of the three forms
// of the protocol, decoded whole, and that each message the host shows is one line.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/process_channel.h"
#include "common/wire.h"
#include "fuzz/fixture.h"
#include "host/engine/request_decoder.h"
#include "host/engine/server.h"
#include "host/engine/session.h"

namespace {

using namespace fand;

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_request: %s\n", what);
    std::abort();
  }
}

// Returns whether the reply ends the link (a protocol error).
bool CheckReply(std::span<const std::uint8_t> reply) {
  Require(!reply.empty(), "empty reply");
  wire::Reader r(reply.subspan(1));
  try {
    switch (static_cast<wire::Status>(reply[0])) {
      case wire::Status::kOk:
        return false;
      case wire::Status::kHostError: {
        std::uint16_t code = r.U16();
        r.Text();
        Require(r.AtEnd(), "bytes after a host error");
        return code == wire::kErrProtocol;
      }
      case wire::Status::kRefused:
        r.Text();
        Require(r.AtEnd(), "bytes after a refusal");
        return true;
    }
  } catch (const wire::DecodeError&) {
    Require(false, "a host error or refusal that does not decode");
  }
  Require(false, "unknown reply status");
  return true;
}

void Sink(std::string_view line) {
  Require(line.find('\n') == std::string_view::npos && line.find('\r') == std::string_view::npos,
          "a host message of more than one line");
}

bool HasDisconnect(std::span<const std::uint8_t> batch) {
  std::size_t at = 0;
  while (batch.size() - at >= 4) {
    std::uint32_t n = std::uint32_t{batch[at]} | std::uint32_t{batch[at + 1]} << 8 |
                      std::uint32_t{batch[at + 2]} << 16 | std::uint32_t{batch[at + 3]} << 24;
    at += 4;
    if (n > batch.size() - at) return false;
    if (n > 0 && batch[at] == static_cast<std::uint8_t>(wire::Op::kDisconnect)) return true;
    at += n;
  }
  return false;
}

void ServeDirect(host::Session& session, fuzz::Pieces& in) {
  wire::Writer out;
  while (!in.empty()) {
    host::Serve(session, in.Piece(), out);
    CheckReply(out.bytes());
  }
}

void ServeBatches(host::Session& session, fuzz::Pieces& in) {
  int fds[2];
  Require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  std::atomic<bool> host_done{false};
  std::thread host([&] {
    host::ServeChannel(session, fds[0], Sink);
    host_done = true;
    close(fds[0]);
  });
  {
    ProcessChannel channel(fds[1]);
    wire::Writer connect;
    connect.U8(static_cast<std::uint8_t>(wire::Op::kConnect))
        .Raw(wire::kMagic)
        .U16(wire::kProtocolVersion)
        .U8(wire::kInterfaceVersion)
        .U32(1)
        .U32(0);
    std::span<const std::uint8_t> reply = channel.Exchange(connect.bytes());
    Require(!reply.empty() && reply[0] == 0, "the fixture host refused Connect");
    bool ended = false;
    while (!in.empty() && !ended && !host_done) {
      std::span<const std::uint8_t> batch = in.Piece();
      try {
        ended = CheckReply(channel.SendRawBatch(batch)) || HasDisconnect(batch);
      } catch (const ChannelError&) {
        ended = true;
      }
    }
    if (!ended && !host_done) {
      // Ends the host at once; a host left to find the program gone would look only
      // every few milliseconds.
      const std::uint8_t disconnect[] = {1, 0, 0, 0,
                                         static_cast<std::uint8_t>(wire::Op::kDisconnect)};
      try {
        channel.SendRawBatch(disconnect);
      } catch (const ChannelError&) {
      }
    }
  }  // closes the program's end: the host sees the program gone
  host.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Pieces in(data, size);
  std::uint8_t mode = in.Byte();
  host::Session session(fuzz::FixtureDatabase(), Sink);
  if (mode & 1) {
    ServeBatches(session, in);
  } else {
    ServeDirect(session, in);
  }
  return 0;  // the session rolls back: the fixture stays as it was
}

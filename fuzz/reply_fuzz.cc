// Fuzz target: the program side's reply decoder. A script of host operations, chosen
// by the input, runs through the host interface layer (common/dml.h) under RunHosted,
// as a posting program does; every reply comes from the input. Either a channel that
// hands out the input's pieces as replies (queueing posted requests or not, so that
// the record copies, read-ahead windows and search memos are all used), or the process
// channel over a socket whose peer has written the input as its stream of frames.
//
// Input: one mode byte, then a sequence of operation bytes, each followed by what the
// operation takes from the input (handles, a reply piece).
//
// The program must end with one of its exit codes, never crash or hang: a reply that
// does not decode is the program's clear failure.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/console.h"
#include "common/dml.h"
#include "common/process_channel.h"
#include "common/startup.h"
#include "common/text.h"
#include "fuzz/fixture.h"

namespace {

using namespace fand;

class NullConsole : public Console {
 public:
  void WriteLine(std::string_view) override {}
  void WaitForEnter() override {}
  void DrawProgress(std::string_view) override {}
  void EndProgress() override {}
};

// Replies are the input's pieces; an input that is used up is a host that has gone.
class PieceChannel : public Channel {
 public:
  PieceChannel(fuzz::Pieces& in, bool queues) : in_(in), queues_(queues) {}
  std::vector<std::uint8_t> Call(std::span<const std::uint8_t> request) override {
    std::span<const std::uint8_t> r = Exchange(request);
    return {r.begin(), r.end()};
  }
  std::span<const std::uint8_t> Exchange(std::span<const std::uint8_t>) override {
    if (in_.empty()) throw ChannelError("the host has gone");
    std::span<const std::uint8_t> p = in_.Piece();
    reply_.assign(p.begin(), p.end());
    return reply_;
  }
  std::span<const std::uint8_t> Post(std::span<const std::uint8_t> request) override {
    if (queues_) return {};
    return Exchange(request);
  }
  bool Queues() const override { return queues_; }

 private:
  fuzz::Pieces& in_;
  bool queues_;
  std::vector<std::uint8_t> reply_;
};

// The operations of a posting program, in an order and with handles the input picks.
void Script(Dml& dml, fuzz::Pieces& in) {
  SearchValue search;
  while (!in.empty()) {
    std::uint8_t op = in.Byte();
    FileHandle file{in.Byte() % 4u};
    FieldHandle field{in.Byte() % 8u};
    switch (op % 22) {
      case 0:
        dml.FileByName("Stock"_k);
        break;
      case 1:
        dml.FieldByName(file, "Příjem"_k);
        break;
      case 2:
        dml.OpenFile(file, 0);
        break;
      case 3:
        dml.OpenForWriting(file);
        break;
      case 4:
        dml.CloseFile(file);
        break;
      case 5:
        dml.ReadRecord(file);
        break;
      case 6:
        dml.SeekRecord(file, static_cast<std::int8_t>(in.Byte()));
        break;
      case 7:
        dml.AtEnd(file);
        break;
      case 8:
        dml.RecordCount(file);
        break;
      case 9:
        dml.CurrentRecNo(file);
        break;
      case 10:
        dml.HandleRecordCount(file);
        break;
      case 11:
        dml.GetString(file, field);
        break;
      case 12:
        dml.GetReal(file, field);
        break;
      case 13:
        dml.GetBoolean(file, field);
        break;
      case 14:
        dml.SetString(file, field, "Šroub"_k);
        break;
      case 15:
        dml.SetReal(file, field, Real(2.5));
        break;
      case 16:
        dml.AppendRecord(file);
        break;
      case 17:
        dml.KeyByName(file, ""_k);
        break;
      case 18:
        dml.KeySetString(search, "A1"_k, 1 + in.Byte() % 9);
        break;
      case 19:
        dml.KeySearch(file, KeyHandle{in.Byte() % 3u}, search);
        break;
      case 20:
        dml.HostMessage("zpráva"_k);
        break;
      case 21:
        dml.SetBufferFirstByte(file, in.Byte());
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Pieces in(data, size);
  std::uint8_t mode = in.Byte();
  NullConsole console;
  HostedRun run;
  run.dmladdr = "7";
  run.console = &console;
  int peer = -1;
  if (mode % 3 == 2) {
    // The stream of frames: the rest of the input as the host's end wrote it.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    peer = fds[0];
    std::span<const std::uint8_t> stream = in.Rest();
    if (!stream.empty() &&
        write(peer, stream.data(), stream.size()) != static_cast<ssize_t>(stream.size())) {
      std::abort();
    }
    shutdown(peer, SHUT_WR);
    run.open_channel = [fd = fds[1]](long) -> std::unique_ptr<Channel> {
      return std::make_unique<ProcessChannel>(fd);
    };
    // The script's choices come from a copy of the stream: enough to drive it.
    fuzz::Pieces script(stream.data(), stream.size());
    int code = RunHosted(run, [&](Dml& dml, Console&) { Script(dml, script); });
    if (code != 0 && code != 1 && code != 210) std::abort();
    close(peer);
    return 0;
  }
  PieceChannel channel(in, mode % 3 == 1);
  run.open_channel = [&](long) -> std::unique_ptr<Channel> {
    // RunHosted owns what it opens; hand it a forwarder to the channel above.
    struct Forward : Channel {
      explicit Forward(Channel& c) : c(c) {}
      std::vector<std::uint8_t> Call(std::span<const std::uint8_t> r) override { return c.Call(r); }
      std::span<const std::uint8_t> Exchange(std::span<const std::uint8_t> r) override {
        return c.Exchange(r);
      }
      std::span<const std::uint8_t> Post(std::span<const std::uint8_t> r) override {
        return c.Post(r);
      }
      bool Queues() const override { return c.Queues(); }
      Channel& c;
    };
    return std::make_unique<Forward>(channel);
  };
  int code = RunHosted(run, [&](Dml& dml, Console&) { Script(dml, in); });
  if (code != 0 && code != 1 && code != 210) std::abort();
  return 0;
}

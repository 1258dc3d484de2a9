#include "common/process_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>

#include "common/frame.h"

namespace fand {
namespace {

// How long the first reply (the answer to Connect) may take. A descriptor that is a
// socket but has no host behind it must end in a refusal, not a hang.
constexpr int kHandshakeTimeoutMs = 10000;

class ProcessChannel : public Channel {
 public:
  explicit ProcessChannel(int fd) : fd_(fd) {}

  std::vector<std::uint8_t> Call(std::span<const std::uint8_t> request) override {
    WriteFrame(fd_, request);
    if (first_) {
      first_ = false;
      pollfd p{fd_, POLLIN, 0};
      int n = poll(&p, 1, kHandshakeTimeoutMs);
      if (n <= 0) throw ChannelError("no answer from the host at DMLADDR");
    }
    std::vector<std::uint8_t> reply;
    if (!ReadFrame(fd_, reply)) throw ChannelError("the host closed the channel");
    return reply;
  }

 private:
  int fd_;
  bool first_ = true;
};

}  // namespace

std::unique_ptr<Channel> OpenProcessChannel(long entry) {
  // A host that has gone must show up as an error of the call, not kill the program.
  std::signal(SIGPIPE, SIG_IGN);
  struct stat st {};
  if (entry > 0x7FFFFFFF || fcntl(static_cast<int>(entry), F_GETFD) < 0 ||
      fstat(static_cast<int>(entry), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    std::fprintf(stderr, "DMLADDR %ld leads to no host\n", entry);
    return nullptr;
  }
  return std::make_unique<ProcessChannel>(static_cast<int>(entry));
}

}  // namespace fand

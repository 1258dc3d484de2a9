// SHA-256 (FIPS 180-4), for the digests of the run log. Incremental: Add any number
// of times, then Hex or Bytes once.
//
// The blocks are hashed with the processor's SHA instructions where it has them (x86-64),
// else by the portable code; both give the same digest.

#ifndef FAND_HOST_RUNS_SHA256_H_
#define FAND_HOST_RUNS_SHA256_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fand::host {

class Sha256 {
 public:
  enum class Engine {
    kFastest,   // the processor's SHA instructions where there are any
    kPortable,  // plain C++ everywhere (for tests of it on any machine)
  };

  explicit Sha256(Engine engine = Engine::kFastest);
  void Add(std::string_view bytes);
  // The digest as 64 lowercase hex digits. Ends the hash: Add must not follow.
  std::string Hex();
  // The digest as its 32 bytes. Ends the hash as Hex does.
  std::array<std::uint8_t, 32> Bytes();

 private:
  // Adds the padding and the length: h_ is the digest then.
  void Pad();
  // Hashes `blocks` blocks of 64 bytes at `p`.
  void Blocks(const std::uint8_t* p, std::size_t blocks);

  bool instructions_;  // the processor's SHA instructions hash the blocks

  std::array<std::uint32_t, 8> h_;
  std::array<std::uint8_t, 64> buf_{};
  std::size_t used_ = 0;      // bytes in buf_
  std::uint64_t length_ = 0;  // bytes added in all
};

}  // namespace fand::host

#endif  // FAND_HOST_RUNS_SHA256_H_

/*
 * Out-of-line half of the message coding: growing the Writer's storage, reporting truncated input,
 * and passing Reals as six bytes.
 */
#include "common/wire.h"

#include <algorithm>

namespace fand::wire {

// Doubling keeps repeated appends cheap; the second bound guarantees room, so an empty buffer
// asked for 1 byte gets 65.
void Writer::Grow(std::size_t n) { buf_.resize(std::max(2 * buf_.size(), len_ + n + 64)); }

Writer& Writer::RealValue(Real r) {
  auto b = r.ToBytes();
  return Bytes(b.data(), b.size());
}

void Reader::EndsEarly() { throw DecodeError("message ends early"); }

Real Reader::RealValue() {
  Need(6);
  std::array<std::uint8_t, 6> b{};
  for (int i = 0; i < 6; ++i) b[i] = data_[pos_ + i];
  pos_ += 6;
  return Real::FromBytes(b);
}

}  // namespace fand::wire

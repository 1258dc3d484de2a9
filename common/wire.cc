#include "common/wire.h"

namespace fand::wire {

Writer& Writer::Text(std::string_view s) {
  if (s.size() > 255) s = s.substr(0, 255);
  U8(static_cast<std::uint8_t>(s.size()));
  return Raw(s);
}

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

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

std::uint8_t Reader::U8() {
  Need(1);
  return data_[pos_++];
}

std::uint16_t Reader::U16() {
  Need(2);
  std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
  pos_ += 2;
  return v;
}

std::uint32_t Reader::U32() {
  Need(4);
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{data_[pos_ + i]} << (8 * i);
  pos_ += 4;
  return v;
}

std::string_view Reader::Text() {
  std::size_t n = U8();
  return Raw(n);
}

std::string_view Reader::Raw(std::size_t n) {
  Need(n);
  std::string_view s(reinterpret_cast<const char*>(data_.data() + pos_), n);
  pos_ += n;
  return s;
}

Real Reader::RealValue() {
  Need(6);
  std::array<std::uint8_t, 6> b{};
  for (int i = 0; i < 6; ++i) b[i] = data_[pos_ + i];
  pos_ += 6;
  return Real::FromBytes(b);
}

}  // namespace fand::wire

#include "common/real.h"

#include <charconv>
#include <cmath>

namespace fand {

std::array<std::uint8_t, 6> Real::ToBytes() const {
  std::array<std::uint8_t, 6> out{};
  if (v_ == 0) return out;
  auto bits = std::bit_cast<std::uint64_t>(v_);
  int exp = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
  std::uint64_t frac39 = (bits & ((std::uint64_t{1} << 52) - 1)) >> 13;
  out[0] = static_cast<std::uint8_t>(exp + 129);
  for (int i = 0; i < 5; ++i) out[1 + i] = static_cast<std::uint8_t>(frac39 >> (8 * i));
  if (bits >> 63) out[5] |= 0x80;
  return out;
}

Real Real::FromBytes(const std::array<std::uint8_t, 6>& b) {
  if (b[0] == 0) return Real();
  std::uint64_t frac39 = 0;
  for (int i = 0; i < 5; ++i) frac39 |= std::uint64_t{b[1 + i]} << (8 * i);
  std::uint64_t sign = (frac39 >> 39) & 1;
  frac39 &= (std::uint64_t{1} << 39) - 1;
  std::uint64_t exp = static_cast<std::uint64_t>(b[0] - 129 + 1023);
  std::uint64_t bits = (sign << 63) | (exp << 52) | (frac39 << 13);
  return Real::FromExact(std::bit_cast<double>(bits));
}

Real Int(Real x) { return Real(std::trunc(x.value())); }
Real Frac(Real x) { return x - Int(x); }
Real Round(Real x) { return Real(std::round(x.value())); }

Real RoundHundredthsFraction(Real x) { return Int(x) + Round(Frac(x) * Real(100)) / Real(100); }

Real RoundHundredthsWhole(Real x) { return Round(x * Real(100)) / Real(100); }

std::string FormatReal(Real x) {
  // The shortest decimal that reads back to the same 6-byte value, so that 0.1 is
  // written "0.1" and not as the digits of the double that holds it; plain decimal
  // notation where the magnitude allows it.
  char buf[400];
  auto reads_back = [&](char* end) {
    double back = 0;
    std::from_chars(buf, end, back);
    try {
      return Real(back) == x;
    } catch (const RangeError&) {
      return false;  // a short candidate rounded up past the largest Real
    }
  };
  double a = std::fabs(x.value());
  if (a == 0) return "0";
  if (a >= 1e-6 && a < 1e15) {
    for (int decimals = 0; decimals <= 24; ++decimals) {
      char* end =
          std::to_chars(buf, buf + sizeof buf, x.value(), std::chars_format::fixed, decimals).ptr;
      if (reads_back(end)) return std::string(buf, end);
    }
  }
  for (int digits = 1; digits <= 17; ++digits) {
    char* end =
        std::to_chars(buf, buf + sizeof buf, x.value(), std::chars_format::general, digits).ptr;
    if (reads_back(end)) return std::string(buf, end);
  }
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, x.value()).ptr);
}

}  // namespace fand

// Real: the number type of every amount, quantity, price, date and counter.
//
// Invariant: a Real always holds a value of the 6-byte format (40-bit significand,
// exponent byte 1..255 with bias 129, no denormals), kept in a double that equals it
// exactly. Each +, -, *, / is computed in IEEE double and narrowed at once to the
// nearest 6-byte value (ties to even). Constants are narrowed the same way, so
// Real(0.02) is the 6-byte value nearest to 0.02. Results are reproducible bit for bit.
//
// A result beyond the format's range, or a division by zero, throws RangeError; the
// programs turn it into an error stop that names the value's kind.

#ifndef FAND_COMMON_REAL_H_
#define FAND_COMMON_REAL_H_

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace fand {

// A value left the range that the programs handle. what() is a short name of the
// kind of value ("Real", "deleni nulou"), in plain ASCII.
class RangeError : public std::runtime_error {
 public:
  explicit RangeError(const char* kind) : std::runtime_error(kind) {}
};

class Real {
 public:
  constexpr Real() = default;
  constexpr Real(double d) : v_(Narrow(d)) {}  // NOLINT: constants narrow per the format
  constexpr Real(int i) : v_(Narrow(static_cast<double>(i))) {}  // NOLINT: exact

  constexpr double value() const { return v_; }

  // The 6-byte form: byte 0 exponent (bias 129, 0 means zero), bytes 1..5 the
  // fraction least significant first, top bit of byte 5 the sign.
  std::array<std::uint8_t, 6> ToBytes() const;
  static Real FromBytes(const std::array<std::uint8_t, 6>& b);

  friend constexpr Real operator+(Real a, Real b) { return Real(a.v_ + b.v_); }
  friend constexpr Real operator-(Real a, Real b) { return Real(a.v_ - b.v_); }
  friend constexpr Real operator*(Real a, Real b) { return Real(a.v_ * b.v_); }
  friend constexpr Real operator/(Real a, Real b) {
    if (b.v_ == 0) throw RangeError("deleni nulou");
    return Real(a.v_ / b.v_);
  }
  constexpr Real operator-() const { return FromExact(-v_ + 0.0); }
  Real& operator+=(Real o) { return *this = *this + o; }
  Real& operator-=(Real o) { return *this = *this - o; }

  friend constexpr bool operator==(Real a, Real b) { return a.v_ == b.v_; }
  friend constexpr std::partial_ordering operator<=>(Real a, Real b) { return a.v_ <=> b.v_; }

  // Narrows a double to the nearest 6-byte value; throws RangeError beyond the range.
  static constexpr double Narrow(double d);
  // Whether `d` is a 6-byte value already, bit for bit (what Narrow leaves as it is):
  // zero without a sign, or an exponent of the range with the significand's 13 low
  // bits clear.
  static constexpr bool IsSixByte(double d) {
    const auto bits = std::bit_cast<std::uint64_t>(d);
    const std::uint64_t exp = (bits >> 52) & 0x7FF;
    return bits == 0 || ((bits & 0x1FFF) == 0 && exp - (1023 - 128) <= 254);
  }

 private:
  static constexpr Real FromExact(double d) {
    Real r;
    r.v_ = d;
    return r;
  }
  double v_ = 0.0;
};

constexpr double Real::Narrow(double d) {
  auto bits = std::bit_cast<std::uint64_t>(d);
  std::uint64_t sign = bits >> 63;
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
  if (exp == 0x7FF) throw RangeError("Real");
  if (exp == 0) return 0.0;  // zero, or a double denormal: far below the 6-byte range
  if (exp - 1023 + 129 < 1) {
    // Below the smallest 6-byte magnitude 2^-128 (there are no denormals): the nearest
    // value is that smallest one above half of it, 0 from half of it down (the exact
    // half goes to 0). Zero has no sign.
    if (exp - 1023 == -129 && mant != 0) {
      return std::bit_cast<double>((sign << 63) | (std::uint64_t{1023 - 128} << 52));
    }
    return 0.0;
  }
  // 53-bit significand down to 40 bits, ties to even.
  std::uint64_t m = mant | (std::uint64_t{1} << 52);
  std::uint64_t dropped = m & 0x1FFF;
  m >>= 13;
  if (dropped > 0x1000 || (dropped == 0x1000 && (m & 1))) ++m;
  if (m == (std::uint64_t{1} << 40)) {
    m >>= 1;
    ++exp;
  }
  int e2 = exp - 1023;  // value = m / 2^39 * 2^e2
  if (e2 + 129 > 255) throw RangeError("Real");
  std::uint64_t out = (sign << 63) | (static_cast<std::uint64_t>(exp) << 52) |
                      ((m << 13) & ((std::uint64_t{1} << 52) - 1));
  return std::bit_cast<double>(out);
}

// Int(x): the integer part, towards zero. Frac(x) = x - Int(x), with the sign of x.
Real Int(Real x);
Real Frac(Real x);
// Round(x): the nearest integer, halves away from zero, for any value in the range.
Real Round(Real x);

// Rounding to hundredths. Fraction form (journal amounts): Int(x) + Round(Frac(x)*100)/100.
// Whole form (overhead split): Round(x*100)/100.
Real RoundHundredthsFraction(Real x);
Real RoundHundredthsWhole(Real x);

// Decimal text of a Real: the shortest form that reads back to the same Real.
std::string FormatReal(Real x);

}  // namespace fand

#endif  // FAND_COMMON_REAL_H_

// Reals: the 6-byte format, narrowing of every operation, Int/Frac/Round and the two
// forms of rounding to hundredths.

#include <gtest/gtest.h>

#include <cmath>

#include "common/real.h"

namespace fand {
namespace {

using Bytes = std::array<std::uint8_t, 6>;

TEST(RealTest, SixByteLayout) {
  struct Case {
    double value;
    Bytes bytes;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0.0, {0, 0, 0, 0, 0, 0}},
           {1.0, {0x81, 0, 0, 0, 0, 0}},
           {-1.0, {0x81, 0, 0, 0, 0, 0x80}},
           {0.5, {0x80, 0, 0, 0, 0, 0}},
           {100.0, {0x87, 0, 0, 0, 0, 0x48}},
           {-2.125, {0x82, 0, 0, 0, 0, 0x88}},
       }) {
    Real r(c.value);
    EXPECT_EQ(r.ToBytes(), c.bytes) << c.value;
    EXPECT_EQ(Real::FromBytes(c.bytes).value(), c.value);
  }
}

TEST(RealTest, RoundTripsAndNarrowing) {
  for (double d : {0.1, 0.02, 123456.789, -1e-30, 1.7e38, 3e-39, 98765432.1}) {
    Real r(d);
    EXPECT_EQ(Real::FromBytes(r.ToBytes()), r) << d;
    EXPECT_NEAR(r.value(), d, std::abs(d) * 1e-11) << d;
  }
  // Exactly halfway between two 6-byte values: ties go to the even significand.
  EXPECT_EQ(Real(1.0 + std::ldexp(1.0, -40)).value(), 1.0);
  EXPECT_EQ(Real(1.0 + 3 * std::ldexp(1.0, -40)).value(), 1.0 + std::ldexp(1.0, -38));
  // 0.1 is not a 6-byte value: the constant is the nearest one, not the double.
  EXPECT_NE(Real(0.1).value(), 0.1);
  EXPECT_EQ(Real(0.1) + Real(0.2), Real(Real(0.1).value() + Real(0.2).value()));
}

TEST(RealTest, RangeLimits) {
  EXPECT_THROW(Real(1e39), RangeError);
  EXPECT_THROW(Real(1e38) * Real(10), RangeError);
  EXPECT_EQ(Real(1e-40).value(), 0.0);  // below the smallest value: no denormals
  try {
    (void)(Real(1) / Real(0));
    FAIL() << "division by zero went through";
  } catch (const RangeError& e) {
    EXPECT_STREQ(e.what(), "deleni nulou");
  }
}

TEST(RealTest, EveryExponentAndFractionEdgeGoesThroughSixBytes) {
  for (int e = 1; e <= 255; ++e) {
    for (std::uint64_t f : {std::uint64_t{0}, std::uint64_t{1}, (std::uint64_t{1} << 39) - 1}) {
      for (bool negative : {false, true}) {
        Bytes b{static_cast<std::uint8_t>(e)};
        for (int i = 0; i < 5; ++i) b[1 + i] = static_cast<std::uint8_t>(f >> (8 * i));
        if (negative) b[5] |= 0x80;
        double expected = std::ldexp(1.0 + std::ldexp(static_cast<double>(f), -39), e - 129);
        if (negative) expected = -expected;
        Real r = Real::FromBytes(b);
        EXPECT_EQ(r.value(), expected) << e << " " << f;
        EXPECT_EQ(r.ToBytes(), b) << e << " " << f;
        EXPECT_EQ(Real(expected).value(), expected) << e << " " << f;  // already a 6-byte value
      }
    }
  }
}

// IsSixByte tells, without narrowing, what Narrow leaves bit for bit: every exponent of
// a double, with and without a sign, with significands at the 40-bit edge.
TEST(RealTest, IsSixByteIsWhatNarrowingLeavesAsItIs) {
  auto narrows_to_itself = [](double d) {
    try {
      return std::bit_cast<std::uint64_t>(Real::Narrow(d)) == std::bit_cast<std::uint64_t>(d);
    } catch (const RangeError&) {
      return false;
    }
  };
  for (std::uint64_t e = 0; e < 0x800; ++e) {
    for (std::uint64_t m :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x1000}, std::uint64_t{0x2000},
          (std::uint64_t{1} << 52) - 0x2000, (std::uint64_t{1} << 52) - 1}) {
      for (std::uint64_t sign : {std::uint64_t{0}, std::uint64_t{1}}) {
        const double d = std::bit_cast<double>(sign << 63 | e << 52 | m);
        EXPECT_EQ(Real::IsSixByte(d), narrows_to_itself(d)) << e << " " << m << " " << sign;
      }
    }
  }
}

TEST(RealTest, RangeEdgesNarrowToTheNearestValueAndZeroHasNoSign) {
  const double smallest = std::ldexp(1.0, -128);
  const double largest = std::ldexp(2.0 - std::ldexp(1.0, -39), 126);
  struct Case {
    double in;
    double out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {smallest, smallest},
           {smallest * (1 - std::ldexp(1.0, -45)), smallest},  // rounds up into the range
           {smallest * 0.75, smallest},                        // nearer the smallest than 0
           {-smallest * 0.75, -smallest},
           {smallest * 0.5000001, smallest},
           {smallest * 0.5, 0},  // the exact half
           {smallest * 0.4, 0},
           {-smallest * 0.4, 0},
           {largest, largest},
           {-largest, -largest},
           {largest + std::ldexp(1.0, 85), largest},  // below half a step: stays
           {-0.0, 0},
       }) {
    Real r(c.in);
    EXPECT_EQ(r.value(), c.out) << c.in;
    EXPECT_FALSE(std::signbit(r.value()) && r.value() == 0) << c.in;
  }
  // Half a step above the largest value ties to the even significand, 2^127: beyond.
  EXPECT_THROW(Real(largest + std::ldexp(1.0, 86)), RangeError);
  EXPECT_THROW(Real(-largest - std::ldexp(1.0, 86)), RangeError);
  EXPECT_EQ(Real(largest).ToBytes(), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}));
  EXPECT_EQ(Real(-smallest).ToBytes(), (Bytes{0x01, 0, 0, 0, 0, 0x80}));
  for (Real zero : {Real(-1) * Real(0), -Real(0), Real(-2.5) + Real(2.5), Real(-0.0)}) {
    EXPECT_FALSE(std::signbit(zero.value()));
    EXPECT_EQ(zero.ToBytes(), Bytes{});
  }
}

TEST(RealTest, IntFracRound) {
  EXPECT_EQ(Int(Real(-2.7)), Real(-2));
  EXPECT_EQ(Frac(Real(-2.125)), Real(-0.125));
  EXPECT_EQ(Round(Real(2.5)), Real(3));
  EXPECT_EQ(Round(Real(-2.5)), Real(-3));
  EXPECT_EQ(Round(Real(34.5)), Real(35));
  EXPECT_EQ(Round(Real(-34.5)), Real(-35));
  // Past the 32-bit range Round still follows its rule.
  EXPECT_EQ(Round(Real(5e12 + 0.5)), Real(5e12 + 1));
}

TEST(RealTest, RoundingToHundredths) {
  struct Case {
    double in;
    double fraction_form;
  };
  for (const Case& c : std::initializer_list<Case>{
           {2.125, 2.13},
           {-2.125, -2.13},
           {7.375, 7.38},
           {12.375, 12.38},
           {-1.237, -1.24},
           {0.125, 0.13},
           {-2.375, -2.38},
           {0.004, 0},
           {-0.004, 0},
           {100, 100},
       }) {
    EXPECT_EQ(RoundHundredthsFraction(Real(c.in)), Real(c.fraction_form)) << c.in;
    EXPECT_EQ(RoundHundredthsWhole(Real(c.in)), Real(c.fraction_form)) << c.in;
  }
  // The fraction form handles amounts whose hundredths leave the 32-bit range.
  EXPECT_EQ(RoundHundredthsFraction(Real(3e10 + 0.125)), Real(3e10) + Real(0.13));
}

TEST(RealTest, OverheadSplitRoundsTheWholeValue) {
  // 121.00 with 10 % overhead: 121 / 1.1 = 110.
  Real proc(10);
  Real without = RoundHundredthsWhole(Real(121) / ((proc + Real(100)) / Real(100)));
  EXPECT_EQ(without, Real(110));
  EXPECT_EQ(RoundHundredthsWhole(Real(121) / ((Real(21) + Real(100)) / Real(100))), Real(100));
}

TEST(RealTest, DecimalTextIsTheShortestThatReadsBack) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0.1, "0.1"},
           {2.13, "2.13"},
           {100, "100"},
           {-0.125, "-0.125"},
           {0.02, "0.02"},
           {123456789.25, "123456789.25"},
           {1e30, "1e+30"},
       }) {
    EXPECT_EQ(FormatReal(Real(c.value)), c.text);
  }
}

}  // namespace
}  // namespace fand

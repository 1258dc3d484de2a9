/*
 * Turns bytes fed in pieces into a SHA-256 digest. The constructor chooses between the portable
 * rounds and the processor's, and Blocks sends whole 64-byte blocks to the chosen one; both take
 * and leave the words of h_ in the same order. Add hashes full blocks at once and keeps the tail
 * in buf_. Hex and Bytes close the message with Pad, which changes h_, so an object yields one
 * digest and is then spent.
 */
#include "host/runs/sha256.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define FAND_SHA256_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace fand::host {
namespace {

constexpr std::uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void PortableBlocks(std::array<std::uint32_t, 8>& state, const std::uint8_t* p,
                    std::size_t blocks) {
  for (; blocks > 0; --blocks, p += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      // The standard reads the message as big-endian words, whatever the machine's order: bytes 61
      // 62 63 80 become 0x61626380.
      w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
             (std::uint32_t{p[4 * i + 2]} << 8) | std::uint32_t{p[4 * i + 3]};
    }
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4],
                  f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
      std::uint32_t ch = (e & f) ^ (~e & g);
      std::uint32_t t1 = h + s1 + ch + kK[i] + w[i];
      std::uint32_t s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
      std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      std::uint32_t t2 = s0 + maj;
      h = g;
      g = f;
      f = e;
      // The order of these moves matters: e needs the old d, so it is set after f has taken the
      // old e and before d is overwritten.
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Adding the state the block began with chains the blocks; the sums wrap modulo 2^32, as the
    // standard wants.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#ifdef FAND_SHA256_X86

// Whether the processor has the SHA extensions and the SSSE3 and SSE4.1 shuffles and
// blends that go with them.
bool HasShaInstructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  bool sha = b & (1u << 29);
  return ssse3 && sse41 && sha;
}

// The same rounds with the SHA instructions. The state is kept as the instructions
// want it: one register of A, B, E, F and one of C, D, G, H.
__attribute__((target("sha,ssse3,sse4.1"))) void InstructionBlocks(
    std::array<std::uint32_t, 8>& state, const std::uint8_t* p, std::size_t blocks) {
  const __m128i big_endian = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  // Register names read from the highest lane to the lowest. Swapping within pairs gives c d a b,
  // reversing the other register gives e f g h, and their halves are then joined.
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  for (; blocks > 0; --blocks, p += 64) {
    __m128i abef_before = abef, cdgh_before = cdgh;
    __m128i w[16];  // the message schedule, four words each
    for (int g = 0; g < 16; ++g) {
      if (g < 4) {
        w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)),
                                big_endian);
      } else {
        // The recurrence of the portable code, four words at once: msg1 gives w[i-16] + s0, alignr
        // picks w[i-7] (words 9 to 12 for g = 4), and msg2 adds s1, whose upper two words need the
        // lower two just made.
        __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(w[g - 4], w[g - 3]),
                                  _mm_alignr_epi8(w[g - 1], w[g - 2], 4));
        w[g] = _mm_sha256msg2_epu32(t, w[g - 1]);
      }
      __m128i wk =
          _mm_add_epi32(w[g], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kK[4 * g])));
      // Each call does two rounds with the two low words of wk, hence the shuffle that brings the
      // high two down. It returns the new a b e f, while the old one serves as the new c d g h, so
      // after the second call the names are right again.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }
  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

#endif

}  // namespace

Sha256::Sha256(Engine engine)
    : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {
#ifdef FAND_SHA256_X86
  static const bool has = HasShaInstructions();
  instructions_ = engine == Engine::kFastest && has;
#else
  (void)engine;
  instructions_ = false;
#endif
}

void Sha256::Blocks(const std::uint8_t* p, std::size_t blocks) {
#ifdef FAND_SHA256_X86
  if (instructions_) {
    InstructionBlocks(h_, p, blocks);
    return;
  }
#endif
  PortableBlocks(h_, p, blocks);
}

void Sha256::Add(std::string_view bytes) {
  // An empty view may carry a null pointer, which memcpy must not get even for a length of 0.
  if (bytes.empty()) return;
  length_ += bytes.size();
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t n = bytes.size();
  // Fills a started block first: with 60 bytes waiting and 100 added, 4 complete the block, 64 are
  // hashed in place and 32 wait. used_ stays below 64 between calls, so Pad has room for its first
  // byte.
  if (used_ > 0) {
    std::size_t take = std::min(n, buf_.size() - used_);
    std::memcpy(buf_.data() + used_, p, take);
    used_ += take;
    p += take;
    n -= take;
    if (used_ < buf_.size()) return;
    Blocks(buf_.data(), 1);
    used_ = 0;
  }
  // Whole blocks straight from the text; the rest waits in buf_.
  Blocks(p, n / 64);
  p += n / 64 * 64;
  n %= 64;
  if (n > 0) std::memcpy(buf_.data(), p, n);
  used_ = n;
}

void Sha256::Pad() {
  std::uint64_t bits = length_ * 8;
  buf_[used_++] = 0x80;
  // The length takes the last 8 bytes of a block. After 55 message bytes the marker makes 56 and
  // one block is enough; after 56 it makes 57, so this block is filled with zeros and another
  // holds the length.
  if (used_ > 56) {
    while (used_ < 64) buf_[used_++] = 0;
    Blocks(buf_.data(), 1);
    used_ = 0;
  }
  while (used_ < 56) buf_[used_++] = 0;
  for (int i = 7; i >= 0; --i) buf_[used_++] = static_cast<std::uint8_t>(bits >> (8 * i));
  Blocks(buf_.data(), 1);
}

std::array<std::uint8_t, 32> Sha256::Bytes() {
  Pad();
  std::array<std::uint8_t, 32> out;
  for (std::size_t i = 0; i < h_.size(); ++i) {
    for (std::size_t b = 0; b < 4; ++b)
      out[4 * i + b] = static_cast<std::uint8_t>(h_[i] >> (24 - 8 * b));
  }
  return out;
}

std::string Sha256::Hex() {
  Pad();
  std::string out;
  char hex[9];
  for (std::uint32_t v : h_) {
    // Eight digits for each word keep its leading zeros; hex has room for the closing null.
    std::snprintf(hex, sizeof hex, "%08x", v);
    out += hex;
  }
  return out;
}

}  // namespace fand::host

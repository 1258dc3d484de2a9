// Kamenický (KEYBCS2) code page: every text that a program and the host exchange.
//
// Bytes 0x00..0x7F are ASCII; the upper half maps to the Unicode characters of
// kUpperHalf. The conversions are constexpr so that readable UTF-8 literals in the
// source become Kamenický bytes at compile time (see text.h, operator""_k).

#ifndef FAND_COMMON_KAMENICKY_H_
#define FAND_COMMON_KAMENICKY_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fand {

// Unicode code point of each byte 0x80..0xFF.
inline constexpr std::array<char32_t, 128> kUpperHalf = {
    // 0x80
    U'Č',
    U'ü',
    U'é',
    U'ď',
    U'ä',
    U'Ď',
    U'Ť',
    U'č',
    U'ě',
    U'Ě',
    U'Ĺ',
    U'Í',
    U'ľ',
    U'ĺ',
    U'Ä',
    U'Á',
    // 0x90
    U'É',
    U'ž',
    U'Ž',
    U'ô',
    U'ö',
    U'Ó',
    U'ů',
    U'Ú',
    U'ý',
    U'Ö',
    U'Ü',
    U'Š',
    U'Ľ',
    U'Ý',
    U'Ř',
    U'ť',
    // 0xA0
    U'á',
    U'í',
    U'ó',
    U'ú',
    U'ň',
    U'Ň',
    U'Ů',
    U'Ô',
    U'š',
    U'ř',
    U'ŕ',
    U'Ŕ',
    U'¼',
    U'§',
    U'«',
    U'»',
    // 0xB0
    U'░',
    U'▒',
    U'▓',
    U'│',
    U'┤',
    U'╡',
    U'╢',
    U'╖',
    U'╕',
    U'╣',
    U'║',
    U'╗',
    U'╝',
    U'╜',
    U'╛',
    U'┐',
    // 0xC0
    U'└',
    U'┴',
    U'┬',
    U'├',
    U'─',
    U'┼',
    U'╞',
    U'╟',
    U'╚',
    U'╔',
    U'╩',
    U'╦',
    U'╠',
    U'═',
    U'╬',
    U'╧',
    // 0xD0
    U'╨',
    U'╤',
    U'╥',
    U'╙',
    U'╘',
    U'╒',
    U'╓',
    U'╫',
    U'╪',
    U'┘',
    U'┌',
    U'█',
    U'▄',
    U'▌',
    U'▐',
    U'▀',
    // 0xE0
    U'α',
    U'ß',
    U'Γ',
    U'π',
    U'Σ',
    U'σ',
    U'µ',
    U'τ',
    U'Φ',
    U'Θ',
    U'Ω',
    U'δ',
    U'∞',
    U'φ',
    U'ε',
    U'∩',
    // 0xF0
    U'≡',
    U'±',
    U'≥',
    U'≤',
    U'⌠',
    U'⌡',
    U'÷',
    U'≈',
    U'°',
    U'∙',
    U'·',
    U'√',
    U'ⁿ',
    U'²',
    U'■',
    U'\u00A0',
};

// The Kamenický byte of a code point, if it has one.
constexpr std::optional<std::uint8_t> KamenickyByte(char32_t cp) {
  if (cp < 0x80) return static_cast<std::uint8_t>(cp);
  for (std::size_t i = 0; i < kUpperHalf.size(); ++i) {
    if (kUpperHalf[i] == cp) return static_cast<std::uint8_t>(0x80 + i);
  }
  return std::nullopt;
}

constexpr char32_t KamenickyCodePoint(std::uint8_t b) {
  return b < 0x80 ? char32_t{b} : kUpperHalf[b - 0x80];
}

// Decodes one UTF-8 sequence at s[i]; advances i. Returns nullopt for malformed input.
constexpr std::optional<char32_t> DecodeUtf8(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = byte(i);
  int extra = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + extra >= s.size()) return std::nullopt;
  for (int k = 1; k <= extra; ++k) {
    std::uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms are malformed.
  if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000))
    return std::nullopt;
  i += extra + 1;
  return cp;
}

// UTF-8 to Kamenický. Fails on malformed UTF-8 or a character without a Kamenický
// byte; `bad` then holds the offending character (or U+FFFD for malformed input).
std::optional<std::string> Utf8ToKamenicky(std::string_view utf8, char32_t* bad = nullptr);

// Kamenický to UTF-8; every byte has a character, so this cannot fail.
std::string KamenickyToUtf8(std::string_view kam);

// Lower-cases a Kamenický text for case-insensitive matching of names, Czech letters
// included ("SUAU" matches "SuAu", "PŘEVDP" matches "PřevDP").
std::string KamenickyFold(std::string_view kam);

}  // namespace fand

#endif  // FAND_COMMON_KAMENICKY_H_

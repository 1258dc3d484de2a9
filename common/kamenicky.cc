/*
 * Converts texts between UTF-8 and the one-byte Kamenický code page, and lower-cases Kamenický
 * texts. Both directions go one character at a time through the lookups over kUpperHalf, and the
 * folding uses the same lookups, so that table alone decides which bytes stand for which letters.
 */
#include "common/kamenicky.h"

namespace fand {

std::optional<std::string> Utf8ToKamenicky(std::string_view utf8, char32_t* bad) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    // DecodeUtf8 moves `i` past the sequence only when it succeeds, so a failure must leave the
    // loop; the text converted so far is dropped.
    std::optional<char32_t> cp = DecodeUtf8(utf8, i);
    if (!cp) {
      if (bad) *bad = U'\uFFFD';
      return std::nullopt;
    }
    std::optional<std::uint8_t> b = KamenickyByte(*cp);
    if (!b) {
      if (bad) *bad = *cp;
      return std::nullopt;
    }
    out.push_back(static_cast<char>(*b));
  }
  return out;
}

// Three bytes are enough, since the code page has no character above U+FFFF: U+2591 becomes E2 96
// 91.
static void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string KamenickyToUtf8(std::string_view kam) {
  std::string out;
  out.reserve(kam.size() * 2);
  for (char c : kam) AppendUtf8(out, KamenickyCodePoint(static_cast<std::uint8_t>(c)));
  return out;
}

// Lower-case partner of each upper-case letter of the code page that has both cases:
// the Czech and Slovak letters, and the Greek pairs Σ/σ and Φ/φ.
static char FoldByte(char c) {
  auto b = static_cast<std::uint8_t>(c);
  if (b >= 'A' && b <= 'Z') return static_cast<char>(b - 'A' + 'a');
  if (b < 0x80) return c;
  static constexpr std::pair<char32_t, char32_t> kPairs[] = {
      {U'Č', U'č'}, {U'Ď', U'ď'}, {U'Ť', U'ť'}, {U'Ě', U'ě'}, {U'Ĺ', U'ĺ'}, {U'Í', U'í'},
      {U'Ä', U'ä'}, {U'Á', U'á'}, {U'É', U'é'}, {U'Ž', U'ž'}, {U'Ó', U'ó'}, {U'Ú', U'ú'},
      {U'Ö', U'ö'}, {U'Ü', U'ü'}, {U'Š', U'š'}, {U'Ľ', U'ľ'}, {U'Ý', U'ý'}, {U'Ř', U'ř'},
      {U'Ň', U'ň'}, {U'Ů', U'ů'}, {U'Ô', U'ô'}, {U'Ŕ', U'ŕ'}, {U'Σ', U'σ'}, {U'Φ', U'φ'},
  };
  char32_t cp = KamenickyCodePoint(b);
  for (auto [upper, lower] : kPairs) {
    // The dereference needs each lower-case partner in kUpperHalf. Byte 0x80 (Č) gives 0x87 (č).
    if (cp == upper) return static_cast<char>(*KamenickyByte(lower));
  }
  return c;
}

std::string KamenickyFold(std::string_view kam) {
  std::string out(kam);
  for (char& c : out) c = FoldByte(c);
  return out;
}

}  // namespace fand

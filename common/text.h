// Texts of the posting programs: 0 to 255 Kamenický bytes with a length.
//
// Text<N> is a text variable of declared maximum length N: assignment keeps the first
// N bytes and drops the rest, nothing is ever padded. Equality needs equal length and
// equal bytes; order is unsigned byte order, a shorter text before a longer one that
// it begins. A text passed whole (what the host gives) is a WholeText (N = 255).
//
// Literals are written in UTF-8 and converted once, at compile time:
//   "není v BS1206"_k   is a std::string_view of Kamenický bytes with static storage.

#ifndef FAND_COMMON_TEXT_H_
#define FAND_COMMON_TEXT_H_

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/kamenicky.h"

namespace fand {

inline constexpr std::size_t kMaxText = 255;

// Unsigned byte order of two texts.
constexpr std::strong_ordering CompareBytes(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x <=> y;
  }
  return a.size() <=> b.size();
}

template <std::size_t N>
class Text {
  static_assert(N >= 1 && N <= kMaxText, "a text holds 1 to 255 characters");

 public:
  // Only the first size() bytes are ever read; at run time the rest stays as it was, so
  // that making or copying a text costs its length, not its capacity. A constant
  // (constexpr) text has every byte set: a constant may hold no indeterminate byte.
  constexpr Text() {
    if (std::is_constant_evaluated()) ZeroFrom(0);
  }
  // From any text (literal, std::string, another Text): cut to N.
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  constexpr Text(const S& s) {  // NOLINT: cutting on assignment is the point
    if (std::is_constant_evaluated()) ZeroFrom(0);
    Assign(std::string_view(s));
  }
  constexpr Text(const Text& other) {
    if (std::is_constant_evaluated()) ZeroFrom(0);
    Assign(other.view());
  }
  constexpr Text& operator=(const Text& other) {
    Assign(other.view());  // memmove: assigning a text to itself is harmless
    return *this;
  }
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  constexpr Text& operator=(const S& s) {
    Assign(std::string_view(s));
    return *this;
  }

  static constexpr std::size_t kCapacity = N;

  constexpr std::string_view view() const { return {data_.data(), len_}; }
  constexpr operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  constexpr std::size_t size() const { return len_; }
  constexpr bool empty() const { return len_ == 0; }

  // Character at position pos counted from 1, as a one-character text; the empty
  // text when the position lies outside.
  constexpr std::string_view Char(std::size_t pos) const {
    if (pos < 1 || pos > len_) return {};
    return view().substr(pos - 1, 1);
  }

  friend constexpr bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend constexpr std::strong_ordering operator<=>(const Text& a, std::string_view b) {
    return CompareBytes(a.view(), b);
  }
  // Texts of two lengths compare by their bytes as well; spelled out, so that neither
  // side's conversion to a view is preferred over the other's.
  template <std::size_t M>
  friend constexpr bool operator==(const Text& a, const Text<M>& b) {
    return a.view() == b.view();
  }
  template <std::size_t M>
  friend constexpr std::strong_ordering operator<=>(const Text& a, const Text<M>& b) {
    return CompareBytes(a.view(), b.view());
  }

 private:
  constexpr void Assign(std::string_view s) {
    len_ = static_cast<unsigned char>(std::min(s.size(), N));
    if (std::is_constant_evaluated()) {
      for (std::size_t i = 0; i < len_; ++i) data_[i] = s[i];
    } else if (len_ > 0) {
      std::memmove(data_.data(), s.data(), len_);  // s may be a view into this text itself
    }
  }

  constexpr void ZeroFrom(std::size_t from) {
    for (std::size_t i = from; i < N; ++i) data_[i] = 0;
  }

  // Bytes at len_ and after are indeterminate at run time (see the constructors).
  std::array<char, N> data_;
  unsigned char len_ = 0;
};

using WholeText = Text<kMaxText>;

// Copy(text, start, count): up to `count` characters from position `start` (from 1).
constexpr std::string_view Copy(std::string_view s, int start, int count) {
  if (start < 1) start = 1;
  if (count < 0) count = 0;
  auto from = static_cast<std::size_t>(start - 1);
  if (from >= s.size()) return {};
  return s.substr(from, static_cast<std::size_t>(count));
}

// Concatenation: the texts joined, cut to 255 characters.
template <typename... Parts>
WholeText Concat(const Parts&... parts) {
  std::string joined;
  (joined.append(std::string_view(parts)), ...);
  return WholeText(joined);
}

// True for exactly 15 blanks or exactly 15 zeros.
constexpr bool IsBlankOrZero(std::string_view s) {
  return s == std::string_view("               ") || s == std::string_view("000000000000000");
}

namespace detail {

template <std::size_t N>
struct Utf8Literal {
  char chars[N]{};
  consteval Utf8Literal(const char (&s)[N]) {  // NOLINT: literal operator template
    for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
};

template <std::size_t N>
struct KamLiteral {
  char bytes[N]{};
  std::size_t size = 0;
};

template <Utf8Literal L>
consteval auto ToKamenicky() {
  KamLiteral<sizeof(L.chars)> out;
  std::string_view in(L.chars, sizeof(L.chars) - 1);
  std::size_t i = 0;
  while (i < in.size()) {
    auto cp = DecodeUtf8(in, i);
    if (!cp) throw "malformed UTF-8 in a text literal";
    auto b = KamenickyByte(*cp);
    if (!b) throw "a character of a text literal has no Kamenický byte";
    out.bytes[out.size++] = static_cast<char>(*b);
  }
  return out;
}

template <Utf8Literal L>
inline constexpr auto kKamLiteral = ToKamenicky<L>();

}  // namespace detail

// "Příj_výdej"_k: the literal in Kamenický bytes.
template <detail::Utf8Literal L>
constexpr std::string_view operator""_k() {
  return {detail::kKamLiteral<L>.bytes, detail::kKamLiteral<L>.size};
}

}  // namespace fand

#endif  // FAND_COMMON_TEXT_H_

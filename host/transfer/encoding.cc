#include "host/transfer/encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/kamenicky.h"
#include "host/transfer/csv.h"

namespace fand::host {
namespace {

// The upper half of Windows-1250, 0x80 to 0xFF; U+FFFD where it defines no character.
constexpr std::array<char16_t, 128> kUpperHalf = {
    0x20AC, 0xFFFD, 0x201A, 0xFFFD, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0xFFFD, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179,  // 88
    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0xFFFD, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A,  // 98
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7,  // A0
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,  // A8
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C,  // B8
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,  // C0
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,  // C8
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,  // D0
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,  // D8
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,  // E0
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,  // E8
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,  // F0
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,  // F8
};

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

enum class Sequence { kValid, kInvalid, kIncomplete };

// Whether the bytes from s[i] (a byte of 0x80 or more) begin one well-formed UTF-8
// character: no overlong form, no surrogate, nothing beyond U+10FFFF.
Sequence CheckUtf8(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  int extra = (b0 & 0xE0) == 0xC0 ? 1 : (b0 & 0xF0) == 0xE0 ? 2 : (b0 & 0xF8) == 0xF0 ? 3 : -1;
  if (extra < 0) return Sequence::kInvalid;
  char32_t cp = b0 & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    if (i + k >= s.size()) return Sequence::kIncomplete;
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return Sequence::kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return Sequence::kInvalid;
  }
  return Sequence::kValid;
}

bool StartsWithBom(std::string_view s) { return s.substr(0, 3) == "\xEF\xBB\xBF"; }

}  // namespace

const char* EncodingName(Encoding e) { return e == Encoding::kUtf8 ? "UTF-8" : "Windows-1250"; }

std::optional<Encoding> EncodingNamed(std::string_view name) {
  std::string n;
  for (char c : name) n.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (n == "utf-8" || n == "utf8") return Encoding::kUtf8;
  if (n == "windows-1250" || n == "cp1250" || n == "1250") return Encoding::kWindows1250;
  return std::nullopt;
}

char32_t Windows1250CodePoint(unsigned char b) { return b < 0x80 ? b : kUpperHalf[b - 0x80]; }

bool AppendEncoded(std::string& out, std::string_view utf8, Encoding e, char32_t* bad) {
  if (e == Encoding::kUtf8) {
    out.append(utf8);
    return true;
  }
  for (std::size_t i = 0; i < utf8.size();) {
    std::optional<char32_t> c = DecodeUtf8(utf8, i);
    if (!c) {
      if (bad) *bad = U'\uFFFD';
      return false;
    }
    if (*c < 0x80) {
      out.push_back(static_cast<char>(*c));
      continue;
    }
    std::size_t k = 0;
    while (k < kUpperHalf.size() && (kUpperHalf[k] != *c || *c == 0xFFFD)) ++k;
    if (k == kUpperHalf.size()) {
      if (bad) *bad = *c;
      return false;
    }
    out.push_back(static_cast<char>(0x80 + k));
  }
  return true;
}

DecodingBuffer::DecodingBuffer(std::streambuf& source, std::optional<Encoding> given)
    : source_(source),
      decided_(given.has_value()),
      given_(given.has_value()),
      encoding_(given.value_or(Encoding::kUtf8)) {}

const char* DecodingBuffer::how_known() const {
  if (given_) return "given";
  if (bom_) return "byte-order mark";
  return decided_ ? "recognised" : "assumed";
}

void DecodingBuffer::Decide(std::string_view raw) {
  // Called while undecided with what is read and not decoded: decides at the first
  // byte beyond ASCII whose sequence is whole (or cannot become whole).
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (static_cast<unsigned char>(raw[i]) < 0x80) continue;
    Sequence s = CheckUtf8(raw, i);
    if (s == Sequence::kIncomplete && !at_end_) return;
    decided_ = true;
    encoding_ = s == Sequence::kValid ? Encoding::kUtf8 : Encoding::kWindows1250;
    return;
  }
}

bool DecodingBuffer::Fill() {
  // The text not taken yet stays, and the last one taken before it, so that the reader
  // can put one byte back (it does after a CR that no LF follows) across a fill.
  std::size_t unread = static_cast<std::size_t>(egptr() - gptr());
  std::size_t keep = std::min(text_.size(), unread + 1);
  text_.erase(0, text_.size() - keep);
  std::size_t before = text_.size();
  while (text_.size() == before && !(at_end_ && raw_.empty())) {
    if (!at_end_) {
      char block[1 << 16];
      std::streamsize n = source_.sgetn(block, sizeof block);
      if (n <= 0) {
        at_end_ = true;
      } else {
        raw_.append(block, static_cast<std::size_t>(n));
        raw_consumed_ += static_cast<std::size_t>(n);
      }
    }
    if (raw_consumed_ == raw_.size() && text_.empty() && raw_.size() >= 2 &&
        (raw_.starts_with("\xFF\xFE") || raw_.starts_with("\xFE\xFF"))) {
      // What a spreadsheet saves as "Unicode text": read as bytes it would give a
      // header of strange names, so say what it is.
      throw CsvError(
          "line 1: the file is UTF-16 (it begins with its byte-order mark); save it as CSV in "
          "UTF-8 or Windows-1250");
    }
    if (raw_consumed_ == raw_.size() && text_.empty() && raw_.size() >= 3 && StartsWithBom(raw_) &&
        !bom_) {
      // The mark at the very start of the text.
      if (given_ && encoding_ != Encoding::kUtf8) {
        throw CsvError(std::string("line 1: the file begins with a UTF-8 byte-order mark, but ") +
                       EncodingName(encoding_) + " was given");
      }
      bom_ = true;
      decided_ = true;
      encoding_ = Encoding::kUtf8;
    }
    std::size_t take = raw_.size();
    if (!decided_) {
      Decide(raw_);
      if (!decided_) {
        // All ASCII so far, or waiting for the rest of a sequence: hand on the ASCII.
        take = 0;
        while (take < raw_.size() && static_cast<unsigned char>(raw_[take]) < 0x80) ++take;
      }
    }
    if (encoding_ == Encoding::kUtf8) {
      text_.append(raw_, 0, take);
    } else {
      for (std::size_t i = 0; i < take; ++i) {
        AppendUtf8(text_, Windows1250CodePoint(static_cast<unsigned char>(raw_[i])));
      }
    }
    raw_.erase(0, take);
  }
  setg(text_.data(), text_.data() + (keep - unread), text_.data() + text_.size());
  return text_.size() > keep - unread;
}

DecodingBuffer::int_type DecodingBuffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (!Fill()) return traits_type::eof();
  return traits_type::to_int_type(*gptr());
}

std::string_view DecodingBuffer::FirstLine(std::size_t limit) {
  // Read ahead until the text held has a line end, without taking any of it.
  while (true) {
    std::string_view held(gptr(), static_cast<std::size_t>(egptr() - gptr()));
    std::size_t end = held.find('\n');
    if (end != std::string_view::npos || held.size() >= limit) {
      held = held.substr(0, std::min(end, limit));
      if (!held.empty() && held.back() == '\r') held.remove_suffix(1);
      return held;
    }
    std::size_t had = held.size();
    Fill();
    if (static_cast<std::size_t>(egptr() - gptr()) == had) return held;  // the end of the text
  }
}

}  // namespace fand::host

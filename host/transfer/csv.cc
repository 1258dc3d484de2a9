#include "host/transfer/csv.h"

#include <array>
#include <cstdio>

namespace fand::host {

std::string ForMessage(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (chars == max_chars) {
      out += "…";
      break;
    }
    auto b = static_cast<unsigned char>(text[i]);
    ++chars;
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      out += buf;
    } else if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // A whole UTF-8 sequence as it is; a stray byte escaped.
      std::size_t n = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
      bool whole = n > 0 && i + n <= text.size();
      for (std::size_t k = 1; whole && k < n; ++k) {
        whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      }
      if (!whole) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", b);
        out += buf;
      } else {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
    }
    ++i;
  }
  return out;
}

namespace {

// A read-only stream buffer over a text in memory, without a copy; the text must
// outlive the buffer.
class ViewBuffer : public std::streambuf {
 public:
  explicit ViewBuffer(std::string_view text) {
    char* p = const_cast<char*>(text.data());  // never written through: no put area
    setg(p, p, p + text.size());
  }
};

}  // namespace

CsvReader::CsvReader(std::string_view text, int separator)
    : own_(std::make_unique<ViewBuffer>(text)), in_(own_.get()), separator_(separator) {
  SkipBom();
}

CsvReader::CsvReader(std::istream& in, int separator) : in_(in.rdbuf()), separator_(separator) {
  SkipBom();
}

CsvReader::CsvReader(std::streambuf& in, int separator) : in_(&in), separator_(separator) {
  SkipBom();
}

CsvReader::~CsvReader() = default;

int CsvReader::Peek() {
  int c = in_->sgetc();
  return c == std::char_traits<char>::eof() ? -1 : static_cast<unsigned char>(c);
}

int CsvReader::Get() {
  int c = in_->sbumpc();
  if (c == std::char_traits<char>::eof()) return -1;
  ++consumed_;
  return static_cast<unsigned char>(c);
}

void CsvReader::SkipBom() {
  // Only a whole mark is skipped; a text that begins with a part of one keeps its
  // bytes (it is no valid UTF-8, and the header check says so).
  if (Peek() != 0xEF) return;
  Get();
  if (Peek() == 0xBB) {
    Get();
    if (Peek() == 0xBF) {
      Get();
      return;
    }
    in_->sungetc();
    --consumed_;
  }
  in_->sungetc();
  --consumed_;
}

bool CsvReader::Next(std::vector<std::string>& fields) {
  fields.clear();
  // An empty line is no record: an editor's extra line end at the end of the file must
  // not become a record of empty fields. (A record of one empty field is written "".)
  while (true) {
    int c = Peek();
    if (c == '\n') {
      Get();
    } else if (c == '\r') {
      Get();
      if (Peek() != '\n') {
        // A lone CR is a character of the first field, not a line end.
        in_->sungetc();
        --consumed_;
        break;
      }
      Get();
    } else {
      break;
    }
    ++line_;
  }
  if (Peek() < 0) return false;
  record_line_ = line_;
  const std::size_t record_start = consumed_;
  std::size_t field_line = line_;  // where the field being read begins
  std::string field;
  auto fail = [&](const std::string& what) {
    return CsvError("line " + std::to_string(line_) + ": " + what);
  };
  // Checked as the field grows, so that no text makes the reader take more memory.
  auto check_field = [&]() {
    if (field.size() <= kMaxCsvField) return;
    throw CsvError("line " + std::to_string(field_line) + ": a field longer than " +
                   std::to_string(kMaxCsvField) + " bytes (\"" + ForMessage(field) +
                   "\"); no field of a host file holds that much");
  };
  auto push_field = [&]() {
    if (consumed_ - record_start > kMaxCsvRecord) {
      throw CsvError("line " + std::to_string(record_line_) + ": a record longer than " +
                     std::to_string(kMaxCsvRecord) + " bytes; no record of a host file is");
    }
    if (fields.size() == kMaxCsvFields) {
      throw CsvError("line " + std::to_string(record_line_) + ": a record of more than " +
                     std::to_string(kMaxCsvFields) + " fields; no host file has that many");
    }
    fields.push_back(std::move(field));
    field.clear();
  };
  // After a CR: whether a LF follows (then both are taken, a line end).
  auto crlf = [&]() {
    if (Peek() != '\r') return false;
    Get();
    if (Peek() == '\n') {
      Get();
      return true;
    }
    in_->sungetc();
    --consumed_;
    return false;
  };
  while (true) {
    // Start of a field.
    field_line = line_;
    if (Peek() == '"') {
      Get();
      while (true) {
        check_field();
        int c = Get();
        if (c < 0) {
          throw CsvError("line " + std::to_string(record_line_) +
                         ": a quoted field has no closing quote");
        }
        if (c == '"') {
          if (Peek() == '"') {
            field.push_back('"');
            Get();
          } else {
            break;
          }
        } else {
          if (c == '\n') ++line_;
          field.push_back(static_cast<char>(c));
        }
      }
      // After the closing quote: a separator, a line end or the end of the text.
      int c = Peek();
      if (c >= 0 && c != separator_ && c != '\n' && c != '\r')
        throw fail("text after the closing quote of a field");
      if (c == '\r') {
        if (!crlf()) throw fail("text after the closing quote of a field");
        push_field();
        ++line_;
        return true;
      }
    } else {
      while (true) {
        check_field();
        int c = Peek();
        if (c < 0 || c == separator_ || c == '\n') break;
        if (c == '\r') {
          if (crlf()) {
            push_field();
            ++line_;
            return true;
          }
          Get();
          field.push_back('\r');
          continue;
        }
        if (c == '"') throw fail("a quote inside a field that is not quoted");
        field.push_back(static_cast<char>(c));
        Get();
      }
    }
    push_field();
    int c = Get();
    if (c < 0) return true;
    if (c == separator_) continue;
    ++line_;  // LF
    return true;
  }
}

void AppendCsvValue(std::string& out, std::string_view v, char separator) {
  static constexpr std::array<bool, 256> kQuoted = [] {
    std::array<bool, 256> q{};
    for (unsigned char c : {'"', '\r', '\n'}) q[c] = true;
    return q;
  }();
  bool quote = false;
  for (char c : v) quote |= kQuoted[static_cast<unsigned char>(c)] | (c == separator);
  if (!quote) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (char c : v) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void AppendCsvRecord(std::string& out, const std::vector<std::string>& fields) {
  if (fields.size() == 1 && fields[0].empty()) {
    out += "\"\"\n";
    return;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendCsvValue(out, fields[i]);
  }
  out.push_back('\n');
}

}  // namespace fand::host

// The character encodings of CSV files that spreadsheets write: UTF-8 (with or
// without a byte-order mark) and Windows-1250, the code page of Czech Windows.
//
// Import reads every file through a DecodingBuffer, which hands on UTF-8 whatever the
// file's encoding, so that the CSV reader and the value checks see only UTF-8. Export
// writes UTF-8 as it is, or each value converted to Windows-1250.

#ifndef FAND_HOST_TRANSFER_ENCODING_H_
#define FAND_HOST_TRANSFER_ENCODING_H_

#include <cstddef>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

namespace fand::host {

enum class Encoding { kUtf8, kWindows1250 };

// "UTF-8", "Windows-1250": as messages and --help name them.
const char* EncodingName(Encoding e);
// The encoding that an option value names (utf-8, utf8, windows-1250, cp1250, 1250,
// in any case); nullopt for anything else.
std::optional<Encoding> EncodingNamed(std::string_view name);

// The character of a Windows-1250 byte; U+FFFD for the five bytes it leaves undefined
// (0x81, 0x83, 0x88, 0x90, 0x98).
char32_t Windows1250CodePoint(unsigned char b);

// Appends `utf8` converted to `e`. False when a character has no byte in `e` (`bad`
// then names it) or the text is no valid UTF-8 (`bad` is U+FFFD); `out` then holds a
// part of the text.
bool AppendEncoded(std::string& out, std::string_view utf8, Encoding e, char32_t* bad = nullptr);

// A read-only stream buffer that hands on the text of `source` in UTF-8. With an
// encoding given, it reads the text as that; else it recognises it: a UTF-8
// byte-order mark, or the first bytes beyond ASCII, if they are valid UTF-8, make it
// UTF-8, and anything else Windows-1250 (text in Windows-1250 is almost never valid
// UTF-8: a Czech letter there is one byte of 0x80 or more between ASCII letters).
// Until the first byte beyond ASCII both read alike. The byte-order mark is handed on;
// the CSV reader skips it. Bytes that are no UTF-8 in a UTF-8 text are handed on as
// they are, for the value checks to refuse with their line and field; a byte that
// Windows-1250 does not define is handed on as U+FFFD.
//
// `source` must outlive the buffer. Read failures of the source propagate.
class DecodingBuffer : public std::streambuf {
 public:
  DecodingBuffer(std::streambuf& source, std::optional<Encoding> given);

  // The encoding read so far: UTF-8 while the text has been ASCII.
  Encoding encoding() const { return encoding_; }
  // How it is known, for messages: "given", "byte-order mark", "recognised", or
  // "assumed" while the text read so far has been ASCII.
  const char* how_known() const;
  // The decoded text of the first line (without its line end), read ahead without
  // taking it; at most `limit` bytes of it.
  std::string_view FirstLine(std::size_t limit = 1 << 20);
  // Bytes taken from the source so far (read ahead included).
  std::size_t raw_consumed() const { return raw_consumed_; }

 protected:
  int_type underflow() override;

 private:
  bool Fill();  // decodes the next block onto the unread text; false at the end
  void Decide(std::string_view raw);

  std::streambuf& source_;
  bool decided_;
  bool bom_ = false;
  bool given_;
  Encoding encoding_;
  std::string raw_;   // bytes read from the source and not decoded yet
  std::string text_;  // decoded; the get area is its unread part
  std::size_t raw_consumed_ = 0;
  bool at_end_ = false;
};

}  // namespace fand::host

#endif  // FAND_HOST_TRANSFER_ENCODING_H_

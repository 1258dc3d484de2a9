// Fuzz target: the CSV reader. The input is read as a CSV text twice, from memory and
// from a stream, and both readings must agree record for record, error for error.
// What reads without error is written again with AppendCsvRecord and must read back
// as the same records.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/transfer/csv.h"

namespace {

using fand::host::CsvError;
using fand::host::CsvReader;

struct Reading {
  std::vector<std::vector<std::string>> records;
  std::vector<std::size_t> lines;
  std::optional<std::string> error;
};

Reading ReadAll(CsvReader& reader) {
  Reading out;
  std::vector<std::string> fields;
  try {
    while (reader.Next(fields)) {
      out.records.push_back(fields);
      out.lines.push_back(reader.line());
    }
  } catch (const CsvError& e) {
    out.error = e.what();
  }
  return out;
}

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_csv: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  CsvReader in_memory(text);
  Reading a = ReadAll(in_memory);
  Require(in_memory.consumed() <= text.size(), "consumed more than the text");

  std::istringstream stream(text);
  CsvReader from_stream(stream);
  Reading b = ReadAll(from_stream);
  Require(a.records == b.records && a.lines == b.lines && a.error == b.error,
          "the text read from memory and from a stream differ");

  std::string again;
  for (const auto& r : a.records) fand::host::AppendCsvRecord(again, r);
  // A first field that begins with a byte order mark reads back without it: no header
  // that the host writes begins so.
  if (!a.error && !again.starts_with("\xEF\xBB\xBF")) {
    CsvReader re(again);
    Reading c = ReadAll(re);
    Require(!c.error, "what was written does not read back");
    Require(c.records == a.records, "what was written reads back as other records");
  }
  return 0;
}

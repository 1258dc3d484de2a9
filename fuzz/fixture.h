// What the fuzz targets share: a small host database built once per fuzzing process,
// and the reading of a fuzz input as a sequence of length-prefixed pieces.

#ifndef FAND_FUZZ_FIXTURE_H_
#define FAND_FUZZ_FIXTURE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace fand::fuzz {

// Path of the fixture database: in a temporary directory removed at exit. Its files:
//   Stock   Code CHAR(6), Name CHAR(20), Příjem REAL, Valid BOOLEAN, the trace columns;
//           keys "Stock:" (Code) and "Stock:byname" (Name, Code); three records
//   Log     Line CHAR(40); no key; empty
// Each run of a target begins its own transaction on it and rolls it back, so that no
// input changes what the next one finds.
const std::string& FixtureDatabase();

// A temporary directory of the process, removed at exit.
const std::string& ScratchDirectory();

// Takes pieces off the front of a fuzz input.
class Pieces {
 public:
  Pieces(const std::uint8_t* data, std::size_t size) : data_(data, size) {}
  bool empty() const { return at_ == data_.size(); }
  std::uint8_t Byte() { return empty() ? 0 : data_[at_++]; }
  // A u16 little-endian length, then that many bytes (fewer at the end of the input).
  std::span<const std::uint8_t> Piece() {
    std::size_t n = Byte();
    n |= std::size_t{Byte()} << 8;
    n = std::min(n, data_.size() - at_);
    std::span<const std::uint8_t> p = data_.subspan(at_, n);
    at_ += n;
    return p;
  }
  std::span<const std::uint8_t> Rest() {
    std::span<const std::uint8_t> p = data_.subspan(at_);
    at_ = data_.size();
    return p;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
};

}  // namespace fand::fuzz

#endif  // FAND_FUZZ_FIXTURE_H_

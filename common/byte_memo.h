// A memo of answers keyed by byte strings: the program's layer keeps the host's
// answers to searches in it.
//
// Open addressing with linear probing in a power-of-two table at most half full; each
// slot holds the top of its key's hash beside the entry's number, so that a probe reads
// an entry only when the hashes match. The keys' bytes lie side by side in one string,
// and cleared entries keep their storage (an answer's vectors keep their capacity) for
// the next ones. A pointer that Find or Insert returns stays valid until the next
// Insert or Clear.

#ifndef FAND_COMMON_BYTE_MEMO_H_
#define FAND_COMMON_BYTE_MEMO_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace fand {

// The hash that ByteMemo expects beside each key: eight bytes a step, each a multiply
// and a shift (keys are a few dozen bytes).
inline std::uint64_t ByteMemoHash(std::string_view key) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ key.size();
  const char* p = key.data();
  std::size_t n = key.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  if (n > 0) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, n);
    h = (h ^ v) * 0x94D049BB133111EBull;
    h ^= h >> 29;
  }
  h *= 0xD6E8FEB86659FD93ull;
  return h ^ (h >> 32);
}

template <typename Answer>
class ByteMemo {
 public:
  // The answer kept for `key` (whose ByteMemoHash is `hash`), or nullptr.
  const Answer* Find(std::string_view key, std::uint64_t hash) const {
    if (used_ == 0) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t top = hash >> 32;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) return nullptr;
      if ((slot >> 32) != top) continue;
      const Entry& e = entries_[(slot & 0xFFFFFFFFu) - 1];
      if (e.length == key.size() &&
          std::memcmp(bytes_.data() + e.at, key.data(), key.size()) == 0) {
        return &e.answer;
      }
    }
  }

  // Keeps an answer for `key`, which Find does not know; returns it to be filled in
  // (it may hold what a cleared entry left).
  Answer& Insert(std::string_view key, std::uint64_t hash) {
    if (2 * (used_ + 1) > slots_.size()) {
      // Grown to twice the slots, the kept entries placed again: at most half full.
      slots_.assign(std::max<std::size_t>(64, 2 * slots_.size()), 0);
      for (std::size_t i = 0; i < used_; ++i)
        Place(entries_[i].hash, static_cast<std::uint32_t>(i));
    }
    if (used_ == entries_.size()) entries_.emplace_back();
    Entry& e = entries_[used_];
    e.hash = hash;
    e.at = bytes_.size();
    e.length = key.size();
    bytes_.append(key);
    Place(hash, static_cast<std::uint32_t>(used_));
    ++used_;
    return e.answer;
  }

  void Clear() {
    if (used_ == 0) return;
    std::fill(slots_.begin(), slots_.end(), 0);
    used_ = 0;
    bytes_.clear();
  }

  std::size_t size() const { return used_; }

 private:
  struct Entry {
    std::uint64_t hash = 0;
    std::size_t at = 0, length = 0;  // the key in bytes_
    Answer answer;
  };
  void Place(std::uint64_t hash, std::uint32_t entry) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = (hash >> 32) << 32 | (std::uint64_t{entry} + 1);
  }

  std::vector<std::uint64_t> slots_;  // hash top << 32 | entry number + 1; 0: empty
  std::vector<Entry> entries_;        // the first used_ are kept
  std::size_t used_ = 0;
  std::string bytes_;
};

}  // namespace fand

#endif  // FAND_COMMON_BYTE_MEMO_H_

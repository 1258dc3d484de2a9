/*
 * Turns database rows into fixed-length record images and keeps, for each key, a sorted list of
 * record numbers over them. Load checks and converts the columns, writes them at their field
 * offsets and sorts once at the end; Append adds one image and slots its number into the sorted
 * lists. Search bisects those lists. Sorting and searching compare raw image bytes, so both depend
 * on texts being padded with blanks to the full field length.
 */
#include "host/records.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/kamenicky.h"

namespace fand::host {

void BlankImage(const FileSchema& file, char* image) {
  for (const FieldSchema& f : file.fields) {
    switch (f.kind) {
      case Kind::kText:
        std::memset(image + f.offset, ' ', static_cast<std::size_t>(f.length));
        break;
      case Kind::kReal:
        SetImageReal(f, image, Real());
        break;
      case Kind::kFlag:
        image[f.offset] = 0;
        break;
    }
  }
}

std::string_view ImageText(const FieldSchema& f, const char* image) {
  return {image + f.offset, static_cast<std::size_t>(f.length)};
}

Real ImageReal(const FieldSchema& f, const char* image) {
  double d;
  // memcpy reads the double at any offset, aligned or not.
  std::memcpy(&d, image + f.offset, sizeof d);
  return Real(d);  // exact: images hold 6-byte values only
}

bool ImageFlag(const FieldSchema& f, const char* image) { return image[f.offset] != 0; }

void SetImageText(const FieldSchema& f, char* image, std::string_view kam) {
  auto n = static_cast<std::size_t>(f.length);
  // With a field length of 5, "AB" is followed by three blanks and "ABCDEFG" is cut to "ABCDE".
  std::size_t k = std::min(kam.size(), n);
  std::memcpy(image + f.offset, kam.data(), k);
  std::memset(image + f.offset + k, ' ', n - k);
}

void SetImageReal(const FieldSchema& f, char* image, Real r) {
  double d = r.value();
  std::memcpy(image + f.offset, &d, sizeof d);
}

void SetImageFlag(const FieldSchema& f, char* image, bool b) { image[f.offset] = b ? 1 : 0; }

namespace {

std::string CodePoint(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

}  // namespace

void RecordTable::Load(Connection& db) {
  std::string sql = "SELECT rowid";
  for (const FieldSchema& f : file_.fields) sql += ", " + QuoteIdentifier(f.name);
  sql += " FROM " + QuoteIdentifier(file_.name) + " ORDER BY rowid";
  Statement st = db.Prepare(sql);
  // One buffer serves all rows: each field below is either written in full, NULL included, or ends
  // the load with an exception, so no value of the previous row stays behind.
  std::vector<char> image(file_.record_size);
  while (st.Step()) {
    long long rowid = st.ColumnInt(0);
    for (std::size_t i = 0; i < file_.fields.size(); ++i) {
      const FieldSchema& f = file_.fields[i];
      // Column 0 is the rowid, so field i is read from column i + 1.
      int col = static_cast<int>(i) + 1;
      int type = st.ColumnType(col);
      // Only builds the exception; the caller throws it. count_ is still the number of the record
      // being read, counted without the gaps that rowids may have.
      auto bad = [&](const std::string& what) {
        return DatabaseError("table " + file_.name + ", row " + std::to_string(rowid) +
                             " (record " + std::to_string(count_) + "), column " + f.name +
                             ": " + what);
      };
      if (type == SQLITE_BLOB) throw bad("holds a BLOB");
      switch (f.kind) {
        case Kind::kText: {
          if (type == SQLITE_NULL) {
            SetImageText(f, image.data(), "");
            break;
          }
          char32_t c = 0;
          std::optional<std::string> kam = Utf8ToKamenicky(st.ColumnText(col), &c);
          if (!kam) {
            throw bad(c == U'\uFFFD' ? std::string("is not valid UTF-8")
                                     : "character " + CodePoint(c) + " has no Kamenický byte");
          }
          SetImageText(f, image.data(), *kam);  // a longer stored text is cut to the length
          break;
        }
        case Kind::kReal: {
          if (type == SQLITE_NULL) {
            SetImageReal(f, image.data(), Real());
          } else if (type == SQLITE_TEXT) {
            throw bad("holds the text \"" + std::string(st.ColumnText(col)) + "\", not a number");
          } else {
            // Integers and floating values both come here. The RangeError knows nothing of the
            // row, so it is turned into an error that names table, row and column.
            try {
              SetImageReal(f, image.data(), Real(st.ColumnDouble(col)));
            } catch (const RangeError&) {
              throw bad("value " + std::string(st.ColumnText(col)) + " is beyond the Real range");
            }
          }
          break;
        }
        case Kind::kFlag: {
          // The type is tested before the value, so a stored 1.0 or "1" is refused instead of
          // being converted to a valid flag.
          if (type == SQLITE_NULL) {
            SetImageFlag(f, image.data(), false);
          } else if (type == SQLITE_INTEGER && (st.ColumnInt(col) == 0 || st.ColumnInt(col) == 1)) {
            SetImageFlag(f, image.data(), st.ColumnInt(col) == 1);
          } else {
            throw bad("holds " + std::string(st.ColumnText(col)) + "; a flag is 0 or 1");
          }
          break;
        }
      }
    }
    data_.insert(data_.end(), image.begin(), image.end());
    ++count_;
  }
  // Sorting waits until the rows are in, because KeyLess reads the images by number. The stable
  // sort starts from ascending numbers, so equal keys stay in record order: keys B, A, B, A give
  // 1, 3, 0, 2.
  for (std::size_t k = 0; k < orders_.size(); ++k) {
    std::vector<std::uint32_t>& order = orders_[k];
    order.resize(count_);
    for (std::size_t n = 0; n < count_; ++n) order[n] = static_cast<std::uint32_t>(n);
    int key = static_cast<int>(k);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return KeyLess(key, a, b); });
  }
}

void RecordTable::Append(const char* image) {
  // The image goes in before the searches below, since KeyLess looks up the new record by its
  // number like any other. It must hold record_size bytes.
  data_.insert(data_.end(), image, image + file_.record_size);
  auto n = static_cast<std::uint32_t>(count_++);
  for (std::size_t k = 0; k < orders_.size(); ++k) {
    std::vector<std::uint32_t>& order = orders_[k];
    int key = static_cast<int>(k);
    // The new record has the highest number: it goes after every equal key.
    auto at = std::upper_bound(order.begin(), order.end(), n, [&](std::uint32_t a, std::uint32_t b) {
      return KeyLess(key, a, b);
    });
    order.insert(at, n);
  }
}

// The first differing key part decides, by unsigned byte value and not by alphabet. Equal keys
// give false both ways, as the sort and upper_bound require.
bool RecordTable::KeyLess(int key, std::uint32_t a, std::uint32_t b) const {
  const char* ra = record(a);
  const char* rb = record(b);
  for (int part : file_.keys[key].parts) {
    const FieldSchema& f = file_.fields[part];
    int c = std::memcmp(ra + f.offset, rb + f.offset, static_cast<std::size_t>(f.length));
    if (c != 0) return c < 0;
  }
  return false;
}

// The value holds the key parts back to back, padded to their field lengths and without
// separators. For parts of 3 and 2 bytes, "AB 07" is compared as "AB " and then "07", so it must
// be at least 5 bytes long.
int RecordTable::Compare(int key, const char* image, std::string_view value,
                         std::size_t parts) const {
  std::size_t at = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    const FieldSchema& f = file_.fields[file_.keys[key].parts[i]];
    auto n = static_cast<std::size_t>(f.length);
    int c = std::memcmp(image + f.offset, value.data() + at, n);
    if (c != 0) return c;
    at += n;
  }
  return 0;
}

std::size_t RecordTable::Search(int key, std::string_view value, std::size_t value_parts,
                                bool& found) const {
  const std::vector<std::uint32_t>& order = orders_[key];
  // Fewer parts than the key has may be given: a list sorted by the whole key is also sorted by
  // its leading parts. The result is a record number, not a place in the list. If keys A and C
  // exist, a search for B gives the record of C with found false; a search for D gives count_.
  auto at = std::partition_point(order.begin(), order.end(), [&](std::uint32_t n) {
    return Compare(key, record(n), value, value_parts) < 0;
  });
  if (at == order.end()) {
    found = false;
    return count_;
  }
  found = Compare(key, record(*at), value, value_parts) == 0;
  return *at;
}

}  // namespace fand::host

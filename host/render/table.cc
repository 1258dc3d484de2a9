/*
 * Turns a Document into aligned text, CSV or JSON. Times go through TextCell for text and DataCell
 * for the other two, so the forms differ in layout but start from the same stored value. Text
 * escapes its cells and measures them all before it writes a line, while CSV and JSON write as
 * they go. In all three a row shorter than its columns is filled up with empty cells. Nothing is
 * kept between calls.
 */
#include "host/render/table.h"

#include <algorithm>
#include <cstdio>

#include "host/query/times.h"
#include "host/transfer/csv.h"

namespace fand::host::render {

// Counts the bytes that do not continue a character; in UTF-8 those that do have the form
// 10xxxxxx. The two bytes C4 8D thus count as 1.
std::size_t Width(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string TextCell(const std::string& value, Type type) {
  return type == Type::kTime && !value.empty() ? query::LocalTime(value) : value;
}

namespace {

// What a terminal is given: line ends and controls escaped, as every message has them.
std::string Shown(const std::string& value, Type type) {
  return ForTerminal(TextCell(value, type));
}

}  // namespace

std::string DataCell(const std::string& value, Type type) {
  return type == Type::kTime && !value.empty() ? query::IsoUtc(value) : value;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\"";
}

namespace {

bool Numeric(Type t) { return t == Type::kAmount || t == Type::kCount || t == Type::kNumber; }

// Numbers go out unquoted and unescaped, so a cell of a numeric column must already be a valid
// JSON number.
std::string JsonValue(const std::string& value, Type type) {
  if (value.empty()) return type == Type::kText ? "\"\"" : "null";
  if (Numeric(type)) return value;
  return JsonString(DataCell(value, type));
}

void TableText(const Table& t, std::string& out) {
  std::vector<std::size_t> shown;
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    if (!t.columns[i].detail) shown.push_back(i);
  }
  std::vector<std::vector<std::string>> cells;
  auto add = [&](const std::vector<std::string>& row, bool header) {
    // Each row kept here has exactly one cell per shown column, so the loops below can use one
    // index for the row, `w` and `shown`.
    std::vector<std::string>& r = cells.emplace_back();
    for (std::size_t i : shown) {
      const std::string& v = i < row.size() ? row[i] : std::string();
      r.push_back(header ? ForTerminal(v) : Shown(v, t.columns[i].type));
    }
  };
  std::vector<std::string> header;
  for (const Column& c : t.columns) header.push_back(c.name);
  add(header, true);
  for (const auto& row : t.rows) add(row, false);
  if (!t.total.empty()) add(t.total, false);
  // Widths are taken over the escaped cells, header and total included, so the subtraction that
  // gives the padding cannot go below zero.
  std::vector<std::size_t> w(shown.size(), 0);
  for (const auto& r : cells) {
    for (std::size_t i = 0; i < r.size(); ++i) w[i] = std::max(w[i], Width(r[i]));
  }
  if (!t.title.empty()) out += "\n" + ForTerminal(t.title) + "\n";
  for (const auto& r : cells) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      std::string pad(w[i] - Width(r[i]), ' ');
      if (i > 0) line += "  ";
      // With a width of 7, an amount "12.50" gets two blanks before it, a text of that length two
      // after it.
      line += Numeric(t.columns[shown[i]].type) ? pad + r[i] : r[i] + pad;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
}

}  // namespace

std::string Text(const Document& doc) {
  std::string out;
  for (const std::string& l : doc.lines) out += ForTerminal(l) + "\n";
  for (const Table& t : doc.tables) TableText(t, out);
  return out;
}

std::string Csv(const Document& doc) {
  std::string out;
  if (doc.tables.empty()) return out;
  bool sections = doc.tables.size() > 1 || !doc.tables[0].total.empty();
  std::vector<std::string> header;
  if (sections) header.push_back("section");
  for (const Column& c : doc.tables[0].columns) header.push_back(c.name);
  AppendCsvRecord(out, header);
  for (const Table& t : doc.tables) {
    auto row = [&](const std::vector<std::string>& cells, const std::string& section) {
      std::vector<std::string> r;
      if (sections) r.push_back(section);
      // The cells follow this table's own columns but the header came from the first table, so a
      // value stands under its name only if both have the same columns in the same order.
      for (std::size_t i = 0; i < t.columns.size(); ++i) {
        r.push_back(DataCell(i < cells.size() ? cells[i] : "", t.columns[i].type));
      }
      AppendCsvRecord(out, r);
    };
    for (const auto& cells : t.rows) row(cells, t.name);
    if (!t.total.empty()) row(t.total, t.name + " total");
  }
  return out;
}

std::string Json(const Document& doc) {
  std::string out = "{";
  bool first = true;
  // Puts the separator before each key, so that no comma is left at the end. Facts, tables and
  // totals share this one object, so their keys must all differ.
  auto key = [&](const std::string& k) {
    out += (first ? "\n  " : ",\n  ") + JsonString(k) + ": ";
    first = false;
  };
  for (const Fact& f : doc.facts) {
    key(f.key);
    out += JsonValue(f.value, f.type);
  }
  auto object = [&](const Table& t, const std::vector<std::string>& cells) {
    std::string o = "{";
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
      o += (i ? ", " : "") + JsonString(t.columns[i].name) + ": " +
           JsonValue(i < cells.size() ? cells[i] : "", t.columns[i].type);
    }
    return o + "}";
  };
  for (const Table& t : doc.tables) {
    key(t.name);
    out += "[";
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
      out += (r ? ",\n    " : "\n    ") + object(t, t.rows[r]);
    }
    out += t.rows.empty() ? "]" : "\n  ]";
    if (!t.total.empty()) {
      key(t.name + "_total");
      out += object(t, t.total);
    }
  }
  return out + "\n}\n";
}

std::string Render(const Document& doc, Format format) {
  switch (format) {
    case Format::kText:
      return Text(doc);
    case Format::kCsv:
      return Csv(doc);
    case Format::kJson:
      return Json(doc);
  }
  // Reached only with a value outside the enum.
  return "";
}

}  // namespace fand::host::render

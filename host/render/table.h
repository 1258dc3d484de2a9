// Tables of figures as the commands and the view show them: one model, rendered as
// aligned text, CSV or JSON (and as HTML by the view), so that every form of a figure
// comes from the same cells.
//
// Cells hold their value in one canonical form per column type: amounts as decimals
// with two places ("-1234.56"), counts and numbers as decimals, dates "YYYY-MM-DD",
// times as the run log keeps them (UTC, "YYYY-MM-DD HH:MM:SS"); "" is no value. Text
// shows times in the local zone with its offset; CSV and JSON in ISO 8601 UTC. JSON
// gives amounts, counts and numbers as numbers and no value as null.

#ifndef FAND_HOST_RENDER_TABLE_H_
#define FAND_HOST_RENDER_TABLE_H_

#include <string>
#include <utility>
#include <vector>

namespace fand::host::render {

enum class Type { kText, kAmount, kCount, kNumber, kDate, kTime };

struct Column {
  std::string name;  // the header of text and CSV, the key of JSON
  Type type = Type::kText;
  bool detail = false;  // left out of text (CSV and JSON have it)
};

struct Table {
  std::string name;   // the section in CSV and the key in JSON: "accounts"
  std::string title;  // the heading in text; empty: none
  std::vector<Column> columns;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> total;  // a last row of totals; empty: none
  // Where a cell leads (the view's links): same shape as rows, or empty.
  std::vector<std::vector<std::string>> links;
};

// What a command shows: a few facts about it, then its tables.
struct Fact {
  std::string key, value;  // the value in its column type's form
  Type type = Type::kText;
};
struct Document {
  std::vector<Fact> facts;         // JSON only
  std::vector<std::string> lines;  // text only, before the tables
  std::vector<Table> tables;
};

enum class Format { kText, kCsv, kJson };

// Text: the lines, then each table under its title, aligned by characters (UTF-8);
// text columns left, the others right.
std::string Text(const Document& doc);
// CSV: one table with its header; several tables (or a total) get a first column
// "section" with the table's name ("<name> total" for the totals), and share the
// columns of the first.
std::string Csv(const Document& doc);
// JSON: one object: the facts, then each table as an array of objects under its name
// and its total as an object under "<name>_total".
std::string Json(const Document& doc);
std::string Render(const Document& doc, Format format);

// The cell as text shows it (a time in the local zone) and as CSV and JSON give it.
std::string TextCell(const std::string& value, Type type);
std::string DataCell(const std::string& value, Type type);

// A JSON string literal, with its quotes.
std::string JsonString(const std::string& s);

// Characters of a UTF-8 text: what a terminal gives it as width.
std::size_t Width(const std::string& s);

}  // namespace fand::host::render

#endif  // FAND_HOST_RENDER_TABLE_H_

/*
 * Builds the host's file descriptions from the tables, columns and indexes that the database
 * declares. ReadSchema passes a server connection on to pg::ReadSchema; otherwise it lists the
 * tables and has ReadFile describe them one by one. ReadFile takes the columns before the indexes,
 * because KeyPartField turns an index column into a position among the fields already read. A
 * broken rule is thrown as DatabaseError deep inside and becomes the `problem` of that one table
 * in ReadSchema, while a StorageError ends the whole read.
 */
#include "host/storage/schema.h"

#include <cctype>
#include <charconv>
#include <optional>

#include "common/kamenicky.h"
#include "host/storage/postgres/pg_schema.h"
#include "host/storage/sql.h"

namespace fand::host {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char above 0x7F may be; hence the
  // cast.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the caller's characters, so it must not outlive them.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct DeclaredType {
  Kind kind;
  int length;
};

// CHAR(n), REAL or BOOLEAN, letters in any case, blanks around the parts allowed.
std::optional<DeclaredType> ParseType(std::string_view declared) {
  std::string t = Upper(Trim(declared));
  if (t == "REAL") return DeclaredType{Kind::kReal, 0};
  if (t == "BOOLEAN") return DeclaredType{Kind::kFlag, 0};
  std::string_view s = t;
  if (!s.starts_with("CHAR")) return std::nullopt;
  s = Trim(s.substr(4));
  // Traced for " char ( 12 ) ": `t` is "CHAR ( 12 )", `s` becomes "( 12 )" and then "12", giving n
  // = 12. Both brackets being there means at least two characters, so the size() - 2 below cannot
  // wrap.
  if (!s.starts_with('(') || !s.ends_with(')')) return std::nullopt;
  s = Trim(s.substr(1, s.size() - 2));
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The `end` test refuses leftovers such as "10,2"; empty brackets and a number too big for int
  // come back as an error in `ec`.
  if (ec != std::errc() || end != s.data() + s.size() || n < 1 || n > 255) return std::nullopt;
  return DeclaredType{Kind::kText, n};
}

FileSchema ReadFile(Connection& db, const std::string& table) {
  FileSchema file;
  file.name = table;
  // Called only for its throw: a table whose name Kamenický cannot hold is refused, and the bytes
  // are not needed here.
  KamenickyName(table, "table \"" + table + "\"");

  // table_xinfo would also list generated columns; those are no stored fields.
  Statement cols = db.Prepare("SELECT name, type, hidden FROM pragma_table_xinfo(?)");
  bool has_run = false, has_input_rec = false;
  cols.BindText(1, table);
  while (cols.Step()) {
    std::string name(cols.ColumnText(0));
    std::string type(cols.ColumnText(1));
    bool hidden = cols.ColumnInt(2) != 0;
    // Skipped before the type and hidden checks, so a column of the host's own may have a type
    // such as INTEGER that no field may have, and takes no room in the record image.
    if (name.starts_with('_')) {
      if (name == kRunColumn) has_run = true;
      if (name == kInputRecColumn) has_input_rec = true;
      continue;
    }
    std::string where = "column " + table + "." + name;
    if (hidden) throw DatabaseError(where + " is generated or hidden; a field must be stored");
    std::optional<DeclaredType> t = ParseType(type);
    if (!t) {
      throw DatabaseError(where + " has declared type \"" + type +
                          "\"; a field must be CHAR(n) with n 1..255, REAL or BOOLEAN");
    }
    FieldSchema f;
    f.name = name;
    f.folded = KamenickyFold(KamenickyName(name, where));
    f.kind = t->kind;
    f.length = t->length;
    // Values lie one after another without padding: CHAR(10), REAL, BOOLEAN get offsets 0, 10 and
    // 18, and record_size ends at 19. Column order thus decides the layout.
    f.offset = file.record_size;
    file.record_size += ValueSize(f.kind, f.length);
    for (const FieldSchema& other : file.fields) {
      if (other.folded == f.folded) {
        throw DatabaseError(where + " differs from column " + other.name +
                            " only in the case of letters; field names must be told apart "
                            "without regard to case");
      }
    }
    file.fields.push_back(std::move(f));
  }
  file.traced = has_run && has_input_rec;

  // Keys: indexes named "<table>:<key name>", in order of their names.
  Statement idx = db.Prepare(
      "SELECT name FROM sqlite_schema WHERE type = 'index' AND tbl_name = ? ORDER BY name");
  idx.BindText(1, table);
  while (idx.Step()) {
    std::string iname(idx.ColumnText(0));
    std::optional<KeySchema> found = KeyOfIndex(table, iname);
    if (!found) continue;
    KeySchema key = std::move(*found);
    std::string where = "index \"" + iname + "\"";
    // Ordering by seqno makes parts[0] the index's first column.
    Statement parts = db.Prepare("SELECT name FROM pragma_index_info(?) ORDER BY seqno");
    parts.BindText(1, iname);
    while (parts.Step()) {
      if (parts.ColumnType(0) == SQLITE_NULL) {
        throw DatabaseError(where + " has a part that is an expression; key parts must be columns");
      }
      key.parts.push_back(
          KeyPartField(file, table, where, std::string(parts.ColumnText(0)), "CHAR(n)"));
    }
    if (key.parts.empty()) throw DatabaseError(where + " has no columns");
    file.keys.push_back(std::move(key));
  }
  return file;
}

}  // namespace

std::string KamenickyName(std::string_view utf8, std::string_view what) {
  std::optional<std::string> kam = Utf8ToKamenicky(utf8);
  if (!kam) throw DatabaseError(std::string(what) + " has a character without a Kamenický byte");
  return *kam;
}

std::optional<KeySchema> KeyOfIndex(const std::string& table, const std::string& index) {
  std::string prefix = table + ":";
  // For table "A", index "A:B" is key "B", "by_date" is left alone, and "C:B" throws.
  if (!index.starts_with(prefix)) {
    if (index.find(':') != std::string::npos) {
      throw DatabaseError("index \"" + index + "\" is on table " + table + "; a key of " + table +
                          " must be named \"" + prefix + "<key name>\"");
    }
    return std::nullopt;  // an ordinary SQL index, no key of the host
  }
  KeySchema key;
  key.name = index.substr(prefix.size());
  key.kam_name = KamenickyName(key.name, "index \"" + index + "\"");
  return key;
}

std::size_t ValueSize(Kind kind, int length) {
  switch (kind) {
    case Kind::kText:
      return static_cast<std::size_t>(length);
    case Kind::kReal:
      return sizeof(double);
    case Kind::kFlag:
      return 1;
  }
  return 0;
}

std::string DeclaredTypeName(Kind kind, int length) {
  switch (kind) {
    case Kind::kText:
      return "CHAR(" + std::to_string(length) + ")";
    case Kind::kReal:
      return "REAL";
    case Kind::kFlag:
      return "BOOLEAN";
  }
  return "";
}

std::vector<FileSchema> ReadSchema(Connection& db) {
  if (db.on_server()) return pg::ReadSchema(db.server());
  // The names are collected first, so the listing statement has ended before the tables are looked
  // into.
  std::vector<std::string> tables;
  {
    // In LIKE a bare _ matches any one character, so it is escaped; unescaped, '_%' would shut out
    // every table.
    Statement st = db.Prepare(
        "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
        "ESCAPE '\\' AND name NOT LIKE '\\_%' ESCAPE '\\' ORDER BY name");
    while (st.Step()) tables.emplace_back(st.ColumnText(0));
  }
  std::vector<FileSchema> files;
  for (const std::string& t : tables) {
    try {
      // Records are rows in rowid order: a table without rowids cannot hold a host file.
      Statement wr =
          db.Prepare("SELECT wr FROM pragma_table_list WHERE name = ? AND schema = 'main'");
      wr.BindText(1, t);
      if (wr.Step() && wr.ColumnInt(0) != 0) {
        throw DatabaseError("table " + t + " is WITHOUT ROWID; a host file needs rowids");
      }
      files.push_back(ReadFile(db, t));
    } catch (const StorageError&) {
      throw;
    } catch (const DatabaseError& e) {
      // Starts from an empty description, so that no fields or keys gathered before the throw
      // remain.
      FileSchema bad;
      bad.name = t;
      bad.problem = std::string("table ") + t + " is no host file: " + e.what();
      files.push_back(std::move(bad));
    }
  }
  return files;
}

std::vector<FileSchema> ReadSchema(Database& db) { return ReadSchema(SqlOf(db)); }

// Returns the position in `file.fields`, which must already be filled. Names are compared exactly,
// not folded; a trace column is not among the fields, so an index on one is refused as a key.
int KeyPartField(const FileSchema& file, const std::string& table, const std::string& where,
                 const std::string& col, const char* text_type) {
  int found = -1;
  for (std::size_t i = 0; i < file.fields.size(); ++i) {
    if (file.fields[i].name == col) found = static_cast<int>(i);
  }
  if (found < 0) {
    throw DatabaseError(where + " has column " + col + ", which is not a field of " + table);
  }
  if (file.fields[found].kind != Kind::kText) {
    throw DatabaseError(where + " has column " + col + ", which is not " + text_type +
                        "; key parts must be texts");
  }
  return found;
}

}  // namespace fand::host

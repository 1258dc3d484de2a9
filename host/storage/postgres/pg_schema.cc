/*
 * Reads the server's system catalogue to describe the tables of the current schema as FileSchemas,
 * and creates the catalogue's tables in an empty one. ReadSchema lists the tables and calls
 * ReadFile for each, which checks columns first and indexes second, because key parts refer to
 * columns by number; a table that breaks a rule becomes an entry with a problem instead of ending
 * the listing. CreateInstallation writes tables in the form ReadFile accepts, using
 * DeclaredTypeName and IndexName, after HoldsInstallation has found nothing there.
 * InstallationLockKey turns a schema's name into a number for an advisory lock.
 */
#include "host/storage/postgres/pg_schema.h"

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>

#include "common/kamenicky.h"
#include "host/storage/catalogue.h"
#include "host/storage/postgres/pq.h"

namespace fand::host::pg {
namespace {

// Types as pg_type knows them (their Oids are fixed in every server).
constexpr long long kBoolOid = 16;
constexpr long long kInt8Oid = 20;
constexpr long long kFloat4Oid = 700;
constexpr long long kFloat8Oid = 701;
// bpchar is the server's internal name for char(n).
constexpr long long kBpcharOid = 1042;

struct Column {
  std::string name;
  long long type;
  // The type's modifier, -1 when it has none.
  long long typmod;
  std::string declared;  // as the server writes the type: "character(5)"
  bool not_null;
  bool generated;
};

FileSchema ReadFile(Connection& db, const std::string& oid, const std::string& table) {
  FileSchema file;
  file.name = table;
  KamenickyName(table, "table \"" + table + "\"");

  // Holds the host's own columns too, since an index may name any of them. A map, because dropped
  // columns leave gaps in the numbers.
  std::map<long long, std::string> by_number;  // every column's name by attnum
  long long rec_number = -1;
  bool has_run = false, has_input_rec = false;
  // Numbers below 1 are the server's system columns. The order by attnum becomes the order of the
  // fields, and so fixes their offsets in the record image.
  Result cols = db.Query(
      "SELECT attnum, attname, atttypid::bigint, atttypmod, format_type(atttypid, atttypmod), "
      "attnotnull, attgenerated <> '' FROM pg_attribute "
      "WHERE attrelid = $1::oid AND attnum > 0 AND NOT attisdropped ORDER BY attnum",
      {oid});
  for (int r = 0; r < cols.rows(); ++r) {
    Column c{std::string(cols.Text(r, 1)), cols.Int(r, 2),  cols.Int(r, 3),
             std::string(cols.Text(r, 4)), cols.Bool(r, 5), cols.Bool(r, 6)};
    by_number[cols.Int(r, 0)] = c.name;
    std::string where = "column " + table + "." + c.name;
    // Names beginning with "_" never become fields. Those other than the three host columns are
    // passed over unchecked, whatever their type.
    if (c.name.starts_with('_')) {
      bool rec = c.name == kRecColumn, run = c.name == kRunColumn,
           input_rec = c.name == kInputRecColumn;
      if ((rec || run || input_rec) && c.type != kInt8Oid) {
        throw DatabaseError(where + " has type " + c.declared + "; the host's column " + c.name +
                            " must be bigint");
      }
      // A NULL has no place in the record order, and a read that starts after a given `_rec` would
      // leave such a row out.
      if (rec && !c.not_null) {
        throw DatabaseError(where + " may be NULL; the record order _rec must be NOT NULL");
      }
      if (rec) rec_number = cols.Int(r, 0);
      has_run = has_run || run;
      has_input_rec = has_input_rec || input_rec;
      continue;
    }
    if (c.generated) throw DatabaseError(where + " is generated; a field must be stored");
    FieldSchema f;
    // The modifier of char(1) is 5 and that of char(255) is 259. A bpchar declared without a
    // length has -1 and falls through to the refusal below.
    if (c.type == kBpcharOid && c.typmod >= 5 && c.typmod <= 255 + 4) {
      f.kind = Kind::kText;
      f.length = static_cast<int>(c.typmod - 4);  // the server keeps n + 4
    } else if (c.type == kFloat8Oid) {
      f.kind = Kind::kReal;
      f.length = 0;
    } else if (c.type == kBoolOid) {
      f.kind = Kind::kFlag;
      f.length = 0;
    } else if (c.type == kFloat4Oid) {
      throw DatabaseError(where +
                          " has type real, which holds only 4 bytes on the server and would "
                          "lose digits of a Real; a Real field must be double precision");
    } else {
      throw DatabaseError(where + " has type " + c.declared +
                          "; a field must be char(n) with n 1..255, double precision or boolean");
    }
    f.name = c.name;
    f.folded = KamenickyFold(KamenickyName(c.name, where));
    // Fields lie back to back: each starts where the sum of the sizes before it ends, the first at
    // 0.
    f.offset = file.record_size;
    file.record_size += ValueSize(f.kind, f.length);
    // Quoted names such as "Name" and "NAME" are two columns to the server, but would be one field
    // to the host.
    for (const FieldSchema& other : file.fields) {
      if (other.folded == f.folded) {
        throw DatabaseError(where + " differs from column " + other.name +
                            " only in the case of letters; field names must be told apart "
                            "without regard to case");
      }
    }
    file.fields.push_back(std::move(f));
  }
  if (rec_number < 0) {
    throw DatabaseError("table " + table + " has no column " + kRecColumn +
                        " (bigint NOT NULL, unique), which holds the order of its records");
  }
  // Both columns are required, because Appender writes both for a traced file; with only one of
  // them, neither is written.
  file.traced = has_run && has_input_rec;

  // Indexes in order of their names: keys, and the one that keeps _rec unique.
  Result idx = db.Query(
      "SELECT c.relname, i.indisunique AND i.indpred IS NULL, i.indnkeyatts, "
      "array_to_string(i.indkey, ' ') FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
      "WHERE i.indrelid = $1::oid ORDER BY c.relname COLLATE \"C\"",
      {oid});
  bool rec_unique = false;
  for (int r = 0; r < idx.rows(); ++r) {
    std::string iname(idx.Text(r, 0));
    // The key columns (attnum 0 is an expression), not the included ones.
    std::vector<long long> numbers;
    std::string_view list = idx.Text(r, 3);
    // Example: the list "3 1 7" with two key columns gives 3 and 1; 7 is an included column.
    for (long long i = 0, n = idx.Int(r, 2); i < n; ++i) {
      while (list.starts_with(' ')) list.remove_prefix(1);
      long long v = 0;
      auto [end, ec] = std::from_chars(list.data(), list.data() + list.size(), v);
      if (ec != std::errc()) break;
      numbers.push_back(v);
      list.remove_prefix(static_cast<std::size_t>(end - list.data()));
    }
    // Tested before the name is looked at, since the index that keeps `_rec` unique, such as a
    // primary key's, need not be a key of the file. It must cover `_rec` alone: uniqueness of
    // `_rec` with another column would still allow equal `_rec` values.
    if (idx.Bool(r, 1) && numbers.size() == 1 && numbers[0] == rec_number) rec_unique = true;
    std::optional<KeySchema> found = KeyOfIndex(table, iname);
    if (!found) continue;
    KeySchema key = std::move(*found);
    std::string where = "index \"" + iname + "\"";
    for (long long number : numbers) {
      // Must come before the lookup, as by_number[0] would quietly insert an empty name.
      if (number == 0) {
        throw DatabaseError(where + " has a part that is an expression; key parts must be columns");
      }
      key.parts.push_back(KeyPartField(file, table, where, by_number[number], "char(n)"));
    }
    if (key.parts.empty()) throw DatabaseError(where + " has no columns");
    file.keys.push_back(std::move(key));
  }
  if (!rec_unique) {
    throw DatabaseError("table " + table + " has no unique index on " + kRecColumn +
                        " alone; the order of its records must be unique");
  }
  return file;
}

// Refuses a name that the server would cut.
void RequireLength(std::string_view name, std::string_view what) {
  // Counted in bytes, as the server does, so accented letters in UTF-8 count more than once. 63
  // bytes pass, 64 are refused.
  if (name.size() > kMaxNameBytes) {
    throw DatabaseError(std::string(what) + " \"" + std::string(name) + "\" is " +
                        std::to_string(name.size()) +
                        " bytes long; the server keeps names of at most " +
                        std::to_string(kMaxNameBytes) + " bytes (and would cut it)");
  }
}

}  // namespace

// ReadFile must accept each type given here, or a new installation could not be read back.
// `length` matters for text only.
std::string DeclaredTypeName(Kind kind, int length) {
  switch (kind) {
    case Kind::kText:
      return "char(" + std::to_string(length) + ")";
    case Kind::kReal:
      return "double precision";
    case Kind::kFlag:
      return "boolean";
  }
  return "";
}

std::string IndexName(std::string_view file, std::string_view key) {
  std::string name = std::string(file) + ":" + std::string(key);
  RequireLength(name, "index");
  return name;
}

std::string CurrentSchema(Connection& db) {
  Result r = db.Query("SELECT current_schema()");
  if (r.IsNull(0, 0)) {
    throw DatabaseError("database " + db.shown() +
                        ": the schema of its search_path does not exist, so it holds no "
                        "installation; create the schema or set search_path to one");
  }
  return std::string(r.Text(0, 0));
}

std::vector<FileSchema> ReadSchema(Connection& db) {
  // Called for its check alone: without a current schema the query below would match nothing and
  // pass for an empty installation.
  CurrentSchema(db);
  // COLLATE "C" sorts by bytes, so the order of files does not depend on the database's locale.
  Result tables = db.Query(
      "SELECT c.oid::bigint, c.relname FROM pg_class c "
      "JOIN pg_namespace n ON n.oid = c.relnamespace "
      // A partition's rows are its partitioned table's: no file of its own.
      "WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p') AND NOT c.relispartition "
      "AND left(c.relname, 1) <> '_' ORDER BY c.relname COLLATE \"C\"");
  std::vector<FileSchema> files;
  for (int r = 0; r < tables.rows(); ++r) {
    std::string oid(tables.Text(r, 0)), name(tables.Text(r, 1));
    try {
      // A failing server is no fault of the table, so StorageError is passed on first; only a
      // broken rule is kept as this table's problem.
      files.push_back(ReadFile(db, oid, name));
    } catch (const StorageError&) {
      throw;
    } catch (const DatabaseError& e) {
      // A fresh schema with just the name and the problem: nothing read before the failure is
      // carried over.
      FileSchema bad;
      bad.name = name;
      bad.problem = "table " + name + " is no host file: " + e.what();
      files.push_back(std::move(bad));
    }
  }
  return files;
}

bool HoldsInstallation(Connection& db) {
  std::string names = "_runs";
  for (const catalogue::FileDef& f : catalogue::Files()) names += "," + std::string(f.name);
  // Asks pg_class for any kind of relation, so a view or an index with one of these names counts
  // as well; it would stand in the way of CREATE TABLE too. The names travel as one
  // comma-separated parameter.
  Result r = db.Query(
      "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = current_schema() AND c.relname = ANY (string_to_array($1, ','))",
      {names});
  return r.Int(0, 0) > 0;
}

void CreateInstallation(Connection& db) {
  std::string schema = CurrentSchema(db);
  // All statements are built and their names checked before any is run, so a name that is too long
  // is refused before the database is touched.
  std::vector<std::string> ddl;
  for (const catalogue::FileDef& file : catalogue::Files()) {
    std::string table(file.name);
    RequireLength(table, "table");
    std::string sql = "CREATE TABLE " + QuoteIdentifier(table) + " (";
    for (const catalogue::FieldDef& field : file.fields) {
      RequireLength(field.name, "column");
      sql += QuoteIdentifier(field.name) + " " + DeclaredTypeName(field.kind, field.length) + ", ";
    }
    // The record order, and the trace of each appended record: which run appended it,
    // from which input record.
    sql += QuoteIdentifier(kRecColumn) + " bigint PRIMARY KEY, " + QuoteIdentifier(kRunColumn) +
           " bigint, " + QuoteIdentifier(kInputRecColumn) + " bigint)";
    ddl.push_back(std::move(sql));
    if (!file.key.empty()) {
      std::string index = IndexName(table, "");
      // Not UNIQUE: records with equal keys are allowed.
      sql = "CREATE INDEX " + QuoteIdentifier(index) + " ON " + QuoteIdentifier(table) + " (";
      for (std::size_t i = 0; i < file.key.size(); ++i) {
        sql += (i ? ", " : "") + QuoteIdentifier(file.key[i]);
      }
      ddl.push_back(sql + ")");
    }
  }
  std::optional<Transaction> own;
  // Inside a caller's transaction no other is opened, and the caller's commit or rollback decides
  // whether the tables stay.
  if (!db.InTransaction()) own.emplace(db);
  if (HoldsInstallation(db)) {
    throw DatabaseError("schema " + schema + " of database " + db.shown() +
                        " holds an installation already; nothing was created");
  }
  // The order matters: each table's CREATE TABLE stands before the CREATE INDEX on it.
  for (const std::string& sql : ddl) db.Exec(sql);
  if (own) own->Commit();
}

long long InstallationLockKey(const std::string& schema) {
  // FNV-1a: fixed, so that every host computes the same number.
  std::uint64_t h = 14695981039346656037ull;
  // The prefix is part of the number. Hosts with different prefixes would hold different locks and
  // no longer exclude each other.
  for (char c : "fandhost installation " + schema) {
    // The cast keeps a byte above 127 from being sign-extended where char is signed, which would
    // change the key from platform to platform. The product wraps modulo 2^64, as the hash
    // requires.
    h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  // Advisory locks take a signed bigint, so half of the hashes come out negative, which is
  // harmless for a key.
  return static_cast<long long>(h);
}

}  // namespace fand::host::pg

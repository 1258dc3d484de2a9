/*
 * Lets SQL written for SQLite run on a PostgreSQL server. TranslateSql and TranslateDdl rewrite
 * the text; ServerStatement then binds, steps and reads columns in the manner of a SQLite
 * statement. Nothing is sent until the first Step or ColumnCount, which executes the statement: a
 * query inside a transaction is read through a cursor in batches, anything else arrives as one
 * result. Columns come as text and are converted when asked for. Reset must come before a
 * statement is run again with new values.
 */
#include "host/storage/postgres/pg_dialect.h"

#include "host/storage/postgres/pg_schema.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

namespace fand::host::pg {
namespace {

// Rows fetched from a cursor at a time: few round trips, little memory.
constexpr int kFetchRows = 512;

bool IsWordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Looks at the first word only, past blanks and opening parentheses, to tell whether the statement
// can be declared as a cursor. An INSERT with RETURNING is no query here and is run directly.
bool IsQuery(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
  std::size_t j = i;
  while (j < sql.size() && IsWordChar(sql[j])) ++j;
  std::string word;
  for (char c : sql.substr(i, j - i)) word.push_back(static_cast<char>(std::tolower(c)));
  return word == "select" || word == "with" || word == "values";
}

// Oids of pg_type.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kNumeric = 1700;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Numbers the parameters as SQLite does: a bare ? is one more than the highest so far. "?2, ?"
// becomes "$2, $3", and parameters is then 3. The unquoted word rowid, in any case, becomes _rec.
std::string TranslateSql(std::string_view sql, int* parameters) {
  std::string out;
  out.reserve(sql.size() + 16);
  int highest = 0;  // the highest parameter number so far: a bare `?` is the next one
  std::size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    // Quoted text is copied as it is, so a ? or the word rowid inside it is left alone.
    if (c == '\'' || c == '"') {
      // A literal or a quoted identifier, up to its closing quote (a doubled one inside).
      std::size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == c) {
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // Steps past the closing quote; when there is none, the rest of the text is taken.
      j = std::min(j + 1, sql.size());
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '?') {
      std::size_t j = i + 1;
      while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j]))) ++j;
      int n =
          j > i + 1 ? std::atoi(std::string(sql.substr(i + 1, j - i - 1)).c_str()) : highest + 1;
      if (n > highest) highest = n;
      out += "$" + std::to_string(n);
      i = j;
    } else if (IsWordStart(c)) {
      std::size_t j = i;
      while (j < sql.size() && IsWordChar(sql[j])) ++j;
      std::string_view word = sql.substr(i, j - i);
      // Compares whole words, so rowids or my_rowid stays as it is.
      bool rowid = word.size() == 5;
      for (std::size_t k = 0; rowid && k < 5; ++k)
        rowid = std::tolower(static_cast<unsigned char>(word[k])) == "rowid"[k];
      out.append(rowid ? std::string_view("_rec") : word);
      i = j;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  if (parameters) *parameters = highest;
  return out;
}

// Replaces the type words wherever they stand unquoted: n INTEGER, d BLOB becomes n bigint, d
// bytea. A column whose name is one of these words must therefore be quoted to keep it.
std::string TranslateDdl(std::string_view sql) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"integer", "bigint"}, {"text", "text"}, {"real", "double precision"}, {"blob", "bytea"}};
  std::string out;
  out.reserve(sql.size() + 32);
  std::size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    std::size_t j = i + 1;
    if (c == '\'' || c == '"') {
      // A literal or a quoted identifier, up to its closing quote (a doubled one inside).
      while (j < sql.size() && !(sql[j] == c && (j + 1 >= sql.size() || sql[j + 1] != c))) {
        j += sql[j] == c ? 2 : 1;
      }
      j = std::min(j + 1, sql.size());
      out.append(sql.substr(i, j - i));
    } else if (IsWordStart(c)) {
      while (j < sql.size() && IsWordChar(sql[j])) ++j;
      std::string word;
      for (char w : sql.substr(i, j - i)) word.push_back(static_cast<char>(std::tolower(w)));
      std::string_view as = sql.substr(i, j - i);
      for (const auto& [sqlite, server] : kTypes) {
        if (word == sqlite) as = server;
      }
      out.append(as);
    } else {
      out.push_back(c);
    }
    i = j;
  }
  return out;
}

long long InstallationLockKey(Connection& conn) { return InstallationLockKey(CurrentSchema(conn)); }

// Empty when nobody holds the lock. A holder without a telling application name, with process 71
// and user u and no start time, gives "another connection (server process 71 of u)".
std::string InstallationHolder(Connection& conn) {
  std::optional<Connection::LockHolder> h = conn.AdvisoryLockHolder(InstallationLockKey(conn));
  if (!h) return "";
  std::string who = h->application_name.empty() || h->application_name == "fandhost"
                        ? "another connection"
                        : h->application_name;
  who += " (server process " + std::to_string(h->pid);
  if (!h->user.empty()) who += " of " + h->user;
  if (!h->since.empty()) who += ", since " + h->since + " UTC";
  return who + ")";
}

ServerStatement::ServerStatement(Connection& conn, std::string_view sqlite_sql) : conn_(conn) {
  sql_ = TranslateSql(sqlite_sql, &parameters_);
  query_ = IsQuery(sql_);
}

ServerStatement::~ServerStatement() { CloseCursor(); }

// Parameters count from 1, and nullopt binds NULL. A value bound after execution takes effect only
// once Reset has been called.
void ServerStatement::Bind(int i, std::optional<std::string> text) {
  if (i < 1) return;
  if (params_.size() < static_cast<std::size_t>(i)) params_.resize(i);
  params_[i - 1] = std::move(text);
}

void ServerStatement::Execute() {
  executed_ = true;
  row_ = -1;
  // A parameter never bound is NULL, as in SQLite.
  if (params_.size() < static_cast<std::size_t>(parameters_)) params_.resize(parameters_);
  std::vector<Param> params;
  params.reserve(params_.size());
  for (const auto& p : params_) params.push_back(p ? Param(*p) : Param());
  // PostgreSQL keeps such a cursor only within a transaction block, so outside one the whole
  // result is fetched at once.
  if (query_ && conn_.InTransaction()) {
    static unsigned long long cursors = 0;  // names unique in the process
    cursor_ = "fand_c" + std::to_string(++cursors);
    conn_.Query("DECLARE " + cursor_ + " NO SCROLL CURSOR FOR " + sql_, params);
    exhausted_ = false;
    Fetch();
  } else {
    batch_ = conn_.Query(sql_, params);
    exhausted_ = true;
  }
}

void ServerStatement::Fetch() {
  batch_ = conn_.Query("FETCH FORWARD " + std::to_string(kFetchRows) + " FROM " + cursor_);
  row_ = -1;
  // A short batch means the end, so the cursor is closed without another round trip. With exactly
  // 512 rows it stays open, and the 513th Step fetches an empty batch and returns false.
  if (batch_.rows() < kFetchRows) {
    exhausted_ = true;
    CloseCursor();
  }
}

bool ServerStatement::Step() {
  if (!executed_) Execute();
  if (row_ + 1 < batch_.rows()) {
    ++row_;
    return true;
  }
  if (exhausted_) {
    // Standing past the last row makes further Steps return false and columns read as NULL.
    row_ = batch_.rows();
    return false;
  }
  Fetch();
  if (batch_.rows() == 0) return false;
  row_ = 0;
  return true;
}

void ServerStatement::CloseCursor() noexcept {
  if (cursor_.empty()) return;
  // The name is taken away first, so a second call finds nothing to close.
  std::string name = std::move(cursor_);
  cursor_.clear();
  // A failed transaction has dropped its cursors with everything else.
  if (PQtransactionStatus(conn_.raw()) != PQTRANS_INTRANS) return;
  // Errors are swallowed because the destructor and Reset, which must not throw, come through
  // here.
  try {
    conn_.Exec("CLOSE " + name);
  } catch (...) {
  }
}

// Bound values are kept, as sqlite3_reset keeps them; only the result and the cursor go.
void ServerStatement::Reset() noexcept {
  CloseCursor();
  executed_ = false;
  exhausted_ = true;
  batch_ = Result();
  row_ = -1;
}

// Executes a statement that has not run yet, so its parameters must be bound before the columns
// are counted.
int ServerStatement::ColumnCount() {
  if (!executed_) Execute();
  return batch_.raw() ? batch_.columns() : 0;
}

// Reduces the server's types to SQLite's kinds: booleans count as integers, and numeric, which the
// server's sum() of bigint yields, as a float. Outside a row the answer is NULL.
ServerStatement::Type ServerStatement::ColumnType(int i) const {
  if (row_ < 0 || row_ >= batch_.rows() || batch_.IsNull(row_, i)) return kNull;
  switch (batch_.ColumnType(i)) {
    case kBool:
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      return kInteger;
    case kFloat4:
    case kFloat8:
    case kNumeric:
      return kFloat;
    case kBytea:
      return kBlob;
    default:
      return kText;
  }
}

std::string_view ServerStatement::ColumnText(int i) const {
  if (row_ < 0 || row_ >= batch_.rows() || batch_.IsNull(row_, i)) return {};
  std::string_view text = batch_.Text(row_, i);
  if (batch_.ColumnType(i) == kBool) return text == "t" ? "1" : "0";
  return text;
}

double ServerStatement::ColumnDouble(int i) const {
  std::string s(ColumnText(i));
  return s.empty() ? 0.0 : std::strtod(s.c_str(), nullptr);
}

long long ServerStatement::ColumnInt(int i) const {
  std::string s(ColumnText(i));
  if (s.empty()) return 0;
  // Only text with a point or an exponent goes through double, which cuts 12.7 to 12; plain
  // integers are parsed directly, since a double would lose digits beyond 2^53.
  if (s.find_first_of(".eE") != std::string::npos)
    return static_cast<long long>(std::strtod(s.c_str(), nullptr));
  return std::strtoll(s.c_str(), nullptr, 10);
}

// For bytea the view points into blob_, which the next call on a bytea column overwrites. The text
// \x4a0f gives two bytes, 4 * 16 + 10 = 74 and 0 * 16 + 15 = 15.
std::string_view ServerStatement::ColumnBlob(int i) {
  std::string_view text = ColumnText(i);
  if (ColumnType(i) != kBlob) return text;
  // The text form of bytea: \x and two hex digits a byte.
  blob_.clear();
  if (text.starts_with("\\x")) {
    for (std::size_t k = 2; k + 1 < text.size(); k += 2) {
      int hi = HexValue(text[k]), lo = HexValue(text[k + 1]);
      if (hi < 0 || lo < 0) break;
      blob_.push_back(static_cast<char>(hi * 16 + lo));
    }
  }
  return blob_;
}

}  // namespace fand::host::pg

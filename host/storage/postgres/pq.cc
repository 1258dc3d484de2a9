#include "host/storage/postgres/pq.h"

#include <poll.h>

#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace fand::host::pg {
namespace {

bool IsUri(std::string_view s) {
  return s.starts_with("postgresql://") || s.starts_with("postgres://");
}

// libpq's messages end with a newline and may run over several lines: one line.
std::string OneLine(std::string_view msg) {
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.remove_suffix(1);
  std::string out;
  for (char c : msg) {
    if (c == '\n') {
      out += "; ";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The server's message of a failed result: the primary message and its detail.
std::string ResultMessage(const PGresult* res) {
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (!primary) return OneLine(PQresultErrorMessage(res));
  std::string msg = primary;
  if (const char* detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL)) {
    msg += std::string(" (") + OneLine(detail) + ")";
  }
  return msg;
}

std::string ResultState(const PGresult* res) {
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  return state ? state : "";
}

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using OwnedResult = std::unique_ptr<PGresult, ResultFree>;

bool Failed(const PGresult* res) {
  ExecStatusType st = PQresultStatus(res);
  return st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR || st == PGRES_FATAL_ERROR;
}

// Parameters as libpq takes them: NUL-terminated copies, NULL as a null pointer. The
// pointers point into the copies: an instance stays where it was made.
class TextParams {
 public:
  explicit TextParams(std::span<const Param> params) {
    copies_.reserve(params.size());
    for (const Param& p : params) {
      if (p) {
        copies_.emplace_back(*p);
        values_.push_back(copies_.back().c_str());
      } else {
        values_.push_back(nullptr);
      }
    }
  }
  TextParams(const TextParams&) = delete;
  TextParams& operator=(const TextParams&) = delete;

  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }

 private:
  std::vector<std::string> copies_;
  std::vector<const char*> values_;
};

// The key=value tokens of a libpq connection string as libpq reads them: each token
// with the place of its value in the string (for RedactPassword).
struct Token {
  std::string key;
  std::size_t value_begin, value_end;  // [begin, end) in the string, quotes included
};

// False when the string does not read as key=value pairs (then `tokens` holds those
// before the fault; a token whose value has no end runs to the end of the string).
bool KeyValueTokens(std::string_view s, std::vector<Token>& tokens) {
  std::size_t i = 0;
  auto space = [&](std::size_t at) {
    return at < s.size() && std::isspace(static_cast<unsigned char>(s[at]));
  };
  while (true) {
    while (space(i)) ++i;
    if (i == s.size()) return true;
    Token t;
    while (i < s.size() && s[i] != '=' && !space(i)) t.key.push_back(s[i++]);
    while (space(i)) ++i;
    if (i == s.size() || s[i] != '=') return false;
    ++i;
    while (space(i)) ++i;
    t.value_begin = i;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      while (i < s.size() && s[i] != '\'') i += s[i] == '\\' && i + 1 < s.size() ? 2 : 1;
      if (i >= s.size()) {
        t.value_end = s.size();
        tokens.push_back(std::move(t));
        return false;
      }
      ++i;
    } else {
      while (i < s.size() && !space(i)) i += s[i] == '\\' && i + 1 < s.size() ? 2 : 1;
    }
    t.value_end = std::min(i, s.size());
    tokens.push_back(std::move(t));
  }
}

// %XX decoding of a URI part; bad escapes are kept as they are.
std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto hex = [&](std::size_t at) { return std::isxdigit(static_cast<unsigned char>(s[at])); };
    if (s[i] == '%' && i + 2 < s.size() && hex(i + 1) && hex(i + 2)) {
      int v = 0;
      std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string RedactUri(std::string_view s) {
  std::string out(s);
  std::size_t scheme_end = out.find("://") + 3;
  // The authority runs to the path; its user part to its last '@', so that a password
  // with an '@' or '?' left unescaped (libpq takes those) stays hidden whole.
  std::size_t authority_end = out.find('/', scheme_end);
  if (authority_end == std::string::npos) authority_end = out.size();
  std::size_t at = out.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at != std::string::npos && at >= scheme_end) {
    std::size_t colon = out.find(':', scheme_end);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
  }
  std::size_t query = out.find('?', scheme_end);
  if (query == std::string::npos) return out;
  std::string redacted = out.substr(0, query + 1);
  std::string_view params = std::string_view(out).substr(query + 1);
  bool first = true;
  while (true) {
    std::size_t amp = params.find('&');
    std::string_view param = params.substr(0, amp);
    if (!first) redacted.push_back('&');
    first = false;
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && PercentDecoded(param.substr(0, eq)) == "password") {
      redacted += std::string(param.substr(0, eq + 1)) + "***";
    } else {
      redacted += param;
    }
    if (amp == std::string_view::npos) break;
    params.remove_prefix(amp + 1);
  }
  return redacted;
}

// A libpq keyword value in single quotes, quotes and backslashes escaped.
std::string QuotedValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

constexpr std::uint16_t kCopyTrailer = 0xFFFF;  // the field count -1 that ends the data

}  // namespace

bool IsPostgres(std::string_view database) {
  if (IsUri(database)) return true;
  std::vector<Token> tokens;
  if (!KeyValueTokens(database, tokens) || tokens.empty()) return false;
  // Keywords are words of lower-case letters and '_' ("./host=1.db" is a path); one of
  // them must be libpq's, so that a misspelt other one is told by libpq, not taken for a
  // file name.
  for (const Token& t : tokens) {
    if (t.key.empty()) return false;
    for (char c : t.key) {
      if (!(c >= 'a' && c <= 'z') && c != '_') return false;
    }
  }
  PQconninfoOption* known = PQconndefaults();
  if (!known) return false;
  bool found = false;
  for (PQconninfoOption* o = known; o->keyword && !found; ++o) {
    for (const Token& t : tokens) found = found || t.key == o->keyword;
  }
  PQconninfoFree(known);
  return found;
}

std::string RedactPassword(std::string_view conninfo) {
  if (IsUri(conninfo)) return RedactUri(conninfo);
  std::vector<Token> tokens;
  KeyValueTokens(conninfo, tokens);
  std::string out(conninfo);
  // From the end, so that the places of the earlier tokens stay.
  for (auto t = tokens.rbegin(); t != tokens.rend(); ++t) {
    std::size_t n = t->value_end - t->value_begin;
    if (t->key == "password") {
      out.replace(t->value_begin, n, "***");
    } else if (t->key == "dbname") {
      // A dbname that is a URI or holds a '=' may be read as a connection string of its
      // own (libpq's expand_dbname): its password is hidden too.
      std::string_view raw = std::string_view(conninfo).substr(t->value_begin, n);
      bool quoted = raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'';
      std::string_view inner = quoted ? raw.substr(1, raw.size() - 2) : raw;
      if (IsUri(inner) || inner.find('=') != std::string_view::npos) {
        std::string redacted = RedactPassword(inner);
        out.replace(t->value_begin, n, quoted ? "'" + redacted + "'" : redacted);
      }
    }
  }
  return out;
}

std::string WithParameter(std::string_view conninfo, std::string_view keyword,
                          std::string_view value) {
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(conninfo).c_str(), &err);
  if (!options) {
    std::string msg = err ? OneLine(err) : "out of memory";
    if (err) PQfreemem(err);
    throw DatabaseError("database " + RedactPassword(conninfo) + ": " + msg);
  }
  std::string out;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (!o->val || o->keyword == keyword) continue;
    out += (out.empty() ? "" : " ") + std::string(o->keyword) + "=" + QuotedValue(o->val);
  }
  PQconninfoFree(options);
  out += (out.empty() ? "" : " ") + std::string(keyword) + "=" + QuotedValue(value);
  return out;
}

// --- Result ---

Result& Result::operator=(Result&& other) noexcept {
  if (this != &other) {
    PQclear(res_);
    res_ = other.res_;
    other.res_ = nullptr;
  }
  return *this;
}

namespace {

[[noreturn]] void BadValue(const PGresult* res, int col, const char* wanted) {
  throw StorageError(std::string("column ") + PQfname(res, col) + " holds no " + wanted);
}

std::uint64_t BigEndian(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

long long Result::Int(int row, int col) const {
  std::string_view v = Text(row, col);
  if (PQfformat(res_, col) == 1) {
    switch (v.size()) {
      case 2:
        return static_cast<std::int16_t>(BigEndian(v.data(), 2));
      case 4:
        return static_cast<std::int32_t>(BigEndian(v.data(), 4));
      case 8:
        return static_cast<long long>(BigEndian(v.data(), 8));
      default:
        BadValue(res_, col, "integer");
    }
  }
  long long out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size()) BadValue(res_, col, "integer");
  return out;
}

double Result::Double(int row, int col) const {
  std::string_view v = Text(row, col);
  if (PQfformat(res_, col) == 1) {
    if (v.size() == 8) return std::bit_cast<double>(BigEndian(v.data(), 8));
    if (v.size() == 4) {
      return std::bit_cast<float>(static_cast<std::uint32_t>(BigEndian(v.data(), 4)));
    }
    BadValue(res_, col, "double precision");
  }
  // The server writes NaN, Infinity and -Infinity, which strtod reads too.
  std::string s(v);
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size()) BadValue(res_, col, "double precision");
  return d;
}

bool Result::Bool(int row, int col) const {
  std::string_view v = Text(row, col);
  if (PQfformat(res_, col) == 1) {
    if (v.size() != 1) BadValue(res_, col, "boolean");
    return v[0] != 0;
  }
  if (v == "t") return true;
  if (v == "f") return false;
  BadValue(res_, col, "boolean");
}

// --- Connection ---

Connection::Connection(const std::string& conninfo) : shown_(RedactPassword(conninfo)) {
  // The string is read as a whole connection string (expand_dbname); the keywords after
  // it override what it says of them.
  const char* keywords[] = {"dbname", "client_encoding", "fallback_application_name", nullptr};
  const char* values[] = {conninfo.c_str(), "UTF8", "fandhost", nullptr};
  conn_ = PQconnectdbParams(keywords, values, 1);
  if (!conn_) throw DatabaseError("cannot connect to database " + shown_ + ": out of memory");
  if (PQstatus(conn_) != CONNECTION_OK) {
    std::string msg = OneLine(PQerrorMessage(conn_));
    PQfinish(conn_);
    conn_ = nullptr;
    throw DatabaseError("cannot connect to database " + shown_ + ": " + msg);
  }
  // libpq writes the server's notices ("drop cascades to ...") to standard error by
  // default, where every message must be fandhost's own: they are dropped.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
  try {
    if (std::string_view(pg_encoding_to_char(PQclientEncoding(conn_))) != "UTF8") {
      throw DatabaseError("database " + shown_ + ": the server does not speak UTF-8");
    }
    // A run is one transaction that may wait for the program between statements and
    // take long: no timeout of the server's (those this server knows) may end it. Locks
    // of others are waited for a bounded time unless WaitForever says otherwise; float
    // values come as the shortest text that reads back to the same double.
    Exec(
        "SELECT set_config(name, '0', false) FROM pg_settings WHERE name IN "
        "('statement_timeout', 'idle_in_transaction_session_timeout', "
        "'idle_session_timeout', 'transaction_timeout'); "
        "SET lock_timeout = '5s'; SET extra_float_digits = 3");
  } catch (...) {
    PQfinish(conn_);
    conn_ = nullptr;
    throw;
  }
}

Connection::~Connection() { PQfinish(conn_); }

void Connection::Fail(std::string_view what, const PGresult* res) {
  std::string msg = res ? ResultMessage(res) : OneLine(PQerrorMessage(conn_));
  if (PQstatus(conn_) == CONNECTION_BAD) msg += " (the connection to the server is lost)";
  throw PgError(std::string(what) + ": " + msg, ResultState(res));
}

PGresult* Connection::NextResult() {
  if (waiting_ && !said_waiting_) {
    auto start = std::chrono::steady_clock::now();
    while (PQisBusy(conn_)) {
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
      if (waited >= 1000) {
        said_waiting_ = true;
        waiting_();
        break;
      }
      pollfd p{PQsocket(conn_), POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(1000 - waited));
      if (r < 0 && errno != EINTR) break;
      if (r > 0 && !PQconsumeInput(conn_)) break;  // PQgetResult tells the failure
    }
  }
  return PQgetResult(conn_);
}

void Connection::Drain(std::string& first_error, std::string& sqlstate) {
  while (PGresult* r = NextResult()) {
    // A COPY that nobody feeds or reads (a COPY statement given to Exec) is ended.
    if (PQresultStatus(r) == PGRES_COPY_IN) {
      PQputCopyEnd(conn_, "no data is sent");
    } else if (PQresultStatus(r) == PGRES_COPY_OUT) {
      char* data = nullptr;
      while (PQgetCopyData(conn_, &data, 0) > 0) PQfreemem(data);
    }
    if (Failed(r) && first_error.empty()) {
      first_error = ResultMessage(r);
      sqlstate = ResultState(r);
    }
    PQclear(r);
    if (PQstatus(conn_) == CONNECTION_BAD) break;
  }
}

void Connection::Exec(std::string_view sql) {
  if (!PQsendQuery(conn_, std::string(sql).c_str())) Fail("database " + shown_);
  std::string error, state;
  Drain(error, state);
  if (!error.empty()) {
    if (PQstatus(conn_) == CONNECTION_BAD) error += " (the connection to the server is lost)";
    throw PgError("database " + shown_ + ": " + error, state);
  }
  if (PQstatus(conn_) == CONNECTION_BAD) Fail("database " + shown_);
}

Result Connection::Query(std::string_view sql, std::span<const Param> params, Format format) {
  TextParams values(params);
  if (!PQsendQueryParams(conn_, std::string(sql).c_str(), values.count(), nullptr, values.values(),
                         nullptr, nullptr, static_cast<int>(format))) {
    Fail("database " + shown_);
  }
  OwnedResult result(NextResult());
  if (!result) Fail("database " + shown_);
  std::string error, state;
  Drain(error, state);  // a single statement has one result; a copy-in one is refused
  if (Failed(result.get())) Fail("database " + shown_, result.get());
  if (!error.empty()) throw PgError("database " + shown_ + ": " + error, state);
  return Result(result.release());
}

void Connection::WaitForever(std::function<void()> waiting) {
  Exec(waiting ? "SET lock_timeout = 0" : "SET lock_timeout = '5s'");
  waiting_ = std::move(waiting);
  said_waiting_ = false;
}

bool Connection::TryAdvisoryXactLock(long long key) {
  std::string k = std::to_string(key);
  return Query("SELECT pg_try_advisory_xact_lock($1::bigint)", {k}).Bool(0, 0);
}

bool Connection::TryAdvisoryLock(long long key) {
  std::string k = std::to_string(key);
  return Query("SELECT pg_try_advisory_lock($1::bigint)", {k}).Bool(0, 0);
}

void Connection::AdvisoryLock(long long key) {
  std::string k = std::to_string(key);
  Query("SELECT pg_advisory_lock($1::bigint)", {k});
}

void Connection::AdvisoryUnlock(long long key) {
  std::string k = std::to_string(key);
  Query("SELECT pg_advisory_unlock($1::bigint)", {k});
}

std::optional<Connection::LockHolder> Connection::AdvisoryLockHolder(long long key) {
  // A bigint key is kept as two 32-bit halves, classid the high one, with objsubid 1.
  std::string k = std::to_string(key);
  Result r = Query(
      "SELECT l.pid, coalesce(a.application_name, ''), coalesce(a.usename::text, ''), "
      "coalesce(to_char(coalesce(a.xact_start, a.backend_start) AT TIME ZONE 'UTC', "
      "'YYYY-MM-DD HH24:MI:SS'), '') "
      "FROM pg_locks l LEFT JOIN pg_stat_activity a ON a.pid = l.pid "
      "WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 1 "
      "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
      "AND l.classid::bigint = ($1::bigint >> 32) & 4294967295 "
      "AND l.objid::bigint = $1::bigint & 4294967295 LIMIT 1",
      {k});
  if (r.rows() == 0) return std::nullopt;
  return LockHolder{static_cast<int>(r.Int(0, 0)), std::string(r.Text(0, 1)),
                    std::string(r.Text(0, 2)), std::string(r.Text(0, 3))};
}

void Connection::SetApplicationName(std::string_view name) {
  Query("SELECT set_config('application_name', $1, false)", {name});
}

bool Connection::InTransaction() const {
  PGTransactionStatusType st = PQtransactionStatus(conn_);
  return st == PQTRANS_INTRANS || st == PQTRANS_INERROR || st == PQTRANS_ACTIVE;
}

// --- RowStream ---

namespace {
constexpr const char* kStreamSavepoint = "fand_stream";
}

RowStream::RowStream(Connection& conn, std::string_view sql, std::span<const Param> params,
                     Format format)
    : conn_(conn) {
  if (conn_.InTransaction()) {
    conn_.Exec(std::string("SAVEPOINT ") + kStreamSavepoint);
    savepoint_ = true;
  }
  TextParams values(params);
  if (!PQsendQueryParams(conn_.raw(), std::string(sql).c_str(), values.count(), nullptr,
                         values.values(), nullptr, nullptr, static_cast<int>(format)) ||
      !PQsetSingleRowMode(conn_.raw())) {
    done_ = true;
    std::string error, state;
    conn_.Drain(error, state);
    conn_.Fail("database " + conn_.shown());
  }
}

RowStream::~RowStream() {
  if (!done_) Abandon();
}

bool RowStream::Next() {
  if (done_) return false;
  row_ = Result(conn_.NextResult());
  if (!row_.raw()) {
    done_ = true;
    conn_.Fail("database " + conn_.shown());
  }
  switch (PQresultStatus(row_.raw())) {
    case PGRES_SINGLE_TUPLE:
      return true;
    case PGRES_TUPLES_OK: {  // the end: no row
      done_ = true;
      std::string error, state;
      conn_.Drain(error, state);
      if (!error.empty()) throw PgError("database " + conn_.shown() + ": " + error, state);
      if (savepoint_) conn_.Exec(std::string("RELEASE SAVEPOINT ") + kStreamSavepoint);
      row_ = Result();
      return false;
    }
    default: {
      done_ = true;
      Result failed = std::move(row_);
      std::string error, state;
      conn_.Drain(error, state);
      conn_.Fail("database " + conn_.shown(), failed.raw());
    }
  }
}

void RowStream::Abandon() noexcept {
  done_ = true;
  row_ = Result();
  PGconn* c = conn_.raw();
  if (PQstatus(c) == CONNECTION_BAD) return;
  if (PGcancel* cancel = PQgetCancel(c)) {
    char err[256];
    PQcancel(cancel, err, sizeof err);
    PQfreeCancel(cancel);
  }
  std::string error, state;
  conn_.Drain(error, state);
  if (!savepoint_) return;
  // The cancel (when it came in time) failed the transaction: back to the savepoint.
  try {
    if (PQtransactionStatus(c) == PQTRANS_INERROR) {
      conn_.Exec(std::string("ROLLBACK TO SAVEPOINT ") + kStreamSavepoint);
    }
    conn_.Exec(std::string("RELEASE SAVEPOINT ") + kStreamSavepoint);
  } catch (const DatabaseError&) {
    // The connection failed: the next use of it says so.
  }
}

// --- CopyWriter ---

CopyWriter::CopyWriter(Connection& conn, std::string_view table,
                       std::span<const std::string> columns)
    : conn_(conn) {
  std::string sql = "COPY " + QuoteIdentifier(table) + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    sql += (i ? ", " : "") + QuoteIdentifier(columns[i]);
  }
  sql += ") FROM STDIN (FORMAT binary)";
  if (!PQsendQuery(conn_.raw(), sql.c_str())) conn_.Fail("database " + conn_.shown());
  OwnedResult r(conn_.NextResult());
  if (!r || PQresultStatus(r.get()) != PGRES_COPY_IN) {
    std::string error, state;
    conn_.Drain(error, state);
    conn_.Fail("database " + conn_.shown(), r.get());
  }
  open_ = true;
  // The header: signature, flags (no OIDs), no extension area.
  static constexpr char kSignature[] = "PGCOPY\n\377\r\n";
  Put(kSignature, 11);
  PutBigEndian(0, 4);
  PutBigEndian(0, 4);
}

CopyWriter::~CopyWriter() {
  if (!open_) return;
  PQputCopyEnd(conn_.raw(), "the copy was abandoned");
  std::string error, state;
  conn_.Drain(error, state);
}

void CopyWriter::Put(const void* bytes, std::size_t n) {
  buffer_.append(static_cast<const char*>(bytes), n);
}

void CopyWriter::PutBigEndian(std::uint64_t v, int bytes) {
  char b[8];
  for (int i = bytes - 1; i >= 0; --i) {
    b[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  Put(b, static_cast<std::size_t>(bytes));
}

void CopyWriter::Send(bool all) {
  // In pieces of 64 KB: few calls, little memory.
  constexpr std::size_t kPiece = 64 * 1024;
  if (!all && buffer_.size() < kPiece) return;
  if (!buffer_.empty() &&
      PQputCopyData(conn_.raw(), buffer_.data(), static_cast<int>(buffer_.size())) != 1) {
    open_ = false;
    std::string error, state;
    conn_.Drain(error, state);
    conn_.Fail("database " + conn_.shown());
  }
  buffer_.clear();
}

void CopyWriter::Row(int values) {
  Send(false);
  PutBigEndian(static_cast<std::uint16_t>(values), 2);
  ++rows_;
}

void CopyWriter::Null() { PutBigEndian(0xFFFFFFFF, 4); }

void CopyWriter::Int(long long v) {
  PutBigEndian(8, 4);
  PutBigEndian(static_cast<std::uint64_t>(v), 8);
}

void CopyWriter::Double(double d) {
  PutBigEndian(8, 4);
  PutBigEndian(std::bit_cast<std::uint64_t>(d), 8);
}

void CopyWriter::Bool(bool b) {
  PutBigEndian(1, 4);
  char v = b ? 1 : 0;
  Put(&v, 1);
}

void CopyWriter::Text(std::string_view utf8) {
  PutBigEndian(static_cast<std::uint32_t>(utf8.size()), 4);
  Put(utf8.data(), utf8.size());
}

void CopyWriter::BeginBytes(std::size_t length) {
  constexpr std::size_t kMostBytes = std::size_t{1} << 30;  // a field of the server at most
  if (length >= kMostBytes) {
    throw StorageError("database " + conn_.shown() + ": a value of " + std::to_string(length) +
                       " bytes is more than the server keeps in one field");
  }
  PutBigEndian(static_cast<std::uint32_t>(length), 4);
}

void CopyWriter::Bytes(std::string_view piece) {
  Put(piece.data(), piece.size());
  Send(false);
}

long long CopyWriter::Finish() {
  PutBigEndian(kCopyTrailer, 2);
  Send(true);
  open_ = false;
  if (PQputCopyEnd(conn_.raw(), nullptr) != 1) {
    std::string error, state;
    conn_.Drain(error, state);
    conn_.Fail("database " + conn_.shown());
  }
  OwnedResult r(conn_.NextResult());
  std::string error, state;
  conn_.Drain(error, state);
  if (!r || Failed(r.get())) conn_.Fail("database " + conn_.shown(), r.get());
  return rows_;
}

// --- Transaction ---

Transaction::Transaction(Connection& conn, const Options& options) : conn_(conn) {
  std::string sql = "BEGIN";
  if (options.repeatable_read || !options.snapshot.empty())
    sql += " ISOLATION LEVEL REPEATABLE READ";
  sql += options.read_only ? " READ ONLY" : " READ WRITE";
  conn_.Exec(sql);
  if (!options.snapshot.empty()) {
    try {
      // SET TRANSACTION takes no parameters: the name is checked to be a snapshot's.
      for (char c : options.snapshot) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') {
          throw DatabaseError("database " + conn_.shown() + ": \"" + options.snapshot +
                              "\" is no snapshot");
        }
      }
      conn_.Exec("SET TRANSACTION SNAPSHOT '" + options.snapshot + "'");
    } catch (...) {
      try {
        conn_.Exec("ROLLBACK");
      } catch (const DatabaseError&) {
      }
      throw;
    }
  }
}

Transaction::~Transaction() {
  if (!open_) return;
  try {
    conn_.Exec("ROLLBACK");
  } catch (const DatabaseError&) {
    // A lost connection has rolled back already.
  }
}

std::string Transaction::ExportSnapshot() {
  return std::string(conn_.Query("SELECT pg_export_snapshot()").Text(0, 0));
}

void Transaction::Commit() {
  open_ = false;
  // The server ends a failed transaction's COMMIT as a ROLLBACK, without an error.
  Result r = conn_.Query("COMMIT");
  if (std::string_view(PQcmdStatus(r.raw())) != "COMMIT") {
    throw PgError("database " + conn_.shown() +
                      ": the transaction failed before its commit and was rolled back",
                  "25P02");
  }
}

}  // namespace fand::host::pg

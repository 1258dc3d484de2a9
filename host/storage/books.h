// The query layer: every figure that the host shows of the books, computed once, so
// that the report, the commands balance and register, their CSV and JSON, and the
// pages of the view cannot disagree.
//
// A journal is a host file with the fields SuAuRid, KcsMD and KcsDal. Amounts are
// summed in hundredths (each line's amount rounded to hundredths first). A line is a
// natural-unit line when its account or its counter account is the natural-unit
// account of some posting rule (BS1202P.SuAuNatur): it carries a quantity, not money,
// and is summed apart. A line's date is its field Datum, or DatSplat where the journal
// has no Datum; dates are days counted from 1 January of year 1 (day 1).
//
// All SQL of these figures is in books.cc; callers see typed results only. Reads only.
// The same figures, rows and order on a SQLite file and on a server (sql.h): record
// numbers are places in record order, texts are compared and ordered as bytes.
// (The namespace is the query layer's: it sits in the storage, as it speaks SQL.)

#ifndef FAND_HOST_STORAGE_BOOKS_H_
#define FAND_HOST_STORAGE_BOOKS_H_

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/storage/database_error.h"
#include "host/storage/run_log_store.h"
#include "host/storage/schema.h"

namespace fand::host {
class Connection;
class Database;
}  // namespace fand::host

namespace fand::host::query {

inline constexpr const char* kDefaultJournal = "BC00S06W";

// A request that names something the database does not have (a file, a run, an
// account) or a filter that cannot be read; what() says which.
class QueryError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// A date as import takes it (d.m.yyyy, dd.mm.yyyy, yyyy-mm-dd) or a day count (decimal
// digits), as the day count; nullopt when it is neither or no such day (31.2.2025).
std::optional<long long> ParseDay(std::string_view text);

// Which lines of a journal: every condition given must hold.
struct Filter {
  std::optional<long long> from = {}, to = {};  // days, both inclusive; by the line's date
  std::string account = {};                     // prefix of SuAuRid; empty: every account
  std::string doc = {};                         // Doklad exactly; empty: every document
  // Lines appended by that run (by the trace, else by the run log's record range).
  std::optional<long long> run = {};
  // Rowids, both inclusive: what a run appended by the run log (the report's selection).
  std::optional<std::pair<long long, long long>> rowids = {};
};

struct Sum {
  long long debit = 0, credit = 0;  // hundredths
  std::size_t lines = 0;
  long long balance() const { return debit - credit; }
  void Add(long long d, long long c) {
    debit += d;
    credit += c;
    ++lines;
  }
};

struct AccountSum {
  std::string account;
  Sum sum;
};

struct DocumentSum {
  std::string doc;
  double date = 0;  // of its first line with a date; 0 when none has
  Sum sum;
};

struct MovementSum {
  long long input_rec = 0;  // the record of the run's input that the lines came from
  Sum sum;
};

// The trial balance of a selection: accounts in order of their number.
struct TrialBalance {
  std::vector<AccountSum> accounts;  // lines with amounts
  Sum total;
  std::vector<AccountSum> quantities;  // natural-unit lines
  Sum quantity_total;
};

// Everything the report shows of one journal's selection.
struct JournalFigures {
  TrialBalance balance;
  std::vector<DocumentSum> documents;  // lines with amounts; in order of first line
  std::vector<MovementSum> movements;  // lines with amounts, by input record; traced only
  bool traced = false;                 // the journal has the trace columns
};

// One journal line.
struct Line {
  long long rec = 0;  // record number, from 0
  double date = 0;    // 0 when none
  std::string doc, account, counter;
  long long debit = 0, credit = 0;  // hundredths (quantities in hundredths of a unit)
  bool quantity = false;            // a natural-unit line
  long long balance = 0;            // register: running balance of the lines of its kind (money or
                                    // quantity) up to this one
  std::optional<long long> run, input_rec;  // the trace; nullopt where there is none
};

struct LinePage {
  std::vector<Line> lines;
  std::size_t total = 0;  // lines of the whole selection
};

// A record of any host file, its values as export writes them ("" for NULL).
struct Record {
  long long rec = 0;
  std::vector<std::string> values;
};

struct Records {
  std::string file;
  std::vector<std::string> fields;
  std::vector<Record> records;
  std::size_t total = 0;  // records of the whole selection
};

// A journal line, the record of the run's input that it came from, and every record
// that the run appended from that input record, per file.
struct Movement {
  std::string journal;
  long long rec = 0;
  std::optional<RunEntry> run;  // nullopt: the line has no trace, or its run is not logged
  std::optional<long long> input_rec;
  std::optional<Records> input;   // the input record; nullopt when not known
  std::vector<Records> appended;  // the journal first
};

// The error stop of a run and where the run stood: the input record that was current
// when it stopped (by the trace of its KodChyba record).
struct ErrorStop {
  std::string message;
  std::optional<double> poradi;
  std::optional<long long> kodchyba_rec;
  std::optional<long long> input_rec;
  std::optional<Records> input;  // that input record
};

struct FileInfo {
  std::string name;
  std::size_t records = 0;
  std::string kind;         // input, journal, output, code list, parameters, error record
  std::string description;  // what it holds; empty for a table the catalogue does not know
  std::string problem;      // empty for a good host file
};

// Reads the books over a database (or, in the storage and the tests, a connection),
// which must outlive the object. Every call reads what it sees (its transaction, if it
// has one).
class Books {
 public:
  explicit Books(Connection& db);
  Books(Connection& db, std::vector<FileSchema> schema);  // the schema as read of `db`
  explicit Books(Database& db);
  Books(Database& db, std::vector<FileSchema> schema);

  const std::vector<FileSchema>& schema() const { return schema_; }
  bool IsJournal(std::string_view file) const;
  std::vector<std::string> Journals() const;

  std::vector<FileInfo> Files();
  std::vector<RunEntry> Runs();
  RunEntry Run(long long run);  // throws QueryError when the log has no such run

  TrialBalance Balance(const std::string& journal, const Filter& filter);
  JournalFigures Figures(const std::string& journal, const Filter& filter);
  // The lines of the filter's account prefix (required) in record order, with the
  // running balance.
  std::vector<Line> Register(const std::string& journal, const Filter& filter);
  // A page of the selection's lines in record order.
  LinePage Lines(const std::string& journal, const Filter& filter, std::size_t offset,
                 std::size_t limit);
  Movement MovementOf(const std::string& journal, long long rec);
  std::optional<ErrorStop> ErrorStopOf(const RunEntry& run);

  // A page of a file's records; with `search`, those of which some text holds it
  // (letters compared without regard to ASCII case).
  Records FileRecords(const std::string& file, const std::string& search, std::size_t offset,
                      std::size_t limit);

 private:
  const FileSchema& Journal(const std::string& name) const;
  const FileSchema& File(const std::string& name) const;
  const std::set<std::string>& Natural();
  Records RecordAt(const FileSchema& file, long long rec);
  // Replaces the rowids that a query put in place of the records' numbers.
  void Number(const FileSchema& file, Records& records);

  Connection& db_;
  std::vector<FileSchema> schema_;
  std::optional<std::set<std::string>> natural_;  // natural-unit accounts, read once
};

}  // namespace fand::host::query

#endif  // FAND_HOST_STORAGE_BOOKS_H_

// The run log: the host's own tables `_runs` (one row per kept run), `_run_files`
// (per run, its input file and every file it appended to) and `_run_records` (per run
// with an input, the digest of each input record it was shown and read), and the
// digests of a file and of its records.
//
// A run is kept when its transaction is committed, whatever the program's exit code;
// kept runs are numbered from 1 in the order they ran. A dry run and a run that the
// host could not finish take no number. A reverted run keeps its row, marked with the
// time of the revert.
//
// Digest of a file: SHA-256 over the file written as CSV (a header of field names in
// column order, then one line per record in record order), each value as the program
// sees it: texts without trailing blanks (NULL as empty), Reals as the shortest decimal
// of the 6-byte value (NULL as 0), flags 0 or 1 (NULL as 0). The digest of a record is
// the first 16 bytes of the SHA-256 of its line alone (its line end included): records
// with the same values have the same digest wherever they stand.
//
// A database made before a table or column of the log existed gets it in the first
// run's transaction (CreateRunLog); reading tells a missing column as NULL.
//
// Every call is here twice: on a Database (database.h), as the runs and the commands
// hold one, and on the storage's own Connection (sql.h), as the run store and the tests
// do. Which runs stand, and what is said of them, is the runs' affair (host/runs/).

#ifndef FAND_HOST_STORAGE_RUN_LOG_STORE_H_
#define FAND_HOST_STORAGE_RUN_LOG_STORE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/runs/sha256.h"
#include "host/storage/database.h"
#include "host/storage/schema.h"

namespace fand::host {

class Connection;  // sql.h: the storage's own layer (and the tests')

inline constexpr const char* kRunsTable = "_runs";
inline constexpr const char* kRunFilesTable = "_run_files";
inline constexpr const char* kRunRecordsTable = "_run_records";

// How a run ended, as the log keeps it (`_runs.outcome`).
inline constexpr const char* kOutcomeNormal = "normal end";  // exit code 0
inline constexpr const char* kOutcomeError = "error stop";   // exit code 210
inline constexpr const char* kOutcomeRefused = "refused";    // the host refused it at Connect
inline constexpr const char* kOutcomeKilled = "killed";      // ended by a signal
inline constexpr const char* kOutcomeExit = "exit code";     // any other exit code

// A key search that found nothing, in UTF-8.
struct SearchMiss {
  std::string file;
  std::string key;    // the key's name ("" for the programs' keys)
  std::string value;  // the parts searched, each quoted, trailing blanks removed: "103", "30"
};

struct StopContext {
  std::optional<std::size_t> record;  // the input record current at the stop, from 0
  std::optional<std::string> doklad;  // its Doklad, when the input file has that field
  std::optional<double> datum;        // its DatumIII (days from 1 January of year 1)
  std::optional<SearchMiss> miss;     // the last search of that record that found nothing

  bool empty() const { return !record && !miss; }
};

// The digest of one record (see above).
using RecordDigest = std::array<std::uint8_t, 16>;

// An input record that a run read: its number in the file (from 0) and its digest.
struct PostedRecord {
  std::uint32_t rec = 0;
  RecordDigest digest{};
  bool operator==(const PostedRecord&) const = default;
};

struct RunFile {
  std::string file;
  bool input = false;
  std::size_t records_read = 0;
  std::size_t appended = 0;
  std::size_t first_rec = 0;  // record number of the first appended record
  long long first_rowid = 0;  // rowids of the appended records: a contiguous range
  long long last_rowid = 0;
  std::string digest;  // the input file's, as the run began; else empty
  // The digest of the records the run appended to the file (AppendedDigest), taken as
  // they were appended; empty when it appended none, or for a run logged before the
  // log kept it.
  std::string appended_digest;
};

struct RunEntry {
  long long run = 0;
  std::string program;                  // the program's file name, without its directory
  std::string command;                  // the program and its arguments, as given
  std::string started, ended;           // UTC, "YYYY-MM-DD HH:MM:SS"
  int exit_code = 0;                    // as `fandhost run` ended
  std::string outcome;                  // one of kOutcome*
  int signal = 0;                       // killed: the signal
  std::optional<std::string> message;   // error stop: KodChyba.Hlaseni of this run
  std::optional<double> poradi;         // error stop: KodChyba.Poradi of this run
  std::string input;                    // the input file; empty when there was none
  std::size_t records_read = 0;         // records read from the input file
  std::optional<std::string> reverted;  // UTC time of the revert
  std::vector<RunFile> files;           // input first, then appended files by name
  StopContext stop;                     // a run that did not end normally: where it stopped
  // The program was shown only the input records that no standing run had posted
  // (`fandhost run --new-only`); its record numbers (Poradi) count those.
  bool new_only = false;
  // A run that ended otherwise than by a normal end or an error stop: the last message
  // the host showed during the run (a program's HostMessage, a host error).
  std::optional<std::string> host_message;
  // The input records the run read, by their numbers in the file, in the order read,
  // and the digest of each record of the input as the run began (by record number).
  // WriteRun keeps those of the records read in `_run_records` for a run with an
  // input; ReadRuns leaves both empty (ForEachPosted).
  std::vector<std::uint32_t> posted;
  std::vector<RecordDigest> input_digests;
  // In their place where set, so that they need not be held in memory: how many
  // records were read, and what gives each with its digest, in the order read (called
  // once, by WriteRun).
  std::size_t posted_count = 0;
  std::function<void(const std::function<void(const PostedRecord&)>&)> each_posted;

  const RunFile* File(const std::string& name) const;
};

// Creates the run log's tables and the columns that a log made before them lacks
// (those of a stop's context among them).
void CreateRunLog(Connection& db);
bool HasRunLog(Connection& db);

// For the log's own calls (chain.h too): whether the host's own table `table` is there
// (in a SQLite file, or in the connection's current schema on a server), its columns in
// the order declared, and `column` in an ORDER BY so that texts sort by their bytes on
// either storage (SQLite's own order; on a server the "C" collation, never the
// database's).
bool HasLogTable(Connection& db, const char* table);
std::vector<std::string> LogTableColumns(Connection& db, const char* table);
// The columns of any table `table` with their declared types, in the order declared (on
// a server, the types as its catalogue names them).
std::vector<std::pair<std::string, std::string>> TableColumns(Connection& db,
                                                              const std::string& table);
std::string ByName(Connection& db, const char* column);

// The number the next kept run gets: one above the highest logged, 1 for the first.
long long NextRunNumber(Connection& db);

void WriteRun(Connection& db, const RunEntry& run);

// Every logged run in order of its number, with its files; empty without a log.
std::vector<RunEntry> ReadRuns(Connection& db);
std::optional<RunEntry> ReadRun(Connection& db, long long run);

// Calls `each` for every input record that `run` read, as WriteRun kept them, in the
// order read. False for a run logged without them (before the log kept them, or
// without an input).
bool ForEachPosted(Connection& db, long long run,
                   const std::function<void(const PostedRecord&)>& each);
// The same as one list; nullopt where ForEachPosted is false.
std::optional<std::vector<PostedRecord>> ReadPosted(Connection& db, long long run);

// The records of `run` as `_run_records` keeps them: the bytes of the value when it is a
// blob (nullopt without the row, or for a value of another kind, such as one changed by
// hand), and those bytes in pieces of whole records, the last one shorter (with
// `whole_records` without a record cut short), so that a long value is never held whole.
std::optional<std::size_t> RecordsBytes(Connection& db, long long run);
void ForEachRecordsPiece(Connection& db, long long run, std::size_t size, bool whole_records,
                         const std::function<void(std::string_view)>& piece);

// Where FileDigest may read a file on several threads, each over a connection of its
// own. Such a connection sees the last committed state of the database, so the caller
// passes this only where that is what `db` sees of the file: the database is in
// write-ahead-log mode (readers do not wait for a writer, nor see its transaction),
// nobody can commit meanwhile (the caller holds the write lock, or nobody writes), and
// the caller's own transaction has not changed the file.
struct DigestReaders {
  std::string path;              // the database to open the readers on
  std::size_t min_rows = 20000;  // a file of fewer rowids is read on `db` alone
  // Readers at most; never more than 4, nor more than the thread setting (threads.h):
  // under the setting 1 the file is read on `db`.
  std::size_t threads = 4;
  std::size_t range_rows = 4096;  // rowids a reader takes at a time
  // Set by FileDigest: the readers that read the file; 0 when `db` read it.
  mutable std::size_t used = 0;
};

// The digest of the first `rows` records of `file` (all when nullopt). With `readers`,
// the rows of a large file are read in rowid ranges on several threads and their CSV
// hashed in order: the same digest, with a bounded buffer (a few MB) whatever the size
// of the file. When a reader cannot be opened or fails, or the file is small, or `rows`
// may cut it short, the file is read on `db` as without `readers`.
//
// With `records`, also the digest of each record, given to it with the record's number
// in record order, as the file is read. Should a reader fail on the way, the file is
// read again on `db`, and the calls start again from record 0.
using RecordDigests = std::function<void(std::size_t rec, const RecordDigest& digest)>;
std::string FileDigest(Connection& db, const FileSchema& file,
                       std::optional<std::size_t> rows = std::nullopt,
                       const DigestReaders* readers = nullptr,
                       const RecordDigests* records = nullptr);

// The run log's columns of the context. AddStopColumns adds those that `_runs` lacks
// (it must exist); WriteStopContext fills them for a run already written;
// ReadStopContexts gives the context of each logged run that has one (of `only`, when
// given), nothing from a log without the columns.
void AddStopColumns(Connection& db);
void WriteStopContext(Connection& db, long long run, const StopContext& context);
std::map<long long, StopContext> ReadStopContexts(Connection& db,
                                                  std::optional<long long> only = std::nullopt);

// Taking a run back: whether the rows `first_rowid`..`last_rowid` of `file` are exactly
// `appended` rows and, where the file has the trace columns, every one of them carries
// run number `run`; and deleting them.
bool RunRowsIntact(Database& db, const FileSchema& file, long long run, long long first_rowid,
                   long long last_rowid, std::size_t appended);
void DeleteRows(Database& db, const FileSchema& file, long long first_rowid, long long last_rowid);
// Marks run `run` of the log reverted at `when` (as NowUtc writes it).
void MarkReverted(Database& db, long long run, const std::string& when);

// The digest of the records a run appends to one file, fed with each record image
// (records.h) as it is appended: SHA-256 over the CSV that FileDigest takes of a file
// (the header of the file's fields, then one line per record), of those records alone
// in the order appended. RangeDigest gives the same of them as stored.
// `file` must outlive the digest.
class AppendedDigest {
 public:
  explicit AppendedDigest(const FileSchema& file);
  ~AppendedDigest();
  AppendedDigest(const AppendedDigest&) = delete;
  AppendedDigest& operator=(const AppendedDigest&) = delete;

  // With `record`, also the digest of the record alone (as FileDigest gives it) there.
  void Add(const char* image, RecordDigest* record = nullptr);
  // The digest of the records added so far, as 64 hex digits; Add may follow.
  std::string Hex() const;

 private:
  class Lines;
  std::unique_ptr<Lines> lines_;
  Sha256 hash_;
  std::string text_;  // lines not yet hashed
};

// The digest of the records of `file` whose rowids lie in first..last, as AppendedDigest
// takes it of the same values; `rows` gets how many there are. Throws DatabaseError.
std::string RangeDigest(Connection& db, const FileSchema& file, long long first_rowid,
                        long long last_rowid, std::size_t& rows);

// The same on a Database (database.h), as the commands and the runs hold it.
std::string RangeDigest(Database& db, const FileSchema& file, long long first_rowid,
                        long long last_rowid, std::size_t& rows);
void CreateRunLog(Database& db);
bool HasRunLog(Database& db);
long long NextRunNumber(Database& db);
void WriteRun(Database& db, const RunEntry& run);
std::vector<RunEntry> ReadRuns(Database& db);
std::optional<RunEntry> ReadRun(Database& db, long long run);
bool ForEachPosted(Database& db, long long run,
                   const std::function<void(const PostedRecord&)>& each);
std::optional<std::vector<PostedRecord>> ReadPosted(Database& db, long long run);
std::string FileDigest(Database& db, const FileSchema& file,
                       std::optional<std::size_t> rows = std::nullopt,
                       const DigestReaders* readers = nullptr,
                       const RecordDigests* records = nullptr);
void AddStopColumns(Database& db);
void WriteStopContext(Database& db, long long run, const StopContext& context);
std::map<long long, StopContext> ReadStopContexts(Database& db,
                                                  std::optional<long long> only = std::nullopt);

// The current time in UTC as the log writes it.
std::string NowUtc();

}  // namespace fand::host

#endif  // FAND_HOST_STORAGE_RUN_LOG_STORE_H_

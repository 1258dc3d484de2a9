// What the host can tell of a run that stopped, besides the program's own message: the
// input record that was current at the stop (its record number, its document and
// date) and the last key search made for that record that found nothing.
//
// The host knows no posting rule. A search that finds nothing is normal for many
// lookups (a code list probed for a rule that may not be there), so the miss is context
// for the reader, never a diagnosis: it is shown as "last search that found nothing".
//
// The run log keeps the context in columns of `_runs` of their own (stop_rec,
// stop_doklad, stop_datum, miss_file, miss_key, miss_value), added to a log made
// without them when a run writes the log.

#ifndef FAND_HOST_RUNS_STOP_CONTEXT_H_
#define FAND_HOST_RUNS_STOP_CONTEXT_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fand::host {

class Connection;  // sql.h
class Session;     // session.h
struct RunEntry;   // run_log.h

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

// The context of a stop of the run that `session` serves, as its files stand now; the
// input is the file at `input` (an index into the session's schema, -1 for none). A
// session that serves the program anew after a stop (check.h) passes the input's
// records read before this start: a record counts only when read since.
// Throws StorageError.
StopContext StopContextOf(Session& session, int input, std::size_t reads_before = 0);

// "BQ1121 record 5 (Doklad 000203, DatumIII 2025-01-05)"; dates as YYYY-MM-DD.
std::string RecordWords(const std::string& input, const StopContext& context);
// "BS1006 key \"\" value \"501200\""
std::string MissWords(const SearchMiss& miss);

// What the summary and the report add to the outcome of a run that did not end
// normally: "stopped at: …" and "last search that found nothing: …", as far as known.
std::vector<std::string> StopLines(const RunEntry& run);
// For such a run that appended more than its error record and stands: the way back,
// "what the run appended stays until it is taken back: fandhost revert DATABASE --run N";
// nullopt otherwise.
std::optional<std::string> RevertHint(const RunEntry& run, const std::string& db_path);
// Whether the run ended otherwise than normally and its context is worth telling.
bool Stopped(const RunEntry& run);

// The run log's columns of the context. AddStopColumns adds those that `_runs` lacks
// (it must exist); WriteStopContext fills them for a run already written;
// ReadStopContexts gives the context of each logged run that has one (of `only`, when
// given), nothing from a log without the columns.
void AddStopColumns(Connection& db);
void WriteStopContext(Connection& db, long long run, const StopContext& context);
std::map<long long, StopContext> ReadStopContexts(Connection& db,
                                                  std::optional<long long> only = std::nullopt);

}  // namespace fand::host

#endif  // FAND_HOST_RUNS_STOP_CONTEXT_H_

// What the host can tell of a run that stopped, besides the program's own message: the
// input record that was current at the stop (its record number, its document and
// date) and the last key search made for that record that found nothing.
//
// The host knows no posting rule. A search that finds nothing is normal for many
// lookups (a code list probed for a rule that may not be there), so the miss is context
// for the reader, never a diagnosis: it is shown as "last search that found nothing".
//
// The run log keeps the context (StopContext, run_log_store.h) in columns of its own.

#ifndef FAND_HOST_RUNS_STOP_CONTEXT_H_
#define FAND_HOST_RUNS_STOP_CONTEXT_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/storage/run_log_store.h"

namespace fand::host {

class Session;  // session.h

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
// "fandhost revert DATABASE --run N", DATABASE quoted where a shell would read it
// otherwise (a connection string: give it as messages name it, without a password).
std::string RevertCommand(const std::string& db_path, long long run);
// Whether the run ended otherwise than normally and its context is worth telling.
bool Stopped(const RunEntry& run);

}  // namespace fand::host

#endif  // FAND_HOST_RUNS_STOP_CONTEXT_H_

// The chain of the run log: the host's own table `_run_events`, one link per kept run
// and one per revert, each link's digest taken over the digest of the link before it
// and over what the log holds of its event, so that a row of the log changed, deleted
// or inserted after it was chained no longer matches its link (verify.h checks).
//
// A run's link covers every column of its row in `_runs` but the revert mark
// (`reverted`), its rows in `_run_files` (the digests of its input and of the records it
// appended among them) and its row in `_run_records`. A revert's link covers the run's
// number and the time of the revert, which is the run's revert mark.
//
// The digest is SHA-256 over values, not over SQL or stored bytes, so that the same log
// on another storage has the same chain. The bytes hashed are a list of items, each a
// type letter (`n` NULL, `i` integer, `r` real, `t` text in UTF-8, `b` bytes), the
// length of its bytes in decimal, `:` and the bytes: an integer as its decimal digits,
// a real as the shortest decimal that reads back to the same double. The list is:
//   t"fand run log link 1", then the link's own columns event, kind, run, at and
//   previous (the digest of the link before, NULL for the first), each as its name and
//   value; for a run then, per table `_runs`, `_run_files`, `_run_records`: its name,
//   the number of the run's rows in it (`_run_files` rows in order of `file`), and per
//   row the number of its values that are not NULL and those values, each as the
//   column's name and value, in order of the names (`reverted` left out of `_runs`).
// A column that is NULL is left out, so that a column added to the log later leaves
// the links made before it as they were.

#ifndef FAND_HOST_RUNS_CHAIN_H_
#define FAND_HOST_RUNS_CHAIN_H_

#include <optional>
#include <string>
#include <vector>

#include "host/storage/sql.h"

namespace fand::host {

inline constexpr const char* kRunEventsTable = "_run_events";
inline constexpr const char* kEventRun = "run";        // a kept run
inline constexpr const char* kEventRevert = "revert";  // a run taken back

// One link of the chain, as `_run_events` holds it.
struct ChainLink {
  long long event = 0;  // from 1, in the order of the events
  std::string kind;     // kEventRun or kEventRevert
  long long run = 0;
  std::string at;                       // UTC: the run's end, or the time of the revert
  std::optional<std::string> previous;  // the digest of the link before; none for the first
  std::string digest;                   // 64 hex digits
};

// Creates `_run_events` where it is missing.
void CreateChain(Connection& db);
bool HasChain(Connection& db);

// Adds the link of run `run` as the log holds it now (its rows written), or of its
// revert, at the head of the chain, in the caller's transaction.
void ChainRun(Connection& db, long long run, const std::string& at);
void ChainRevert(Connection& db, long long run, const std::string& at);

// Every link in order of its event; empty without a chain.
std::vector<ChainLink> ReadChain(Connection& db);
// The last link; nullopt without one.
std::optional<ChainLink> ChainHead(Connection& db);

// The digest that `link` has over what the log holds now, with `link.previous` as the
// digest before it; nullopt for a run's link whose row in `_runs` is gone.
std::optional<std::string> LinkDigest(Connection& db, const ChainLink& link);

}  // namespace fand::host

#endif  // FAND_HOST_RUNS_CHAIN_H_

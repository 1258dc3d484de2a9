/*
 * Holds the run log and the appended records against the chain of digests and collects what does
 * not agree. VerifyDatabase reads runs, links and schema inside one transaction and hands them to
 * CheckLog, which walks the chain first, then each logged run with its records, then the run
 * numbers, and last the head given by the caller. Disagreements go to out.problems as texts, and
 * what has no digest to compare goes to out.unchecked. A disagreement does not end the check, so
 * one call reports as much as it can.
 */
#include "host/runs/verify.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "host/query/times.h"
#include "host/storage/database.h"
#include "host/storage/run_log_store.h"
#include "host/storage/schema.h"

namespace fand::host {

namespace {

std::string RunName(const RunEntry& r) {
  return "run " + std::to_string(r.run) + " (" + r.program + ", " + query::LocalTime(r.started) +
         ")";
}

std::string LinkName(const ChainLink& l) {
  return "link " + std::to_string(l.event) + " (" +
         (l.kind == kEventRevert ? "the revert of run " : "run ") + std::to_string(l.run) + ")";
}

// tolower is defined for unsigned char values and a plain char may be negative, hence the cast.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The links one after the other: each must follow the one before it, and hold the
// digest of what the log holds of its event now.
void CheckChain(Database& db, const std::vector<ChainLink>& links,
                const std::vector<RunEntry>& runs, VerifyResult& out) {
  // A run as the log names it, where its row is there.
  auto run_name = [&](long long run) {
    for (const RunEntry& r : runs) {
      if (r.run == run) return RunName(r);
    }
    return "run " + std::to_string(run);
  };
  const ChainLink* before = nullptr;
  for (const ChainLink& l : links) {
    // Links are numbered from 1 without gaps. If link 4 is followed by link 7, expected is 5 and
    // links 5 to 6 are reported.
    const long long expected = before ? before->event + 1 : 1;
    // After a gap the previous digest is not compared as well, since the link it belongs to is not
    // there. The first link must have no previous digest.
    if (l.event != expected) {
      out.problems.push_back("the chain breaks before " + LinkName(l) + ": " +
                             (l.event - expected == 1
                                  ? "link " + std::to_string(expected) + " is"
                                  : "links " + std::to_string(expected) + " to " +
                                        std::to_string(l.event - 1) + " are") +
                             " missing (deleted)");
    } else if (l.previous != (before ? std::optional<std::string>(before->digest)
                                     : std::optional<std::string>())) {
      out.problems.push_back("the chain breaks at " + LinkName(l) +
                             ": it does not follow the digest of the link before it (that "
                             "link was changed, or replaced)");
    }
    // Tested apart from the order, so one link can be reported for both. The digest is taken anew
    // from what the log holds; no value means that the run's row is gone.
    if (l.kind != kEventRun && l.kind != kEventRevert) {
      out.problems.push_back("the chain breaks at link " + std::to_string(l.event) +
                             ": it is of no known kind (\"" + l.kind + "\")");
    } else if (std::optional<std::string> now = LinkDigest(db, l); !now) {
      out.problems.push_back("run " + std::to_string(l.run) +
                             ": its row in the run log is gone (deleted), but " + LinkName(l) +
                             " of the chain holds it");
    } else if (*now != l.digest) {
      out.problems.push_back(
          l.kind == kEventRun
              ? run_name(l.run) + ": its rows in the run log (_runs, _run_files, " +
                    "_run_records) are not as " + LinkName(l) +
                    " of the chain holds them: changed since the run was logged; the chain "
                    "breaks there"
              : "the chain breaks at " + LinkName(l) + ": the link was changed");
    }
    // Moves on after a problem too. The next link is held against the digest stored here, not the
    // one computed anew, so a changed row is reported once and not again for the links after it.
    before = &l;
  }
}

// The records in the range of each file that a standing run appended to, against the
// digest of what it appended.
void CheckRecords(Database& db, const std::vector<FileSchema>& schema, const RunEntry& r,
                  VerifyResult& out) {
  for (const RunFile& f : r.files) {
    if (f.appended == 0) continue;
    if (f.appended_digest.empty()) {
      out.unchecked.push_back(RunName(r) + ": " + f.file +
                              ": the log holds no digest of the records it appended");
      continue;
    }
    auto file = std::find_if(schema.begin(), schema.end(),
                             [&](const FileSchema& s) { return s.name == f.file; });
    if (file == schema.end()) {
      out.problems.push_back(RunName(r) + ": " + f.file + ", which it appended to, is gone");
      continue;
    }
    if (!file->problem.empty()) {
      out.problems.push_back(RunName(r) + ": " + f.file + " cannot be read: " + file->problem);
      continue;
    }
    std::size_t rows = 0;
    std::string now = RangeDigest(db, *file, f.first_rowid, f.last_rowid, rows);
    std::string where = f.file + " (rowids " + std::to_string(f.first_rowid) + "-" +
                        std::to_string(f.last_rowid) + ", records " + std::to_string(f.first_rec) +
                        "-" + std::to_string(f.first_rec + f.appended - 1) + ")";
    // The count goes first because it tells deleted from added; the digest then finds a change
    // that leaves the count alone. With 3 appended, 2 found means deleted, while 3 found with
    // another digest means changed or replaced.
    if (rows != f.appended) {
      out.problems.push_back(RunName(r) + ": " + where + " holds " + std::to_string(rows) +
                             " records where the run appended " + std::to_string(f.appended) +
                             ": records " + (rows < f.appended ? "deleted" : "added") + " since");
    } else if (now != f.appended_digest) {
      out.problems.push_back(RunName(r) + ": " + where +
                             ": the records are not those the run appended (changed, or "
                             "replaced, since)");
    }
    out.records_checked += rows;
  }
}

// The chain, the log's rows and the records of the standing runs.
void CheckLog(Database& db, const std::vector<RunEntry>& runs, const std::vector<ChainLink>& links,
              const std::vector<FileSchema>& schema, const std::optional<std::string>& head,
              VerifyResult& out) {
  out.links = links.size();
  if (!links.empty()) out.head = links.back();

  CheckChain(db, links, runs, out);

  // Both maps point into links, which must not change while they are in use.
  std::map<long long, const ChainLink*> run_link, revert_link;
  std::optional<long long> first_chained;
  for (const ChainLink& l : links) {
    // Every kind but a revert lands in run_link, also an unknown one, which CheckChain has already
    // reported.
    auto& seen = l.kind == kEventRevert ? revert_link : run_link;
    if (seen.count(l.run)) {
      out.problems.push_back(
          "the chain holds " + std::string(l.kind == kEventRevert ? "the revert of " : "") +
          "run " + std::to_string(l.run) + " twice: links " + std::to_string(seen[l.run]->event) +
          " and " + std::to_string(l.event));
    }
    seen[l.run] = &l;
    // The lowest run number in the chain divides older runs, which may lack a link, from later
    // ones, which may not.
    if (l.kind == kEventRun && (!first_chained || l.run < *first_chained)) first_chained = l.run;
  }

  std::set<long long> logged;
  for (const RunEntry& r : runs) {
    logged.insert(r.run);
    const ChainLink* revert = revert_link.count(r.run) ? revert_link[r.run] : nullptr;
    // The time is compared too: a revert mark that is missing or bears another time is a problem.
    if (revert && r.reverted != revert->at) {
      out.problems.push_back(RunName(r) + ": its revert mark (" +
                             (r.reverted ? query::LocalTime(*r.reverted) : std::string("none")) +
                             ") is not the revert that " + LinkName(*revert) +
                             " of the chain holds (" + query::LocalTime(revert->at) + ")");
    }
    if (!run_link.count(r.run)) {
      bool has_digests = std::any_of(r.files.begin(), r.files.end(),
                                     [](const RunFile& f) { return !f.appended_digest.empty(); });
      // A run without a link is excused if it has no digests and does not come after the first
      // chained run. With first_chained 5, run 3 without digests is merely unchecked, but run 8,
      // or run 3 with a digest, is a problem; unless the chain holds its revert, its records are
      // still compared below.
      if (has_digests || (first_chained && r.run > *first_chained)) {
        out.problems.push_back(RunName(r) +
                               ": it is in the run log but not in the chain (inserted into "
                               "the log, or its link deleted)");
      } else {
        out.unchecked.push_back(RunName(r) +
                                ": logged before the run log kept digests; its records and "
                                "its row cannot be checked");
        continue;
      }
    } else {
      ++out.runs_checked;
    }
    if (revert) continue;  // taken back: its records are gone, its range may be reused
    if (r.reverted) {
      out.problems.push_back(RunName(r) + ": marked as reverted (" + query::LocalTime(*r.reverted) +
                             "), but the chain holds no revert of it");
    }
    CheckRecords(db, schema, r, out);
  }
  // Runs are numbered without gaps: a number missing below the highest is a run deleted.
  long long highest = logged.empty() ? 0 : *logged.rbegin();
  // Chained runs count too, so a run whose row is gone can still set the upper bound.
  for (const auto& [run, link] : run_link) highest = std::max(highest, run);
  for (long long n = 1; n < highest; ++n) {
    // A run that lacks its row but has its link was reported by CheckChain and is passed over
    // here. With rows 1, 2 and 5 and a link for 4, run 3 is the one reported.
    if (!logged.count(n) && !run_link.count(n)) {
      out.problems.push_back("run " + std::to_string(n) +
                             " is missing from the run log and from the chain (deleted)");
    }
  }
  // A chain cut at its end still agrees with itself; a head noted earlier shows the cut. Any link
  // may match, as the chain may have grown since.
  if (head) {
    std::string want = Lower(*head);
    auto at = std::find_if(links.begin(), links.end(),
                           [&](const ChainLink& l) { return l.digest == want; });
    if (at == links.end()) {
      out.problems.push_back("the chain holds no link with the head " + want +
                             " given: the run log was rewritten or cut back since that head "
                             "was taken (or it is another database's)");
    }
  }
}

}  // namespace

VerifyResult VerifyDatabase(const std::string& db_path, bool full,
                            const std::optional<std::string>& head) {
  VerifyResult out;
  Database db(db_path, Database::Mode::kExisting);
  out.database = db.path();
  db.Begin();  // one snapshot: a run committing meanwhile is not half seen
  // The file check is left out for a database on a server, and file_checked tells the caller so.
  out.file_checked = !db.on_server();
  if (out.file_checked) out.damage = db.Check(full, VerifyResult::kDamageShown);
  std::vector<RunEntry> runs;
  std::vector<ChainLink> links;
  std::vector<FileSchema> schema;
  // Errors from opening the database or checking its file go to the caller. From here on a
  // DatabaseError becomes a problem in the result, next to those found before it.
  try {
    runs = ReadRuns(db);
    links = ReadChain(db);
    schema = ReadSchema(db);
    CheckLog(db, runs, links, schema, head, out);
  } catch (const DatabaseError& e) {
    out.problems.push_back(std::string("the run log cannot be checked: ") + e.what());
  }
  return out;
}

}  // namespace fand::host

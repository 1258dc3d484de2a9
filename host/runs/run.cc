#include "host/runs/run.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include "host/engine/server.h"
#include "host/query/times.h"
#include "host/runs/append_digests.h"
#include "host/runs/input_match.h"
#include "host/runs/posted_spill.h"
#include "host/runs/report.h"
#include "host/runs/stop_context.h"
#include "host/storage/run_log_store.h"
#include "host/storage/run_mark.h"
#include "host/storage/run_store.h"
#include "host/transfer/csv.h"

namespace fand::host {
namespace {

const FileSchema* FindSchema(const std::vector<FileSchema>& schema, const std::string& name) {
  for (const FileSchema& f : schema) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string BaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Command(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// A run of `program` that stands: kept and not reverted, over an input.
bool Standing(const RunEntry& r, const std::string& program) {
  return r.program == program && !r.reverted && !r.input.empty();
}

// What the standing runs of a program posted of one file that was their input, found
// before the run (the files as last committed: the run holds the write lock).
struct InputCheck {
  std::size_t index = 0;    // of the file in the session's schema
  std::size_t records = 0;  // of the file now
  std::string digest;       // of the whole file now
  std::size_t fresh = 0;    // records that no standing run posted
  // Those records, ascending, where they are to be shown (--new-only).
  std::vector<std::uint32_t> fresh_records;
  std::map<long long, std::size_t> by_run;  // run -> records it posted of those there now
  std::size_t posted = 0;                   // records posted already, in all
  // Records not posted that differ from the record a standing run posted at the same
  // number (and whose posting is not there now): by that run.
  std::map<long long, InputMatch::Changed> changed;
};

// Adds what run `r` posted of `file` to `match` as run `k`: as the log keeps it, or, for
// a run logged before the log kept the records, from the whole-file digest it has:
// when the first records of the file as it is now (as many as the run read) have that
// digest, the run posted exactly those.
void AddPostedBy(Database& db, const FileSchema& file, const RunEntry& r, const InputCheck& check,
                 std::uint32_t k, InputMatch& match) {
  if (ForEachPosted(db, r.run, [&](const PostedRecord& p) { match.AddPosting(p, k); })) return;
  const RunFile* input = r.File(r.input);
  if (!input || input->digest.empty() || r.records_read > check.records) return;
  std::string then =
      r.records_read == check.records ? check.digest : FileDigest(db, file, r.records_read);
  if (then != input->digest) return;
  match.AddPostingsOfFirst(r.records_read, k);
}

// Matches the records of file `index` now against what the standing normal runs `runs`
// (in the order of their numbers) posted of it (InputMatch: on disk, whatever the
// size of the file and of the runs). Lists the records not posted with `list_fresh`.
InputCheck CheckInput(Database& db, const std::vector<FileSchema>& schema, std::size_t index,
                      const std::vector<const RunEntry*>& runs, bool list_fresh) {
  InputCheck check;
  check.index = index;
  const FileSchema& file = schema[index];
  InputMatch match;
  DigestReaders readers{.path = db.path()};
  RecordDigests records = [&](std::size_t rec, const RecordDigest& d) { match.AddRecord(rec, d); };
  check.digest =
      FileDigest(db, file, std::nullopt, db.InWriteAheadLog() ? &readers : nullptr, &records);
  check.records = match.records();
  for (std::size_t k = 0; k < runs.size(); ++k) {
    AddPostedBy(db, file, *runs[k], check, static_cast<std::uint32_t>(k), match);
  }
  InputMatch::Result m = match.Match(list_fresh);
  check.posted = m.posted;
  for (const auto& [k, n] : m.by_run) check.by_run[runs[k]->run] = n;
  check.fresh = m.fresh;
  check.fresh_records = std::move(m.fresh_records);
  for (auto& [k, c] : m.changed) check.changed[runs[k]->run] = std::move(c);
  return check;
}

const RunEntry* RunNumbered(const std::vector<RunEntry>& runs, long long number) {
  for (const RunEntry& r : runs) {
    if (r.run == number) return &r;
  }
  return nullptr;
}

// "records 3, 7 and 9", at most a few named: `count` records, the first of them `recs`.
std::string RecordList(const std::vector<std::uint32_t>& recs, std::size_t count) {
  constexpr std::size_t kNamed = 5;
  static_assert(kNamed <= InputMatch::kFirstChanged);
  std::string out = count == 1 ? "record " : "records ";
  for (std::size_t i = 0; i < count && i < kNamed; ++i) {
    if (i > 0) out += i + 1 == count ? " and " : ", ";
    out += std::to_string(recs[i]);
  }
  if (count > kNamed) out += " and " + std::to_string(count - kNamed) + " more";
  return out;
}

// "; record 3 of F has changed since run 1 posted it (...)", per run, or "".
std::string ChangedWords(const InputCheck& check, const std::string& file,
                         const std::string& db_path) {
  std::string out;
  for (const auto& [run, recs] : check.changed) {
    bool one = recs.count == 1;
    std::string n = std::to_string(run);
    out += "; " + RecordList(recs.first, recs.count) + " of " + file + (one ? " has" : " have") +
           " changed since run " + n + " posted " + (one ? "it" : "them") + ": the lines run " + n +
           " posted for " + (one ? "it" : "them") + " still stand (" + RevertCommand(db_path, run) +
           " takes that run back)";
  }
  return out;
}

// The refusal of a run whose input holds records posted already, or changed since a
// standing run posted them.
std::string PostedWords(const InputCheck& check, const std::vector<RunEntry>& runs,
                        const std::string& program, const std::string& file,
                        const std::string& db_path) {
  std::size_t total = check.records;
  std::string s;
  if (check.fresh == 0 && check.by_run.size() == 1) {
    const RunEntry* r = RunNumbered(runs, check.by_run.begin()->first);
    s = program + " has posted this " + file + " already: run " + std::to_string(r->run) + " of " +
        query::LocalTime(r->started) + " ended normally over the same records";
  } else if (check.posted > 0) {
    s = program + " has posted " +
        (check.fresh == 0 ? "all " + std::to_string(total)
                          : std::to_string(check.posted) + " of the " + std::to_string(total)) +
        " records of " + file + " already:";
    bool first = true;
    for (const auto& [run, n] : check.by_run) {
      const RunEntry* r = RunNumbered(runs, run);
      s += std::string(first ? " " : ", ") + std::to_string(n) + " by run " + std::to_string(run) +
           " of " + query::LocalTime(r->started);
      first = false;
    }
  } else {
    s = program + " has posted none of the " + std::to_string(total) + " records of " + file +
        " as they are now";
  }
  s += ChangedWords(check, file, db_path);
  s += "; nothing was started (";
  if (check.fresh > 0) {
    s += "--new-only posts the " + std::to_string(check.fresh) + " not posted, ";
  }
  return s + "--again posts all " + std::to_string(total) + " once more)";
}

// The refusal of a run while a stopped run of the same program over the same input
// stands: mending the data and running again would post its movements twice.
std::string StoppedWords(const RunEntry& r, const std::string& db_path) {
  std::string kept;
  for (const RunFile& f : r.files) {
    if (f.appended == 0) continue;
    kept += (kept.empty() ? "" : ", ") + f.file + " " + std::to_string(f.appended);
  }
  std::string why = r.message ? " (\"" + *r.message + "\"" +
                                    (r.poradi ? ", Poradi " + FormatNumber(*r.poradi) : "") + ")"
                              : "";
  return r.program + " stopped with an error in run " + std::to_string(r.run) + " of " +
         query::LocalTime(r.started) + " over " + r.input + why +
         ", and that run stands: it kept " +
         (kept.empty() ? std::string("nothing") : "records " + kept) +
         "; take it back first with " + RevertCommand(db_path, r.run) +
         ", then run again; nothing was started (--again runs anyway)";
}

// The input records that the program read, each with its digest as the run began, into
// `spill`, by reading the input's first `stored` records (those there before the run)
// once more; returns the digest of those records. `posted`: how many of the records
// that the program saw (SeenRecord) were read, all of them stored before the run.
std::string ReadPostedAgain(Session& session, std::size_t i, std::size_t stored, std::size_t posted,
                            bool whole, PostedSpill& spill) {
  Database& db = session.store().database();
  std::size_t k = 0;  // the seen record that comes next
  std::uint32_t next = posted > 0 ? session.SeenRecord(i, 0) : 0;
  RecordDigests records = [&](std::size_t rec, const RecordDigest& d) {
    if (rec == 0) {  // the digest starts again
      spill.Clear();
      k = 0;
      next = posted > 0 ? session.SeenRecord(i, 0) : 0;
    }
    if (k == posted || rec != next) return;
    spill.Add({next, d});
    if (++k < posted) next = session.SeenRecord(i, k);
  };
  // A file the run has not appended to is, as the run sees it, as last committed
  // (appends are all a run changes); and nobody commits while the run holds the write
  // lock. Then readers of their own may read it.
  DigestReaders readers{.path = db.path()};
  return whole && db.InWriteAheadLog()
             ? FileDigest(db, session.schema()[i], std::nullopt, &readers, &records)
             : FileDigest(db, session.schema()[i], stored, nullptr, &records);
}

// Whether `reads` holds exactly the first `posted` records that the program saw of the
// file at `i`, in order.
bool ReadsAreSeen(Session& session, std::size_t i, std::size_t posted, PostedSpill& reads) {
  if (reads.size() != posted) return false;
  std::size_t k = 0;
  bool same = true;
  reads.ForEach([&](const PostedRecord& p) {
    same = same && p.rec == session.SeenRecord(i, k);
    ++k;
  });
  return same;
}

// The log entry of the run that has just ended, within its transaction.
// `checks`: the inputs checked before the run; `digests`: what the run appended and
// read, as it went; `spill`: where the records read go when they are to be read again.
// The entry's records read come from `digests` or `spill`, which must outlive it.
RunEntry Describe(Session& session, long long number, const RunOptions& o, const ProgramEnd& end,
                  const std::vector<InputCheck>& checks, AppendDigests& digests,
                  PostedSpill& spill) {
  RunStore& store = session.store();
  RunEntry r;
  r.run = number;
  r.program = BaseName(o.argv.front());
  r.command = Command(o.argv);
  r.exit_code = end.exit_code;
  r.signal = end.signal;
  if (end.signal) {
    r.outcome = kOutcomeKilled;
  } else if (session.refused()) {
    r.outcome = kOutcomeRefused;
  } else if (end.exit_code == 0) {
    r.outcome = kOutcomeNormal;
  } else if (end.exit_code == 210) {
    r.outcome = kOutcomeError;
  } else {
    r.outcome = kOutcomeExit;
  }

  std::vector<FileActivity> activity = session.Activity();
  int input = InputFile(activity);
  for (std::size_t i = 0; i < activity.size(); ++i) {
    const FileActivity& a = activity[i];
    bool is_input = static_cast<int>(i) == input;
    if (!is_input && a.appended == 0) continue;
    RunFile f;
    f.file = a.name;
    f.input = is_input;
    f.records_read = a.reads;
    f.appended = a.appended;
    // The run's own count: the records there when the file was opened, and its appends.
    const std::size_t before = session.Records(i) - a.appended;
    if (a.appended > 0) {
      f.first_rec = before;
      if (auto rowids = session.AppendedRowids(i)) {
        std::tie(f.first_rowid, f.last_rowid) = *rowids;
      } else {
        // The run holds the write lock, so its appends are the last rows of the table.
        std::tie(f.first_rowid, f.last_rowid) =
            store.LastRowids(a.name, static_cast<long long>(a.appended));
      }
    }
    if (is_input) {
      r.input = a.name;
      r.records_read = a.reads;
      const InputCheck* checked = nullptr;
      for (const InputCheck& c : checks) {
        if (c.index == i) checked = &c;
      }
      // The records read are the first the program was shown, in order: the input is
      // read in sequence, never positioned (a file read again from its start counts
      // its records once). Those stored before the run come first.
      std::size_t seen = std::min(a.reads, session.Seen(i));
      std::size_t posted = 0;
      for (std::size_t step = std::bit_floor(std::max<std::size_t>(seen, 1)); step > 0; step /= 2) {
        if (posted + step <= seen && session.SeenRecord(i, posted + step - 1) < before) {
          posted += step;
        }
      }
      std::optional<AppendDigests::Reads> reads = digests.ReadsOf(i);
      PostedSpill* records = &spill;
      if (reads && ReadsAreSeen(session, i, posted, *reads->records)) {
        records = reads->records;
        if (checked) {
          f.digest = checked->digest;  // digested before the program started
        } else if (reads->in_order == before) {
          f.digest = reads->digest;  // read through in order
        } else {
          f.digest = ReadPostedAgain(session, i, before, 0, a.appended == 0, spill);
        }
      } else {
        std::string digest = ReadPostedAgain(session, i, before, posted, a.appended == 0, spill);
        // A run whose records read are not all in the log would be posted again.
        if (!spill.good()) throw DatabaseError(spill.failure());
        f.digest = checked ? checked->digest : digest;
        posted = spill.size();
      }
      r.posted_count = posted;
      r.each_posted = [records](const std::function<void(const PostedRecord&)>& each) {
        records->ForEach(each);
      };
    }
    if (is_input) {
      r.files.insert(r.files.begin(), f);
    } else {
      r.files.push_back(f);
    }
  }

  r.new_only = o.new_only;
  if ((r.outcome == kOutcomeExit || r.outcome == kOutcomeRefused) &&
      !session.last_message().empty()) {
    r.host_message = session.last_message();
  }

  const RunFile* errors = r.File("KodChyba");
  if (r.outcome == kOutcomeError && errors && errors->appended > 0) {
    if (std::optional<RunStore::ErrorRecord> e = store.ReadErrorRecord(errors->last_rowid)) {
      r.message = e->message;
      r.poradi = e->poradi;
    }
  }
  return r;
}

std::string OutcomeWords(const RunEntry& r) {
  std::string code = " (exit code " + std::to_string(r.exit_code) + ")";
  if (r.outcome == kOutcomeKilled) {
    const char* name = strsignal(r.signal);
    return "killed by signal " + std::to_string(r.signal) +
           (name ? std::string(" (") + name + ")" : "") + code;
  }
  if (r.outcome == kOutcomeRefused) return "refused by the host" + code;
  if (r.outcome == kOutcomeNormal) return "normal end" + code;
  if (r.outcome == kOutcomeError) {
    std::string s = "error stop" + code;
    if (r.message) s += ": \"" + *r.message + "\"";
    if (r.poradi) s += ", Poradi " + FormatNumber(*r.poradi);
    // Under --new-only the program counts the records it was shown.
    if (r.new_only && r.stop.record) {
      s += " (" + r.input + " record " + std::to_string(*r.stop.record) + ")";
    }
    return s;
  }
  if (r.exit_code == kExitCannotExec) return "could not be started" + code;
  return "ended" + code;
}

// What the quick check found in the database at `path`, as the run says it.
std::string Damaged(const std::string& path, const std::vector<std::string>& damage) {
  return "database " + path + " is damaged (" + ForMessage(damage.front(), 200) +
         (damage.size() > 1 ? ", and more" : "") + ")";
}

std::string InterruptedBy(int sig) {
  return std::string("interrupted by ") + (sig == SIGINT    ? "SIGINT"
                                           : sig == SIGTERM ? "SIGTERM"
                                                            : "signal " + std::to_string(sig));
}

// The names in it (the program's file name above all, which may hold line ends and
// terminal controls) and the texts of the program and its records are escaped: each
// line is one line.
// `shown`: the database as messages name it (on a server without a password).
void PrintSummary(std::FILE* out, const RunEntry& r, const RunOptions& o, double seconds,
                  const std::string& shown) {
  const bool dry_run = o.dry_run;
  std::string head = dry_run ? "dry run of " + r.program + ": "
                             : "run " + std::to_string(r.run) + ", " + r.program + ": ";
  std::fprintf(out, "fandhost: %s\n", ForTerminal(head + OutcomeWords(r)).c_str());
  for (const std::string& line : StopLines(r)) {
    std::fprintf(out, "fandhost:   %s\n", ForTerminal(line).c_str());
  }
  if (r.input.empty()) {
    std::fprintf(out, "fandhost:   records read: none (no input file)\n");
  } else {
    std::fprintf(out, "fandhost:   records read: %zu of %s%s\n", r.records_read,
                 ForTerminal(r.input).c_str(),
                 r.new_only ? " (--new-only: the records not posted before)" : "");
  }
  std::string appended;
  for (const RunFile& f : r.files) {
    if (f.appended == 0) continue;
    appended += (appended.empty() ? "" : ", ") + f.file + " " + std::to_string(f.appended) +
                " (records " + std::to_string(f.first_rec) + "-" +
                std::to_string(f.first_rec + f.appended - 1) + ")";
  }
  std::fprintf(out, "fandhost:   records appended: %s\n",
               appended.empty() ? "none" : ForTerminal(appended).c_str());
  if (auto hint = dry_run ? std::nullopt : RevertHint(r, shown)) {
    std::fprintf(out, "fandhost:   %s\n", ForTerminal(*hint).c_str());
  }
  std::fprintf(out, "fandhost:   time: %.2f s%s\n", seconds,
               dry_run ? "; dry run: nothing kept" : "");
  std::fflush(out);
}

// The guards before a run of `program`: refuses (false, having said why on the sink)
// while a stopped run of it over its input stands, or when its input holds records
// that a standing run posted already (or changed since). With --new-only it shows the
// program only the records not posted. `checks` gets the inputs it digested.
bool Guard(Session& session, const RunOptions& o, const std::string& program,
           std::vector<InputCheck>& checks, const MessageSink& sink) {
  Database& db = session.store().database();
  const std::vector<FileSchema>& schema = session.schema();
  std::vector<RunEntry> runs = ReadRuns(db);
  bool refused = false;

  // A stopped run stands until it is reverted or a later run of the same program over
  // the same input ends normally (a run that the user let through with --again).
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const RunEntry& r = runs[i];
    if (!Standing(r, program) || r.outcome != kOutcomeError) continue;
    bool followed = false;
    for (std::size_t j = i + 1; j < runs.size(); ++j) {
      followed = followed || (Standing(runs[j], program) && runs[j].outcome == kOutcomeNormal &&
                              runs[j].input == r.input);
    }
    if (followed) continue;
    sink(StoppedWords(r, db.path()));
    refused = true;
  }
  if (refused) return false;

  // Per input file of the standing normal runs (a program reads the same one each time).
  std::map<std::string, std::vector<const RunEntry*>> by_input;
  for (const RunEntry& r : runs) {
    if (Standing(r, program) && r.outcome == kOutcomeNormal) by_input[r.input].push_back(&r);
  }
  for (const auto& [name, posting] : by_input) {
    const FileSchema* file = FindSchema(schema, name);
    if (!file || !file->problem.empty()) continue;  // the run will say what is wrong
    auto index = static_cast<std::size_t>(file - schema.data());
    InputCheck check = CheckInput(db, schema, index, posting, o.new_only);
    bool again = check.posted > 0 || !check.changed.empty();
    if (again && o.new_only) {
      if (check.fresh == 0) {
        sink("every record of " + name + " has been posted already by a standing run of " +
             program + "; nothing was started (--again posts all " + std::to_string(check.records) +
             " once more)");
        refused = true;
      } else {
        sink("--new-only: " + program + " is shown " + std::to_string(check.fresh) + " of the " +
             std::to_string(check.records) + " records of " + name + ", " +
             std::to_string(check.posted) + " posted already" +
             ChangedWords(check, name, db.path()));
        session.ShowOnly(index, std::move(check.fresh_records));
      }
    } else if (again) {
      sink(PostedWords(check, runs, program, name, db.path()));
      refused = true;
    }
    checks.push_back(std::move(check));
  }
  return !refused;
}

}  // namespace

int RunLogged(const RunOptions& o, const MessageSink& sink, std::FILE* summary, std::FILE* report) {
  // Ctrl-C or SIGTERM stops the program and keeps nothing of the run, and says so.
  InterruptScope interrupts;
  auto t0 = std::chrono::steady_clock::now();
  std::string started = NowUtc();
  if (o.argv.empty()) {
    sink("no program to run");
    return kExitHostFailure;
  }
  const std::string program = BaseName(o.argv.front());
  // Names this run to a second command that finds the database locked, from when the
  // run holds the write lock until its transaction has ended (it outlives the session).
  std::optional<RunMark> mark;
  std::unique_ptr<Session> session;
  // The digests of what the run appends, per file, as it appends; ends before the
  // session, whose schema it uses.
  std::unique_ptr<AppendDigests> appended;
  std::vector<InputCheck> checks;
  long long number = 0;
  std::string shown;  // the database as messages name it
  try {
    session = std::make_unique<Session>(o.db_path, sink);
    shown = session->store().database().path();
    const std::string holder = (o.dry_run ? "a dry run of " : "a run of ") + program;
    session->store().NameHolder(holder);
    mark.emplace(o.db_path, holder);
    Database& db = session->store().database();
    // A run is not kept in a damaged database, where its pages could be taken from a
    // broken free list or land beside a broken record. The quick check reads the whole
    // file (on the benchmark's installation a few per cent of the run): beside the
    // program where it can, its result taken before anything of the run is kept.
    if (!session->store().CheckAlongside()) {
      std::vector<std::string> damage = session->store().Check();
      if (!damage.empty()) {
        sink(Damaged(o.db_path, damage) + "; nothing was started (" + VerifyCommand(o.db_path) +
             " lists what SQLite found)");
        return kExitHostFailure;
      }
    }
    // The log's tables belong to the run's transaction: a dry run leaves none behind.
    CreateRunLog(db);
    number = NextRunNumber(db);
    if (!o.again && !Guard(*session, o, program, checks, sink)) return kExitPostedAlready;
  } catch (const DatabaseBusy& e) {
    sink(std::string(e.what()) + "; nothing was started");
    return kExitHostFailure;
  } catch (const DatabaseError& e) {
    sink(e.what());
    return kExitHostFailure;
  }
  if (int sig = Interruption()) {
    sink(InterruptedBy(sig) + " before " + program + " started: nothing was started");
    return kExitSignalBase + sig;
  }
  session->SetRunNumber(number);
  appended = std::make_unique<AppendDigests>(session->schema());
  session->ObserveAppends(
      [digests = appended.get()](std::size_t i, const char* image) { digests->Add(i, image); });
  session->ObserveReads(
      [digests = appended.get()](std::size_t i, std::size_t rec, const char* image) {
        digests->AddRead(i, rec, image);
      });
  ProgramEnd end = ServeProgram(*session, o.argv, sink);
  if (!end.started) return kExitHostFailure;  // nothing ran: nothing to keep
  // Interrupted: whatever the program did, the run is given up.
  auto interrupted = [&](int sig) {
    appended.reset();  // its thread uses the session's schema
    session.reset();   // rolls back: every table as before
    sink(InterruptedBy(sig) + ": the run of " + program + " was stopped; nothing of it was kept");
    return kExitSignalBase + sig;
  };
  if (end.interrupted) return interrupted(end.interrupted);
  if (session->store().CheckAlongside()) {
    std::vector<std::string> damage;
    try {
      damage = session->store().Check();
    } catch (const DatabaseError& e) {
      damage = {e.what()};
    }
    if (!damage.empty()) {
      appended.reset();  // its thread uses the session's schema
      session.reset();   // rolls back: every table as before
      sink(Damaged(o.db_path, damage) + "; nothing of the run of " + program + " was kept (" +
           VerifyCommand(o.db_path) + " lists what SQLite found)");
      return kExitHostFailure;
    }
  }
  std::string ended = end.signal ? "killed by signal " + std::to_string(end.signal)
                                 : "exit code " + std::to_string(end.exit_code);
  if (session->failed()) {
    // The cause was shown when it happened; the run's transaction is gone or broken.
    sink("nothing of the run of " + program + " (" + ended + ") was kept");
    return kExitHostFailure;
  }
  if (session->link() == Session::Link::kWaiting) {
    // It never asked the host for anything (it could not be executed, it answered
    // --help): it changed nothing, and takes no number and no row in the log.
    if (!o.quiet) {
      sink(program + " ended (" + ended +
           ") without connecting to the host: nothing to keep, no run number taken");
    }
    return end.exit_code;
  }

  RunEntry entry;
  PostedSpill posted;  // the records read, when they are read again at the end
  try {
    session->FlushAppends();
    entry = Describe(*session, number, o, end, checks, *appended, posted);
    for (RunFile& f : entry.files) {
      for (std::size_t i = 0; i < session->schema().size(); ++i) {
        if (f.appended > 0 && session->schema()[i].name == f.file) {
          f.appended_digest = appended->Hex(i);
        }
      }
    }
    if (Stopped(entry)) entry.stop = StopContextOf(*session, InputFile(session->Activity()));
    entry.started = started;
    entry.ended = NowUtc();
    if (o.dry_run) {
      std::string text = BuildReport(session->store().database(), session->schema(), entry,
                                     ReportFormat::kText, /*dry_run=*/true);
      appended.reset();  // its thread uses the session's schema
      session.reset();   // rolls back: every table as before
      std::fwrite(text.data(), 1, text.size(), report);
      std::fflush(report);
    } else {
      WriteRun(session->store().database(), entry);
      if (int sig = Interruption()) return interrupted(sig);
      // The commit's wait for readers gives up at an interrupt; once the commit has its
      // locks, it is too late to keep nothing: then the run stands, and the summary
      // says so as ever.
      session->Finish([] { return Interruption() != 0; });
    }
  } catch (const DatabaseError& e) {
    if (int sig = Interruption()) return interrupted(sig);
    sink("cannot keep the run of " + program + " (" + ended + "): " + e.what() +
         "; nothing of it was kept");
    return kExitHostFailure;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!o.quiet) PrintSummary(summary, entry, o, seconds, shown);
  return end.exit_code;
}

}  // namespace fand::host

#include "host/runs/run.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "host/engine/server.h"
#include "host/runs/report.h"
#include "host/runs/run_log.h"
#include "host/runs/stop_context.h"
#include "host/storage/run_mark.h"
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

long long Count(Connection& db, const std::string& table) {
  Statement st = db.Prepare("SELECT count(*) FROM " + QuoteIdentifier(table));
  st.Step();
  return st.ColumnInt(0);
}

// Whether the database is in write-ahead-log mode: other connections then read what
// was last committed, without waiting for the run's transaction.
bool InWriteAheadLog(Connection& db) {
  Statement st = db.Prepare("PRAGMA journal_mode");
  return st.Step() && st.ColumnText(0) == "wal";
}

// The earlier run that posted this input already, if any. Before the program starts:
// the files are as last committed.
std::optional<RunEntry> PostedBefore(Connection& db, const std::vector<FileSchema>& schema,
                                     const std::string& program) {
  DigestReaders readers{.path = db.path()};
  const DigestReaders* parallel = InWriteAheadLog(db) ? &readers : nullptr;
  std::map<std::string, std::string> now;  // file -> its digest now, computed once
  for (const RunEntry& r : ReadRuns(db)) {
    if (r.program != program || r.outcome != kOutcomeNormal || r.reverted || r.input.empty()) {
      continue;
    }
    bool appended = false;
    for (const RunFile& f : r.files) appended = appended || f.appended > 0;
    const RunFile* input = r.File(r.input);
    const FileSchema* file = FindSchema(schema, r.input);
    if (!appended || !input || input->digest.empty() || !file || !file->problem.empty()) continue;
    auto [it, fresh] = now.try_emplace(r.input);
    if (fresh) it->second = FileDigest(db, *file, std::nullopt, parallel);
    if (it->second == input->digest) return r;
  }
  return std::nullopt;
}

// The log entry of the run that has just ended, within its transaction.
RunEntry Describe(Session& session, long long number, const RunOptions& o, const ProgramEnd& end) {
  Connection& db = session.connection();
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
    long long count = Count(db, a.name);
    auto before = static_cast<std::size_t>(count) - a.appended;
    if (a.appended > 0) {
      f.first_rec = before;
      // The run holds the write lock, so its appends are the last rows of the table.
      Statement st = db.Prepare("SELECT min(rowid), max(rowid) FROM (SELECT rowid FROM " +
                                QuoteIdentifier(a.name) + " ORDER BY rowid DESC LIMIT ?)");
      st.BindInt(1, static_cast<long long>(a.appended));
      st.Step();
      f.first_rowid = st.ColumnInt(0);
      f.last_rowid = st.ColumnInt(1);
    }
    if (is_input) {
      r.input = a.name;
      r.records_read = a.reads;
      // A file the run has not appended to is, as the run sees it, as last committed
      // (appends are all a run changes); and nobody commits while the run holds the
      // write lock. Then readers of their own may read it.
      DigestReaders readers{.path = db.path()};
      f.digest = a.appended == 0 && InWriteAheadLog(db)
                     ? FileDigest(db, session.schema()[i], std::nullopt, &readers)
                     : FileDigest(db, session.schema()[i], before);
    }
    if (is_input) {
      r.files.insert(r.files.begin(), f);
    } else {
      r.files.push_back(f);
    }
  }

  const RunFile* errors = r.File("KodChyba");
  if (r.outcome == kOutcomeError && errors && errors->appended > 0) {
    Statement st = db.Prepare("SELECT Hlaseni, Poradi FROM \"KodChyba\" WHERE rowid = ?");
    st.BindInt(1, errors->last_rowid);
    if (st.Step()) {
      std::string m(st.ColumnText(0));
      while (!m.empty() && m.back() == ' ') m.pop_back();
      r.message = m;
      if (st.ColumnType(1) != SQLITE_NULL) r.poradi = st.ColumnDouble(1);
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
    return s;
  }
  if (r.exit_code == kExitCannotExec) return "could not be started" + code;
  return "ended" + code;
}

std::string InterruptedBy(int sig) {
  return std::string("interrupted by ") + (sig == SIGINT    ? "SIGINT"
                                           : sig == SIGTERM ? "SIGTERM"
                                                            : "signal " + std::to_string(sig));
}

void PrintSummary(std::FILE* out, const RunEntry& r, const RunOptions& o, double seconds) {
  const bool dry_run = o.dry_run;
  std::string head = dry_run ? "dry run of " + r.program + ": "
                             : "run " + std::to_string(r.run) + ", " + r.program + ": ";
  std::fprintf(out, "fandhost: %s%s\n", head.c_str(), OutcomeWords(r).c_str());
  for (const std::string& line : StopLines(r)) std::fprintf(out, "fandhost:   %s\n", line.c_str());
  if (r.input.empty()) {
    std::fprintf(out, "fandhost:   records read: none (no input file)\n");
  } else {
    std::fprintf(out, "fandhost:   records read: %zu of %s\n", r.records_read, r.input.c_str());
  }
  std::string appended;
  for (const RunFile& f : r.files) {
    if (f.appended == 0) continue;
    appended += (appended.empty() ? "" : ", ") + f.file + " " + std::to_string(f.appended) +
                " (records " + std::to_string(f.first_rec) + "-" +
                std::to_string(f.first_rec + f.appended - 1) + ")";
  }
  std::fprintf(out, "fandhost:   records appended: %s\n",
               appended.empty() ? "none" : appended.c_str());
  if (auto hint = dry_run ? std::nullopt : RevertHint(r, o.db_path)) {
    std::fprintf(out, "fandhost:   %s\n", hint->c_str());
  }
  std::fprintf(out, "fandhost:   time: %.2f s%s\n", seconds,
               dry_run ? "; dry run: nothing kept" : "");
  std::fflush(out);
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
  std::string program = BaseName(o.argv.front());
  // Names this run to a second command that finds the database locked, from when the
  // run holds the write lock until its transaction has ended (it outlives the session).
  std::optional<RunMark> mark;
  std::unique_ptr<Session> session;
  long long number = 0;
  try {
    session = std::make_unique<Session>(o.db_path, sink);
    mark.emplace(o.db_path, (o.dry_run ? "a dry run of " : "a run of ") + program);
    Connection& db = session->connection();
    // A run is not written into a damaged database, where its pages could be taken from
    // a broken free list or land beside a broken record. The quick check reads the whole
    // file: on the benchmark's installation it costs a few per cent of the run.
    std::vector<std::string> damage = db.Check();
    if (!damage.empty()) {
      sink("database " + o.db_path + " is damaged (" + ForMessage(damage.front(), 200) +
           (damage.size() > 1 ? ", and more" : "") + "); nothing was started (" +
           VerifyCommand(o.db_path) + " lists what SQLite found)");
      return kExitHostFailure;
    }
    // The log's tables belong to the run's transaction: a dry run leaves none behind.
    CreateRunLog(db);
    number = NextRunNumber(db);
    if (!o.again) {
      if (auto earlier = PostedBefore(db, session->schema(), BaseName(o.argv.front()))) {
        sink(BaseName(o.argv.front()) + " has posted this " + earlier->input + " already: run " +
             std::to_string(earlier->run) + " of " + earlier->started +
             " UTC ended normally over the same records; nothing was started (--again posts it "
             "once more)");
        return kExitPostedAlready;
      }
    }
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
  ProgramEnd end = ServeProgram(*session, o.argv, sink);
  if (!end.started) return kExitHostFailure;  // nothing ran: nothing to keep
  // Interrupted: whatever the program did, the run is given up.
  auto interrupted = [&](int sig) {
    session.reset();  // rolls back: every table as before
    sink(InterruptedBy(sig) + ": the run of " + program + " was stopped; nothing of it was kept");
    return kExitSignalBase + sig;
  };
  if (end.interrupted) return interrupted(end.interrupted);
  std::string ended = end.signal ? "killed by signal " + std::to_string(end.signal)
                                 : "exit code " + std::to_string(end.exit_code);
  if (session->failed()) {
    // The cause was shown when it happened; the run's transaction is gone or broken.
    sink("nothing of the run of " + program + " (" + ended + ") was kept");
    return kExitHostFailure;
  }

  RunEntry entry;
  try {
    session->FlushAppends();
    entry = Describe(*session, number, o, end);
    if (Stopped(entry)) entry.stop = StopContextOf(*session, InputFile(session->Activity()));
    entry.started = started;
    entry.ended = NowUtc();
    if (o.dry_run) {
      std::string text = BuildReport(session->connection(), session->schema(), entry,
                                     ReportFormat::kText, /*dry_run=*/true);
      session.reset();  // rolls back: every table as before
      std::fwrite(text.data(), 1, text.size(), report);
      std::fflush(report);
    } else {
      WriteRun(session->connection(), entry);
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
  if (!o.quiet) PrintSummary(summary, entry, o, seconds);
  return end.exit_code;
}

}  // namespace fand::host

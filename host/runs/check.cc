#include "host/runs/check.h"

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "common/exit_codes.h"
#include "host/engine/server.h"
#include "host/query/times.h"
#include "host/runs/stop_context.h"
#include "host/storage/run_log_store.h"
#include "host/storage/run_mark.h"
#include "host/storage/run_store.h"
#include "host/transfer/csv.h"

namespace fand::host {
namespace {

std::string BaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int FileIndex(const std::vector<FileSchema>& schema, const std::string& name) {
  for (std::size_t i = 0; i < schema.size(); ++i) {
    if (schema[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

// What a run of `program` would find standing before it: the run that posted this
// input already (ended normally, not reverted, appended, the input's digest the same
// now), and the last stopped run over the same input file that is not reverted and
// kept records. Before the program starts: the files are as last committed.
void NameStandingRuns(Database& db, const std::vector<FileSchema>& schema,
                      const std::string& program, std::FILE* out) {
  std::map<std::string, std::string> now;  // file -> its digest now, computed once
  // The check holds the write lock and has changed nothing yet: in write-ahead-log mode
  // readers of their own see the files as the check does.
  const bool wal = db.InWriteAheadLog();
  DigestReaders readers{.path = db.path()};
  std::optional<RunEntry> posted, stopped;
  for (const RunEntry& r : ReadRuns(db)) {
    if (r.program != program || r.reverted || r.input.empty()) continue;
    bool appended = false;
    for (const RunFile& f : r.files) appended = appended || f.appended > 0;
    int file = FileIndex(schema, r.input);
    if (!appended || file < 0 || !schema[file].problem.empty()) continue;
    if (r.outcome == kOutcomeNormal) {
      const RunFile* input = r.File(r.input);
      if (!input || input->digest.empty()) continue;
      auto [it, fresh] = now.try_emplace(r.input);
      if (fresh) it->second = FileDigest(db, schema[file], std::nullopt, wal ? &readers : nullptr);
      if (it->second == input->digest) posted = r;
    } else if (Stopped(r) && RevertHint(r, "")) {
      stopped = r;  // it kept more than its error record
    }
  }
  if (posted) {
    std::fprintf(out,
                 "standing: run %lld of %s ended normally over these same %s records and "
                 "is not reverted: fandhost run would refuse this input (--again posts it once "
                 "more)\n",
                 posted->run, ForTerminal(query::LocalTime(posted->started)).c_str(),
                 ForTerminal(posted->input).c_str());
  }
  if (stopped && (!posted || stopped->run > posted->run)) {
    std::optional<std::string> hint = RevertHint(*stopped, db.path());
    std::fprintf(out, "standing: run %lld of %s stopped over %s (%s) and is not reverted%s\n",
                 stopped->run, ForTerminal(query::LocalTime(stopped->started)).c_str(),
                 ForTerminal(stopped->input).c_str(), ForTerminal(stopped->outcome).c_str(),
                 hint ? ForTerminal("; " + *hint).c_str() : "");
  }
}

// How one start of the program ended, in words, and its message.
struct Stop {
  std::string how;
  std::optional<std::string> message;
};

}  // namespace

int RunCheck(const CheckOptions& o, const MessageSink& sink, std::FILE* out) {
  auto t0 = std::chrono::steady_clock::now();
  if (o.argv.empty()) {
    sink("no program to run");
    return kExitHostFailure;
  }
  const std::string program = BaseName(o.argv.front());
  // What the host shows while one start of the program is served: the line that ended
  // it may be the problem's message.
  std::vector<std::string> shown;
  MessageSink collect = [&shown](std::string_view line) { shown.emplace_back(line); };
  auto show_all = [&] {
    for (const std::string& line : shown) sink(line);
    shown.clear();
  };
  std::optional<RunMark> mark;  // outlives the session: names the check while it holds
  std::unique_ptr<Session> session;
  try {
    session = std::make_unique<Session>(o.db_path, collect);
    session->store().NameHolder("a check of " + program);
    mark.emplace(o.db_path, "a check of " + program);
    NameStandingRuns(session->store().database(), session->schema(), program, out);
  } catch (const DatabaseError& e) {
    show_all();
    sink(e.what());
    return kExitHostFailure;
  }
  const std::vector<FileSchema>& schema = session->schema();
  const int kodchyba = FileIndex(schema, "KodChyba");

  int input = -1;
  std::string input_name;
  std::size_t problems = 0;
  std::size_t from = 0;  // the record the current start of the program begins with
  bool limited = false, before_first = false;
  for (bool first = true;; first = false) {
    std::size_t reads_before = input >= 0 ? session->Activity()[input].reads : 0;
    std::size_t errors_before = kodchyba >= 0 ? session->Activity()[kodchyba].appended : 0;
    if (!first) {
      session->Restart();
      session->PresentFrom(static_cast<std::size_t>(input), from);
    }
    ProgramEnd end = ServeProgram(*session, o.argv, collect);
    if (!end.started || session->failed()) {
      show_all();
      sink("the check of " + program + " failed; nothing was kept");
      return kExitHostFailure;
    }
    if (first && !end.signal && end.exit_code == kExitCannotExec &&
        session->link() == Session::Link::kWaiting) {
      show_all();
      return kExitCannotExec;
    }
    std::vector<FileActivity> activity = session->Activity();
    if (first) {
      input = InputFile(activity);
      if (input >= 0) input_name = schema[input].name;
    }
    if (!end.signal && end.exit_code == kExitOk && !session->refused()) {
      show_all();
      break;
    }

    Stop stop;
    StopContext context;
    try {
      context = StopContextOf(*session, input, reads_before);
      if (session->refused()) {
        stop.how = "refused by the host";
      } else if (end.signal) {
        const char* name = strsignal(end.signal);
        stop.how = "killed by signal " + std::to_string(end.signal) +
                   (name ? std::string(" (") + name + ")" : "");
      } else if (end.exit_code == kExitErrorStop) {
        stop.how = "error stop";
        if (kodchyba >= 0 && activity[kodchyba].appended > errors_before) {
          session->FlushAppends();
          if (auto m = session->store().LastErrorMessage()) stop.message = m;
        }
      } else {
        stop.how = "exit code " + std::to_string(end.exit_code);
      }
    } catch (const DatabaseError& e) {
      show_all();
      sink(std::string(e.what()) + "; nothing was kept");
      return kExitHostFailure;
    }
    if (!stop.message && !shown.empty()) {
      // The host's last line before the end: what the program or the host said.
      stop.message = shown.back();
      shown.pop_back();
    }
    show_all();
    ++problems;
    std::string line = RecordWords(input_name, context) + ": " + stop.how;
    if (stop.message) line += ": \"" + *stop.message + "\"";
    // The program's name and the record's texts escaped, as in the summary of a run.
    std::fprintf(out, "%s\n", ForTerminal(line).c_str());
    if (context.miss) {
      std::fprintf(out, "  last search that found nothing: %s\n",
                   ForTerminal(MissWords(*context.miss)).c_str());
    }
    std::fflush(out);
    if (!context.record || session->refused()) {
      before_first = first;
      break;
    }
    from = *context.record + 1;
    if (from >= session->Records(static_cast<std::size_t>(input))) break;
    if (o.limit > 0 && problems >= o.limit) {
      limited = true;
      break;
    }
  }

  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string over = input_name.empty() ? "" : " over " + input_name;
  std::size_t records = input >= 0 ? session->Records(static_cast<std::size_t>(input)) : 0;
  std::string what;
  if (before_first) {
    what = "the run would stop before its first record";
  } else if (limited) {
    what = "stopped at the limit of " + std::to_string(problems) + " problem" +
           (problems == 1 ? "" : "s") + ", after record " + std::to_string(from - 1) + " of " +
           std::to_string(records);
  } else if (problems == 0) {
    what = input_name.empty() ? "nothing would stop the run"
                              : "no record of " + std::to_string(records) + " would stop the run";
  } else {
    what = std::to_string(problems) + " record" + (problems == 1 ? "" : "s") + " of " +
           std::to_string(records) + " would stop the run";
  }
  char time[32];
  std::snprintf(time, sizeof time, "%.2f s", seconds);
  std::fprintf(
      out, "%s\n",
      ForTerminal("check of " + program + over + ": " + what + "; nothing was kept (" + time + ")")
          .c_str());
  std::fflush(out);
  session.reset();  // rolls back: every table as before
  return problems == 0 ? kExitOk : kExitWouldStop;
}

}  // namespace fand::host

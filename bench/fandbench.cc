// fandbench: posting speed and memory on a generated installation.
//
// Generates an installation (installation.h) with as many movements and purchases as
// asked, and runs stockpost and accrualpost on copies of it, each through `fandhost
// run` (the process channel), through the direct channel in one process, and the floor
// program `fandfloor` (floor.cc: the input read and the same appends, held as a run
// holds the database) beside them, in rounds one after the other so that the load of
// the machine falls on all alike. For each program and channel it prints records per
// second (each round, then the median of the rounds) with the ratio to the floor of
// the same rounds, DML operations, requests and round trips per record, the program's
// CPU time and the peak memory of each process; then the same run of stockpost
// through fandhost at a small and at a large size, for the time per movement and the
// peak memory as the input grows. The last lines are one per program and channel,
// medians:
//
//   bench: PROGRAM CHANNEL RECORDS_PER_SECOND PEAK_MB_HOST PEAK_MB_PROGRAM RATIO_TO_FLOOR
//          FLOOR_RECORDS_PER_SECOND
//
// With a PostgreSQL server (--server CONNINFO, or FANDBENCH_SERVER in the environment)
// the same rounds run both programs on the installation copied into a schema of the
// server as well (through fandhost and in process), with the lines
//
//   bench: PROGRAM pg-CHANNEL RECORDS_PER_SECOND PEAK_MB_HOST PEAK_MB_PROGRAM
//          RATIO_TO_SQLITE SQLITE_RECORDS_PER_SECOND
//
// beside SQLite's, the ratio to SQLite's figure of the same channel; without one they
// are left out, and it says so.
//
// Peak memory is the high-water mark of the resident set. The program under fandhost
// is measured by a small wrapper that fandbench puts between the two (fandbench
// --measure), so that its figure is its own; the in-process run runs in a child of
// its own.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "accrualpost/accrualpost.h"
#include "bench/installation.h"
#include "common/console.h"
#include "common/process_channel.h"
#include "common/startup.h"
#include "host/engine/direct_channel.h"
#include "host/engine/session.h"
#include "host/storage/postgres/pq.h"
#include "host/storage/sql.h"
#include "host/transfer/transfer.h"
#include "stockpost/stockpost.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: fandbench [--records N] [--rounds N] [--small N] [--large N] [--dir DIR]\n"
    "                 [--profile PROGRAM] [--server CONNINFO]\n"
    "       fandbench [--records N] --generate DATABASE\n"
    "\n"
    "Generates an installation with N movements and N purchases (default 100000) and\n"
    "runs stockpost and accrualpost on it through fandhost run and in process, and the\n"
    "floor program fandfloor (the input read and the same appends, as a run holds the\n"
    "database) beside them, in --rounds rounds (default 3) one after the other; it\n"
    "prints each run and the medians with their ratio to the floor. Then stockpost\n"
    "through fandhost on installations of --small (default 10000) and --large (default\n"
    "1000000) movements. --large 0 leaves the second part out. Work files go to DIR\n"
    "(default a new directory under $TMPDIR or /tmp) and are removed at the end.\n"
    "--profile PROGRAM runs only PROGRAM in process, for a profiler (perf record -g),\n"
    "on the server when --server gives one.\n"
    "--generate writes the installation to a new DATABASE and runs nothing.\n"
    "--server CONNINFO (default: FANDBENCH_SERVER of the environment) names a\n"
    "PostgreSQL database whose schema fandbench_run the benchmark may drop and fill:\n"
    "the rounds then run both programs there too, and print their lines beside\n"
    "SQLite's (pg-process, pg-inprocess, with the ratio to SQLite's).\n";

std::string BinDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::runtime_error("cannot find the own executable");
  std::string p(buf, static_cast<std::size_t>(n));
  return p.substr(0, p.rfind('/'));
}

double Mb(long kb) { return static_cast<double>(kb) / 1024.0; }

long VmHwmKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Copies the database and waits until the copy, and whatever else the system still had
// to write (the run before), is on the disk: a timed run's syncs then wait for its own
// writes only.
void Copy(const std::string& from, const std::string& to) {
  {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    if (!out) throw std::runtime_error("cannot copy " + from + " to " + to);
  }
  sync();
}

std::size_t Count(const std::string& db, const std::string& table) {
  fand::host::Connection c(db, fand::host::Connection::Mode::kExisting);
  fand::host::Statement st =
      c.Prepare("SELECT count(*) FROM " + fand::host::QuoteIdentifier(table));
  st.Step();
  return static_cast<std::size_t>(st.ColumnInt(0));
}

struct Figures {
  std::string program, channel;
  std::size_t records = 0;
  double seconds = 0;
  double ops_per_record = 0;
  double trips_per_record = 0;
  double requests_per_record = 0;  // requests that reach the host (through fandhost)
  double program_cpu = 0;          // seconds of CPU of the program's process (through fandhost)
  double floor_per_second = 0;     // the floor program's records per second, beside it
  // Through fandhost: seconds from the program's end to fandhost's (the run's end: the
  // log, the commit, the host's exit).
  double tail = 0;
  long host_kb = 0, program_kb = 0;
  int exit_code = -1;
  double per_second() const { return seconds > 0 ? static_cast<double>(records) / seconds : 0; }
};

// --- The wrapper between fandhost and the program ---

int Measure(const std::string& out, char** argv) {
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
  }
  // The program's end on the steady clock, which is the system's and the same in
  // fandbench: what follows it until fandhost ends is the run's end.
  const double ended = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec; };
  std::ofstream(out) << std::fixed << ru.ru_maxrss << " "
                     << seconds(ru.ru_utime) + seconds(ru.ru_stime) << " " << ended << "\n";
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// --- Runs ---

Figures ThroughHost(const std::string& bin, const std::string& db, const std::string& program,
                    const std::string& dir) {
  Figures f;
  f.program = program;
  f.channel = "process";
  std::string rss = dir + "/program.rss";
  std::string exe = bin + "/fandbench";
  std::string fandhost = bin + "/fandhost";
  std::string prog = bin + "/" + program;
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    execl(fandhost.c_str(), "fandhost", "run", db.c_str(), exe.c_str(), "--measure", rss.c_str(),
          prog.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The host's high-water mark, read while it runs; wait4 gives the larger of it and
  // its children's.
  long sampled = 0;
  int status = 0;
  rusage ru{};
  for (;;) {
    pid_t r = wait4(pid, &status, WNOHANG, &ru);
    if (r == pid) break;
    sampled = std::max(sampled, VmHwmKb(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto end = Clock::now();
  f.seconds = std::chrono::duration<double>(end - start).count();
  f.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(rss);
  double program_ended = 0;
  in >> f.program_kb >> f.program_cpu >> program_ended;
  if (program_ended > 0) {
    f.tail = std::chrono::duration<double>(end.time_since_epoch()).count() - program_ended;
  }
  f.host_kb = ru.ru_maxrss > f.program_kb ? ru.ru_maxrss : sampled;
  return f;
}

// The floor program on `db`: reads `input` and appends to each file as many records as
// `appends` says.
Figures Floor(const std::string& bin, const std::string& db, const std::string& program,
              const std::string& input,
              const std::vector<std::pair<std::string, std::size_t>>& appends) {
  Figures f;
  f.program = program;
  f.channel = "floor";
  std::vector<std::string> args = {bin + "/fandfloor", db, input};
  for (const auto& [file, n] : appends) {
    args.push_back(file);
    args.push_back(std::to_string(n));
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  f.host_kb = f.program_kb = ru.ru_maxrss;
  return f;
}

// ", after the program 0.12 s": the run's end through fandhost.
std::string AfterProgram(const Figures& f) {
  char text[64];
  std::snprintf(text, sizeof text, ", after the program %.3f s", f.tail);
  return text;
}

// The run of median speed among `runs` (the lower of the two middle ones of an even
// number).
Figures Median(std::vector<Figures> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Figures& a, const Figures& b) { return a.per_second() < b.per_second(); });
  return runs[(runs.size() - 1) / 2];
}

class NullConsole : public fand::Console {
 public:
  void WriteLine(std::string_view) override {}
  void WaitForEnter() override {}
  void DrawProgress(std::string_view) override {}
  void EndProgress() override {}
};

// Counts what the layer asks for and what reaches the host. With `queues` it tells the
// layer that it queues, as the process channel does, and counts the round trips that
// the process channel would make: one per exchange, and one per request area that
// posted requests fill.
class Counting : public fand::Channel, public fand::DmlObserver {
 public:
  Counting(fand::Channel& inner, bool queues) : inner_(inner), queues_(queues) {}
  std::vector<std::uint8_t> Call(std::span<const std::uint8_t> r) override {
    return inner_.Call(r);
  }
  std::span<const std::uint8_t> Exchange(std::span<const std::uint8_t> r) override {
    ++requests;
    ++exchanges;
    if (queued_ + 4 + r.size() > fand::shm::kRequestArea) ++exchanges;
    queued_ = 0;
    return inner_.Exchange(r);
  }
  std::span<const std::uint8_t> Post(std::span<const std::uint8_t> r) override {
    ++requests;
    ++posts;
    if (queued_ + 4 + r.size() > fand::shm::kRequestArea) ++exchanges, queued_ = 0;
    queued_ += 4 + r.size();
    std::span<const std::uint8_t> reply = inner_.Exchange(r);  // served at once all the same
    if (!queues_ || (!reply.empty() && reply[0] != 0)) return reply;
    return {};
  }
  bool Queues() const override { return queues_; }
  // The timed runs call the engine directly (they have no observer), past this count.
  fand::HostEngine* Engine() override { return inner_.Engine(); }
  void Noted(std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
    ++operations;
  }
  long operations = 0, exchanges = 0, posts = 0, requests = 0;

 private:
  fand::Channel& inner_;
  bool queues_;
  std::size_t queued_ = 0;
};

Figures InProcess(const std::string& db, const std::string& program,
                  bool count_as_process = false) {
  Figures f;
  f.program = program;
  f.channel = "inprocess";
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    NullConsole console;
    auto start = Clock::now();
    fand::host::Session session(db, [](std::string_view line) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    });
    fand::host::DirectChannel direct(session);
    Counting counting(direct, count_as_process);
    fand::HostedRun run;
    run.dmladdr = "7";
    run.console = &console;
    if (count_as_process) run.observer = &counting;  // the timed runs see no observer
    run.open_channel = [&](long) -> std::unique_ptr<fand::Channel> {
      struct Borrowed : fand::Channel {
        explicit Borrowed(fand::Channel& c) : c_(c) {}
        std::vector<std::uint8_t> Call(std::span<const std::uint8_t> r) override {
          return c_.Call(r);
        }
        std::span<const std::uint8_t> Exchange(std::span<const std::uint8_t> r) override {
          return c_.Exchange(r);
        }
        std::span<const std::uint8_t> Post(std::span<const std::uint8_t> r) override {
          return c_.Post(r);
        }
        bool Queues() const override { return c_.Queues(); }
        fand::HostEngine* Engine() override { return c_.Engine(); }
        fand::Channel& c_;
      };
      return std::make_unique<Borrowed>(counting);
    };
    int code = fand::RunHosted(run, [&](fand::Dml& d, fand::Console& c) {
      if (program == "stockpost") {
        fand::StockPost(d, c).Run();
      } else {
        fand::AccrualPost(d, c).Run();
      }
    });
    session.Finish();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::string out = std::to_string(code) + " " + std::to_string(seconds) + " " +
                      std::to_string(counting.operations) + " " +
                      std::to_string(counting.exchanges) + " " + std::to_string(counting.posts) +
                      " " + std::to_string(counting.requests) + "\n";
    if (write(fds[1], out.data(), out.size()) < 0) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  std::istringstream in(text);
  long ops = 0, exchanges = 0, posts = 0, requests = 0;
  in >> f.exit_code >> f.seconds >> ops >> exchanges >> posts >> requests;
  f.host_kb = f.program_kb = ru.ru_maxrss;
  f.ops_per_record = static_cast<double>(ops);
  // Over the process channel a round trip is an exchange (posted operations travel
  // with it); over the direct channel every request is a call into the host (the
  // operations on every record are typed calls, not counted here).
  f.trips_per_record = static_cast<double>(count_as_process ? exchanges : exchanges + posts);
  f.requests_per_record = static_cast<double>(requests);
  f.seconds = f.seconds > 0 ? f.seconds : 1e-9;
  return f;
}

std::string MakeDir(const std::string& given) {
  if (!given.empty()) return given;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/fandbench-XXXXXX";
  if (!mkdtemp(dir.data())) throw std::runtime_error("cannot create " + dir);
  return dir;
}

std::string Generate(const std::string& dir, const std::string& name, std::size_t movements,
                     std::size_t purchases) {
  std::string path = dir + "/" + name + ".db";
  unlink(path.c_str());
  fand::host::CreateDatabase(path);
  fand::bench::InstallationSize size;
  size.movements = movements;
  size.purchases = purchases;
  fand::bench::GenerateInstallation(path, size);
  sync();  // the timed run after it waits for its own writes only
  return path;
}

// The installation at `base` copied into the schema fandbench_run of `server`, made anew;
// returns the connection string that has it as its current schema.
std::string ServerCopy(const std::string& server, const std::string& base) {
  {
    fand::host::pg::Connection admin(server);
    admin.Exec("DROP SCHEMA IF EXISTS fandbench_run CASCADE; CREATE SCHEMA fandbench_run");
  }
  std::string conninfo =
      fand::host::pg::WithParameter(server, "options", "-csearch_path=fandbench_run");
  fand::bench::CopyToServer(base, conninfo);
  return conninfo;
}

void RemoveDb(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) unlink((path + suffix).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--measure") return Measure(argv[2], argv + 3);
  std::size_t records = 100000, small = 10000, large = 1000000, rounds = 3;
  std::string dir_arg;
  std::string profile;   // a program to run in process only, under a profiler
  std::string generate;  // only write the installation to this new database
  const char* server_env = std::getenv("FANDBENCH_SERVER");
  std::string server = server_env ? server_env : "";  // a PostgreSQL database, or none
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--records") {
        records = std::stoul(value());
      } else if (a == "--rounds") {
        rounds = std::stoul(value());
        if (rounds == 0) throw std::invalid_argument("--rounds must be at least 1");
      } else if (a == "--small") {
        small = std::stoul(value());
      } else if (a == "--large") {
        large = std::stoul(value());
      } else if (a == "--generate") {
        generate = value();
      } else if (a == "--profile") {
        profile = value();
      } else if (a == "--dir") {
        dir_arg = value();
      } else if (a == "--server") {
        server = value();
      } else if (a == "--help" || a == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      } else {
        std::fprintf(stderr, "fandbench: unknown argument %s\n", a.c_str());
        std::fputs(kUsage, stderr);
        return 2;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fandbench: %s\n", e.what());
      return 2;
    }
  }
  try {
    if (!generate.empty()) {
      fand::host::CreateDatabase(generate);
      fand::bench::InstallationSize size;
      size.movements = size.purchases = records;
      fand::bench::GenerateInstallation(generate, size);
      return 0;
    }
    std::string bin = BinDir();
    std::string dir = MakeDir(dir_arg);
    std::printf("installation: %zu movements, %zu purchases (generating)\n", records, records);
    std::fflush(stdout);
    std::string base = Generate(dir, "base", records, records);
    if (!profile.empty()) {
      // On the server when one is given: the installation copied there first.
      Figures f = InProcess(server.empty() ? base : ServerCopy(server, base), profile);
      std::printf("%s in process: %.0f records/s\n", profile.c_str(),
                  static_cast<double>(records) / f.seconds);
      RemoveDb(base);
      if (dir_arg.empty()) rmdir(dir.c_str());
      return f.exit_code;
    }
    std::string run_db = dir + "/run.db";
    if (server.empty()) {
      std::printf(
          "no PostgreSQL server given (--server CONNINFO or FANDBENCH_SERVER): SQLite only\n");
    }
    const int channels = server.empty() ? 3 : 5;
    struct Program {
      std::string name, input, journal;
      std::vector<std::string> outputs;                           // the files it appends to
      std::vector<std::pair<std::string, std::size_t>> appended;  // as the first run left them
      // process, inprocess, floor; on the server: process, inprocess
      std::vector<Figures> runs[5];
    };
    std::vector<Program> programs = {
        {"stockpost", "BQ1121", "BC00S06W", {"BC00S06W", "BC06W06", "KodChyba"}, {}, {}},
        {"accrualpost", "BC04D02", "BC00S06V", {"BC00S06V", "KodChyba"}, {}, {}},
    };
    bool failed = false;
    // Rounds of every run one after the other: a busy moment of the machine falls on
    // the floor and the programs alike, and the medians leave it out.
    for (std::size_t round = 0; round < rounds; ++round) {
      for (Program& p : programs) {
        for (int channel = 0; channel < channels; ++channel) {
          std::string db = run_db;
          if (channel < 3) {
            RemoveDb(run_db);
            Copy(base, run_db);
          } else {
            db = ServerCopy(server, base);
          }
          Figures f = channel == 0 || channel == 3   ? ThroughHost(bin, db, p.name, dir)
                      : channel == 1 || channel == 4 ? InProcess(db, p.name)
                                                     : Floor(bin, db, p.name, p.input, p.appended);
          if (channel >= 3) f.channel = "pg-" + f.channel;
          f.records = Count(db, p.input);
          std::size_t lines = Count(db, p.journal);
          if (f.exit_code != 0 || (channel != 2 && Count(db, "KodChyba") != 0)) {
            std::fprintf(stderr, "fandbench: %s %s ended with %d\n", p.name.c_str(),
                         f.channel.c_str(), f.exit_code);
            failed = true;
          }
          if (channel == 0 && p.appended.empty()) {
            for (const std::string& out : p.outputs)
              p.appended.emplace_back(out, Count(run_db, out));
          }
          p.runs[channel].push_back(f);
          std::printf(
              "%-11s %-9s %8zu records %9.0f records/s  %zu journal lines  peak host %.1f MB, "
              "program %.1f MB%s  (round %zu)\n",
              p.name.c_str(), f.channel.c_str(), f.records, f.per_second(), lines, Mb(f.host_kb),
              Mb(f.program_kb), channel == 0 ? AfterProgram(f).c_str() : "", round + 1);
          std::fflush(stdout);
        }
      }
    }
    std::vector<Figures> all;
    for (Program& p : programs) {
      Figures proc = Median(p.runs[0]), inproc = Median(p.runs[1]), floor = Median(p.runs[2]);
      // Operations, requests and round trips are a property of the program and the
      // layer: the process channel's are counted in a run in process whose channel
      // queues as the process channel does (not timed).
      RemoveDb(run_db);
      Copy(base, run_db);
      Figures counted = InProcess(run_db, p.name, true);
      double n = static_cast<double>(inproc.records ? inproc.records : 1);
      proc.ops_per_record = counted.ops_per_record / n;
      proc.trips_per_record = counted.trips_per_record / n;
      proc.requests_per_record = counted.requests_per_record / n;
      inproc.ops_per_record /= n;
      inproc.trips_per_record /= n;
      const double f = floor.per_second() > 0 ? floor.per_second() : 1;
      std::printf(
          "%-11s medians of %zu: floor %.0f records/s; through fandhost %.0f (%.2f of the "
          "floor), in process %.0f (%.2f of the floor); process/inprocess speed %.2f\n",
          p.name.c_str(), rounds, floor.per_second(), proc.per_second(), proc.per_second() / f,
          inproc.per_second(), inproc.per_second() / f,
          proc.per_second() / (inproc.per_second() > 0 ? inproc.per_second() : 1));
      std::printf(
          "%-11s %.1f DML operations per record; through fandhost %.2f requests and %.2f round "
          "trips per record, program CPU %.2f s (%.2f us per record); in process %.1f "
          "requests into the host per record, the rest typed calls\n",
          p.name.c_str(), proc.ops_per_record, proc.requests_per_record, proc.trips_per_record,
          proc.program_cpu, 1e6 * proc.program_cpu / n, inproc.trips_per_record);
      std::vector<double> tails;
      for (const Figures& r : p.runs[0]) tails.push_back(r.tail);
      std::sort(tails.begin(), tails.end());
      std::printf("%-11s through fandhost, from the program's end to the host's: median %.3f s\n",
                  p.name.c_str(), tails[(tails.size() - 1) / 2]);
      std::fflush(stdout);
      proc.floor_per_second = inproc.floor_per_second = f;
      all.push_back(proc);
      all.push_back(inproc);
      if (channels == 5) {
        // On the server, against SQLite's figure of the same channel.
        Figures pg_proc = Median(p.runs[3]), pg_inproc = Median(p.runs[4]);
        pg_proc.floor_per_second = proc.per_second() > 0 ? proc.per_second() : 1;
        pg_inproc.floor_per_second = inproc.per_second() > 0 ? inproc.per_second() : 1;
        std::printf(
            "%-11s on the server, medians of %zu: through fandhost %.0f records/s (%.2f of "
            "SQLite's), in process %.0f (%.2f of SQLite's)\n",
            p.name.c_str(), rounds, pg_proc.per_second(),
            pg_proc.per_second() / pg_proc.floor_per_second, pg_inproc.per_second(),
            pg_inproc.per_second() / pg_inproc.floor_per_second);
        std::fflush(stdout);
        all.push_back(pg_proc);
        all.push_back(pg_inproc);
      }
    }
    if (channels == 5) {
      fand::host::pg::Connection admin(server);
      admin.Exec("DROP SCHEMA IF EXISTS fandbench_run CASCADE");
    }
    RemoveDb(base);
    RemoveDb(run_db);

    if (large > 0) {
      Figures at[2];
      std::size_t sizes[2] = {small, large};
      for (int k = 0; k < 2; ++k) {
        std::printf("stockpost through fandhost on %zu movements (generating)\n", sizes[k]);
        std::fflush(stdout);
        std::string db = Generate(dir, "scale", sizes[k], 0);
        at[k] = ThroughHost(bin, db, "stockpost", dir);
        at[k].records = sizes[k];
        if (at[k].exit_code != 0) failed = true;
        std::printf("  %zu movements: %.2f us per movement, peak host %.1f MB, program %.1f MB%s\n",
                    sizes[k], 1e6 * at[k].seconds / static_cast<double>(sizes[k]),
                    Mb(at[k].host_kb), Mb(at[k].program_kb), AfterProgram(at[k]).c_str());
        std::fflush(stdout);
        RemoveDb(db);
      }
      std::printf("stockpost time per movement, %zu against %zu: %.2f\n", large, small,
                  (at[1].seconds / static_cast<double>(large)) /
                      (at[0].seconds / static_cast<double>(small)));
    }
    for (const Figures& f : all) {
      const double floor = f.floor_per_second;
      std::printf("bench: %s %s %.0f %.1f %.1f %.2f %.0f\n", f.program.c_str(), f.channel.c_str(),
                  f.per_second(), Mb(f.host_kb), Mb(f.program_kb), f.per_second() / floor, floor);
    }
    unlink((dir + "/program.rss").c_str());
    if (dir_arg.empty()) rmdir(dir.c_str());
    return failed ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fandbench: %s\n", e.what());
    return 1;
  }
}

// fandhost: the host of the posting programs. It keeps the host files in one SQLite
// database, creates such databases, moves records in and out as CSV, runs a program
// served over the process channel, keeps, reports and reverts its runs, and checks
// which input records would stop a run.
//
// The commands are one table (kCommands): name, help, the arguments each declares on
// its CLI11 parser, and the handler that does the work.
//
// Exit codes: 0 success, 1 an error (named on standard error), 2 bad arguments (with
// the usage); `run` passes the program's code on (see host/server.h and host/run.h);
// `check` ends with 1 when a record would stop the run (host/runs/check.h).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/exit_codes.h"
#include "host/cli/commands.h"
#include "host/cli/pager.h"
#include "host/engine/server.h"
#include "host/runs/check.h"
#include "host/runs/report.h"
#include "host/runs/revert.h"
#include "host/runs/run.h"
#include "host/runs/verify.h"
#include "host/storage/catalogue.h"
#include "host/storage/chain.h"
#include "host/storage/copy_store.h"
#include "host/storage/database.h"
#include "host/storage/run_log_store.h"
#include "host/storage/schema.h"
#include "host/transfer/csv.h"
#include "host/transfer/encoding.h"
#include "host/transfer/files.h"
#include "host/transfer/spreadsheet.h"
#include "host/transfer/transfer.h"
#include "host/view/server.h"

namespace {

using namespace fand::host;

using fand::kExitFailure;
using fand::kExitHostFailure;
using fand::kExitOk;
using fand::kExitUsage;
constexpr const char* kVersion = "fandhost 1.1 (host channel protocol 3, DML interface 0x29)";

// A failure that ends the command with exit code 1; the message is complete.
struct Failure {
  std::string message;
};

[[noreturn]] void Fail(const std::string& message) { throw Failure{message}; }

std::string Reason() { return std::strerror(errno); }

// One message on standard error. Names in it (paths, a program's, a table's) may hold
// line ends or terminal controls: they are escaped, so that every message is one line
// and nothing reaches the terminal as a control.
void ShowLine(std::string_view line) {
  std::string s = "fandhost: ";
  s.append(ForTerminal(line));
  s.push_back('\n');
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// The percentage of a transfer on standard error, redrawn in place, when standard
// error is a terminal and the transfer is large; nothing otherwise. The object must
// outlive every use of its callback().
class TransferProgress {
 public:
  TransferProgress(std::string what, std::size_t large)
      : what_(ForTerminal(what)), large_(large), shown_(isatty(STDERR_FILENO) == 1) {}
  ~TransferProgress() {
    if (drawn_) std::fputc('\n', stderr);
  }
  Progress callback() {
    return [this](std::size_t done, std::size_t total) { Show(done, total); };
  }

 private:
  void Show(std::size_t done, std::size_t total) {
    if (!shown_ || total < large_ || total == 0) return;
    int pct = static_cast<int>(done * 100 / total);
    if (pct == last_) return;
    last_ = pct;
    drawn_ = true;
    std::fprintf(stderr, "\rfandhost: %s %3d %%", what_.c_str(), pct);
    std::fflush(stderr);
  }

  std::string what_;
  std::size_t large_;
  bool shown_;
  bool drawn_ = false;
  int last_ = -1;
};

void Init(const std::string& db) {
  RefuseSidecarAsDatabase(db);
  CreateDatabase(db);
}

// Closes a descriptor of the command's own when it ends.
struct OwnDescriptor {
  int fd = -1;
  ~OwnDescriptor() {
    if (fd > 2) close(fd);
  }
};

void Import(const std::string& db, const std::string& file, const std::string& csv, bool replace,
            const ImportDialect& dialect) {
  ImportOptions options;
  options.replace = replace;
  options.dialect = dialect;
  std::string name = csv == "-" ? "standard input" : csv;
  OwnDescriptor in{0};
  if (csv != "-") {
    in.fd = open(csv.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) Fail("cannot read " + csv + ": " + Reason());
    struct stat st {};
    if (fstat(in.fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      Fail("cannot read " + csv + ": " + std::strerror(EISDIR));
    }
    if (S_ISREG(st.st_mode)) {
      options.size = static_cast<std::size_t>(st.st_size);  // a pipe has no size to show
    }
  }
  // A failed read ends the import as a failure (nothing kept), never as the end.
  DescriptorReadBuffer buffer(in.fd, name);
  std::istream text(&buffer);
  TransferProgress progress("importing " + name + " into " + file + ":", 4 << 20);
  options.progress = progress.callback();
  options.note = [&name](const std::string& note) { ShowLine(name + ", " + note); };
  try {
    ImportCsv(db, file, text, options);
  } catch (const CsvError& e) {
    Fail(name + ", " + e.what() + "; nothing imported");
  } catch (const FileError& e) {
    Fail(std::string(e.what()) + "; nothing imported");
  } catch (const DatabaseBusy& e) {
    Fail(std::string(e.what()) + "; nothing imported");
  }
}

// Narrows an export to what run N appended to `file` (nothing when it appended none).
void OnlyRun(const std::string& db_path, long long number, const std::string& file,
             ExportOptions& options) {
  Database db(db_path, Database::Mode::kReadOnly);
  std::optional<RunEntry> run = ReadRun(db, number);
  if (!run) Fail("database " + db.path() + " has no run " + std::to_string(number));
  if (run->reverted)
    Fail("run " + std::to_string(number) + " has been reverted: its records are gone");
  const RunFile* f = run->File(file);
  options.rowids = std::make_pair(1LL, 0LL);
  if (!f || f->appended == 0) return;
  options.rowids = std::make_pair(f->first_rowid, f->last_rowid);
  options.first_rec = f->first_rec;
}

void Export(const std::string& db, const std::string& file, const std::string& csv, bool trace,
            const ExportDialect& dialect, std::optional<long long> run) {
  ExportOptions options;
  options.trace = trace;
  options.dialect = dialect;
  if (run) OnlyRun(db, *run, file, options);
  TransferProgress progress("exporting " + file + ":", 100000);
  options.progress = progress.callback();
  if (csv.empty() || csv == "-") {
    // Through a buffer that keeps the reason of a failed write: errno does not, since the
    // reads of the export go on after it (on a server, through the network).
    DescriptorWriteBuffer buffer(STDOUT_FILENO);
    std::ostream out(&buffer);
    ExportCsv(db, file, out, options);
    out.flush();
    if (buffer.error() != 0) {
      Fail("cannot write to standard output: " + std::string(std::strerror(buffer.error())));
    }
    if (!out) Fail("cannot write to standard output");
    return;
  }
  // Never into the database: a name completed by the shell to it would replace the books.
  RefuseDatabaseAsOutput(db, csv);
  // A regular file is written beside the target and renamed, so that a failed export
  // leaves no half file; a device or a pipe (/dev/null, a FIFO) is written as it is.
  struct stat st {};
  if (stat(csv.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    OwnDescriptor out{open(csv.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC)};
    if (out.fd < 0) Fail("cannot write " + csv + ": " + Reason());
    DescriptorWriteBuffer buffer(out.fd);
    std::ostream text(&buffer);
    ExportCsv(db, file, text, options);
    text.flush();
    if (buffer.error() != 0) Fail("cannot write " + csv + ": " + std::strerror(buffer.error()));
    return;
  }
  ReplacingFile out(csv);
  ExportCsv(db, file, out.stream(), options);
  out.Commit();
}

// Characters of a UTF-8 text.
std::size_t Width(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Pads to `width` characters.
std::string Pad(const std::string& s, std::size_t width) {
  std::size_t n = Width(s);
  return s + std::string(width > n ? width - n : 0, ' ');
}

void Files(const std::string& db_path, const std::string& name) {
  Database db(db_path, Database::Mode::kExisting);
  std::vector<FileSchema> schema = ReadSchema(db);
  if (name.empty()) {
    std::printf("%s %s\n", Pad("file", 12).c_str(), "records");
    for (const FileSchema& f : schema) {
      std::printf(
          "%s %lld%s\n", Pad(ForTerminal(f.name), 12).c_str(), db.Count(f.name),
          f.problem.empty() ? "" : "  (no host file: fandhost files DATABASE FILE tells why)");
    }
    return;
  }
  const FileSchema* file = nullptr;
  for (const FileSchema& f : schema) {
    if (f.name == name) file = &f;
  }
  if (!file) Fail("database " + db.path() + " has no file \"" + name + "\"");
  if (!file->problem.empty()) Fail("database " + db.path() + ": " + file->problem);
  std::size_t w = 5;
  for (const FieldSchema& f : file->fields) w = std::max(w, Width(ForTerminal(f.name)));
  std::printf("%s type\n", Pad("field", w).c_str());
  for (const FieldSchema& f : file->fields) {
    bool date = f.kind == Kind::kReal && catalogue::IsDate(file->name, f.name);
    std::printf("%s %s%s\n", Pad(ForTerminal(f.name), w).c_str(),
                DeclaredTypeName(f.kind, f.length).c_str(),
                date ? " (a date: a count of days, 1 is 1.1.0001)" : "");
  }
  for (const KeySchema& k : file->keys) {
    std::string parts;
    for (int p : k.parts) parts += (parts.empty() ? "" : ", ") + file->fields[p].name;
    std::printf("key \"%s\": %s\n", ForTerminal(k.name).c_str(), ForTerminal(parts).c_str());
  }
  std::printf("trace columns: %s\n", file->traced ? "_run, _input_rec" : "none");
}

// The checks of VerifyDatabase: SQLite's findings and what does not hold on standard
// output, one line each; what cannot be checked too.
int Verify(const std::string& db_path, bool full, const std::optional<std::string>& head) {
  VerifyResult v = VerifyDatabase(db_path, full, head);
  const std::string name = ForTerminal(v.database);
  const char* check = full ? "integrity check" : "quick check";
  for (const std::string& p : v.damage) std::printf("%s: %s\n", name.c_str(), p.c_str());
  if (!v.file_checked) {
    std::printf("%s: on a database server: no SQLite %s (the server keeps its storage sound)\n",
                name.c_str(), check);
  } else if (v.damage.empty()) {
    std::printf("%s: no damage found (SQLite's %s)\n", name.c_str(), check);
  }
  for (const std::string& line : v.unchecked) {
    std::printf("%s: cannot check %s\n", name.c_str(), ForTerminal(line).c_str());
  }
  for (const std::string& line : v.problems) {
    std::printf("%s: %s\n", name.c_str(), ForTerminal(line).c_str());
  }
  if (v.damage.empty() && v.problems.empty()) {
    std::string what = std::to_string(v.runs_checked) + (v.runs_checked == 1 ? " run" : " runs") +
                       " and " + std::to_string(v.records_checked) +
                       " records of standing runs, the chain of " + std::to_string(v.links) +
                       (v.links == 1 ? " link" : " links") +
                       (v.head ? " (head " + v.head->digest + ")" : std::string());
    if (!v.unchecked.empty()) what += "; " + std::to_string(v.unchecked.size()) + " not checked";
    std::printf("%s: all holds: %s\n", name.c_str(), what.c_str());
    return kExitOk;
  }
  if (!v.damage.empty()) {
    ShowLine("database " + v.database + " is damaged: SQLite's " + check + " found " +
             (v.damage.size() >= VerifyResult::kDamageShown ? "at least " : "") +
             std::to_string(v.damage.size()) + (v.damage.size() == 1 ? " problem" : " problems"));
  }
  if (!v.problems.empty()) {
    ShowLine("database " + v.database +
             " does not hold as its runs left it: " + std::to_string(v.problems.size()) +
             (v.problems.size() == 1 ? " problem" : " problems"));
  }
  return kExitFailure;
}

void Revert(const std::string& db_path, long long number) {
  try {
    RunEntry run = RevertRun(db_path, number);
    std::string removed;
    for (const RunFile& f : run.files) {
      if (f.appended == 0) continue;
      removed += (removed.empty() ? "" : ", ") + std::to_string(f.appended) + " from " + f.file;
    }
    ShowLine(
        "run " + std::to_string(number) + " (" + run.program + ") reverted: " +
        (removed.empty() ? std::string("it had appended nothing") : "records removed: " + removed));
  } catch (const RevertRefused& e) {
    Fail(std::string("cannot revert: ") + e.what());
  } catch (const DatabaseBusy& e) {
    Fail(std::string("cannot revert: ") + e.what() + "; nothing reverted");
  }
}

// The signal that interrupts a copy; 0 while none came.
volatile sig_atomic_t g_copy_signal = 0;
extern "C" void OnCopySignal(int sig) { g_copy_signal = sig; }

int Copy(const std::string& from, const std::string& to) {
  RefuseSidecarAsDatabase(to);
  // Ctrl-C, SIGTERM and SIGHUP end the copy between two batches of rows, and nothing of
  // it is kept: a half-written TO would only be in the way of the next try.
  constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction before[3];
  struct sigaction sa {};
  sa.sa_handler = OnCopySignal;
  sa.sa_flags = SA_RESTART;  // SQLite's and libpq's reads and writes go on to the next look
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &sa, &before[i]);
  struct Restore {
    struct sigaction* before;
    const int* signals;
    ~Restore() {
      for (int i = 0; i < 3; ++i) sigaction(signals[i], &before[i], nullptr);
    }
  } restore{before, kSignals};

  TransferProgress progress("copying the installation:", 100000);
  CopyOptions options;
  Progress shown = progress.callback();
  options.progress = [&shown](std::size_t done, std::size_t total) { shown(done, total); };
  options.interrupted = [] { return g_copy_signal != 0; };
  CopySummary s;
  try {
    s = CopyInstallation(from, to, options);
  } catch (const CopyInterrupted&) {
    int sig = g_copy_signal;
    ShowLine(std::string("interrupted by ") +
             (sig == SIGINT    ? "SIGINT"
              : sig == SIGTERM ? "SIGTERM"
                               : "SIGHUP") +
             ": nothing was copied");
    return fand::kExitSignalBase + sig;
  } catch (const DatabaseBusy& e) {
    Fail(std::string(e.what()) + "; nothing was copied");
  }
  for (const std::string& left : s.left_out) ShowLine("not copied: " + left);
  ShowLine("copied " + s.from + " to " + s.to + ": " + std::to_string(s.files) + " host files (" +
           std::to_string(s.records) + " records), the run log (" + std::to_string(s.runs) +
           " runs, " + std::to_string(s.links) +
           " links of its chain); every table compared with the original");
  return kExitOk;
}

// The usage line of `run`: the program and its arguments come after the options.
class RunFormatter : public CLI::Formatter {
 public:
  RunFormatter() {
    label("Usage", "usage");
    column_width(26);
  }
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string u = CLI::Formatter::make_usage(app, std::move(name));
    std::size_t end = u.find_last_not_of('\n');
    return u.substr(0, end + 1) + " [--] PROGRAM [ARGS...]" + u.substr(end + 1);
  }
};

// A number given on the command line: decimal digits only, so that "010" is ten and
// never eight, and "0x2", "+2", "-2", "2k" or a value beyond the range of a 64-bit
// integer are no number at all (CLI11's own conversion would take a base from the
// prefix and clamp at the range).
std::optional<long long> DecimalNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (n > (std::numeric_limits<long long>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Declares a numeric option on `command` that DecimalNumber reads into `target`;
// anything else, or a number below `least`, is a usage error that names the option and
// the value.
CLI::Option* AddNumber(CLI::App& command, const std::string& name, std::optional<long long>& target,
                       const std::string& description, long long least = 0) {
  return command
      .add_option_function<std::string>(
          name,
          [&target, name, least](const std::string& text) {
            target = DecimalNumber(text);
            if (!target) {
              throw CLI::ValidationError(name, "\"" + text +
                                                   "\" is no number: write decimal digits only "
                                                   "(0 to 9223372036854775807)");
            }
            if (*target < least) {
              throw CLI::ValidationError(name, "\"" + text + "\" is below " +
                                                   std::to_string(least) + ", the least it takes");
            }
          },
          description)
      ->type_name("N");
}

// What the commands' arguments fill in; each command reads only what it declares.
struct Args {
  std::string db, file, csv;
  std::string to;  // copy: TO
  bool replace = false, trace = false, dry_run = false, again = false, quiet = false;
  bool as_csv = false, full = false;
  std::optional<long long> run;     // --run N
  std::optional<long long> limit;   // check: --limit N
  std::optional<std::string> head;  // verify: --head DIGEST
  bool new_only = false;
  std::vector<std::string> program;                       // run, check: PROGRAM and its ARGS
  bool program_after_dashes = false;                      // run, check: "--" came before PROGRAM
  std::string account, journal = query::kDefaultJournal;  // register, balance
  cli::ViewOptions view;          // --format, --no-pager, the filters, --section
  view::ServeOptions serve;       // serve: --listen
  std::optional<long long> port;  // serve: --port N
  // import, export: the CSV dialect (host/transfer/spreadsheet.h)
  bool spreadsheet = false, ignore_unknown = false;
  bool bom = false, no_bom = false, crlf = false, lf = false;
  std::string separator, encoding, decimal, dates;
};

// `fandhost run [OPTIONS] [--] DATABASE PROGRAM [ARGS...]` (and `check`), also with "--" between
// DATABASE and PROGRAM: the arguments after "--" are DATABASE (where it has not come
// yet), PROGRAM and its ARGS as given. The parser gets the arguments before it (and
// DATABASE); PROGRAM and its arguments go to `args`. A "--" after PROGRAM is the
// program's own.
std::vector<const char*> SplitAtDashes(int argc, char** argv, Args& args) {
  std::vector<const char*> parsed(argv, argv + argc);
  if (argc < 2 || (std::string_view(argv[1]) != "run" && std::string_view(argv[1]) != "check")) {
    return parsed;
  }
  int positionals = 0;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      parsed.assign(argv, argv + i);
      int program = i + 1;
      if (positionals == 0 && program < argc) parsed.push_back(argv[program++]);  // DATABASE
      args.program.assign(argv + program, argv + argc);
      args.program_after_dashes = true;
      return parsed;
    }
    if (arg == "--limit") {  // check's one option with a value: the value is no positional
      ++i;
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') continue;
    if (++positionals == 2) break;  // PROGRAM: what follows is the program's
  }
  return parsed;
}

// A check of an option's value by the function that reads it.
template <typename Read>
CLI::Validator ValueOf(const char* what, Read read) {
  return CLI::Validator(
      [what, read](std::string& v) {
        return read(v) ? std::string() : "\"" + v + "\" is no " + std::string(what);
      },
      "");
}

std::optional<bool> DecimalCommaNamed(std::string_view v) {
  if (v == "comma" || v == ",") return true;
  if (v == "point" || v == ".") return false;
  return std::nullopt;
}

// The options of the CSV dialect that import and export share.
void DialectArguments(CLI::App& c, Args& a) {
  c.add_option("--separator", a.separator, "between fields: \",\", \";\" or tab")
      ->type_name("SEP")
      ->check(ValueOf("separator (\",\", \";\", tab)", SeparatorNamed));
  c.add_option("--encoding", a.encoding, "utf-8 or windows-1250")
      ->type_name("ENC")
      ->check(ValueOf("encoding (utf-8, windows-1250)", EncodingNamed));
  c.add_option("--decimal", a.decimal, "the decimal separator of Reals: comma or point")
      ->type_name("SEP")
      ->check(ValueOf("decimal separator (comma, point)", DecimalCommaNamed));
}

ImportDialect ImportDialectOf(const Args& a) {
  ImportDialect d = a.spreadsheet ? ImportDialect::Spreadsheet() : ImportDialect{};
  if (!a.separator.empty()) d.separator = SeparatorNamed(a.separator);
  if (!a.encoding.empty()) d.encoding = EncodingNamed(a.encoding);
  if (!a.decimal.empty()) d.decimal_comma = DecimalCommaNamed(a.decimal);
  d.ignore_unknown = a.ignore_unknown;
  return d;
}

ExportDialect ExportDialectOf(const Args& a) {
  ExportDialect d = a.spreadsheet ? ExportDialect::Spreadsheet() : ExportDialect{};
  if (!a.separator.empty()) d.separator = *SeparatorNamed(a.separator);
  if (!a.encoding.empty()) d.encoding = *EncodingNamed(a.encoding);
  if (!a.decimal.empty()) d.decimal_comma = *DecimalCommaNamed(a.decimal);
  if (!a.dates.empty()) d.dates = *DateFormNamed(a.dates);
  if (a.bom || a.no_bom) d.bom = a.bom;
  if (a.crlf || a.lf) d.crlf = a.crlf;
  if (d.encoding != Encoding::kUtf8) d.bom = false;  // the mark is UTF-8's
  return d;
}

// The exit code of a command that has done its work: what went to standard output (a
// listing, an export) must have arrived whole, for a full disk or a closed pipe is a
// failure, not a success with a short file.
int OutputChecked() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    if (cli::PagerQuit()) return kExitOk;  // the user has seen enough
    ShowLine("cannot write to standard output: " + Reason());
    return kExitFailure;
  }
  return kExitOk;
}

// One command of fandhost: its name, its line in the list of commands, its help after
// the options, what it takes (declared on its parser, filling in Args), and what it
// does (returns the exit code; throws Failure or DatabaseError for exit code 1).
struct CommandDef {
  const char* name;
  const char* summary;
  const char* more;
  void (*arguments)(CLI::App& command, Args& args);
  int (*handler)(const Args& args);
};

const CommandDef kCommands[] = {
    {"init", "create a database with every host file, empty",
     "Creates a new database file holding every host file of the posting programs,\n"
     "with their fields, keys and trace columns and no records, and the run log.\n"
     "An existing file is never overwritten. On a PostgreSQL server (a postgresql://\n"
     "URI or a libpq key=value string) the tables are made in the connection's current\n"
     "schema of an existing database; a schema holding an installation is refused.",
     [](CLI::App& c, Args& a) {
       c.add_option("DATABASE", a.db, "the new database file, or a server database")->required();
     },
     [](const Args& a) {
       Init(a.db);
       return OutputChecked();
     }},
    {"copy", "copy an installation into a new database, on either storage",
     "Copies the installation of FROM into TO, each a SQLite file or a PostgreSQL\n"
     "database (a postgresql:// URI or a key=value string, its current schema): every\n"
     "host file with its records in their order and their record numbers (a SQLite\n"
     "rowid is the server's _rec), the trace columns, and the run log with its chain,\n"
     "so that report, revert and verify work on TO as on FROM. TO is created as init\n"
     "creates a database; a TO that exists, or a schema that holds an installation, is\n"
     "refused. FROM is read in one snapshot and not changed. Every table of TO is\n"
     "compared with FROM's (its rows and a digest of their values in order) before\n"
     "the copy is committed; on any failure, or Ctrl-C, nothing is kept at TO.\n"
     "Tables that are no host files are named and not copied.",
     [](CLI::App& c, Args& a) {
       c.add_option("FROM", a.db, "the database to copy")->required();
       c.add_option("TO", a.to, "the new database")->required()->check([](const std::string& v) {
         return v.empty() ? std::string("TO is empty: name a database") : std::string();
       });
     },
     [](const Args& a) {
       int code = Copy(a.db, a.to);
       return code != kExitOk ? code : OutputChecked();
     }},
    {"import", "append the records of a CSV file to a host file",
     "Appends the records of CSV (RFC 4180; - for standard input) to the host file\n"
     "FILE, reading it as it goes. The first row names the fields, matched without\n"
     "regard to case; fields not named stay empty (NULL), columns without a name must\n"
     "be empty. Texts must fit the field and the code page and hold no control\n"
     "character, Reals are decimal numbers, flags 0 or 1; an empty Real or flag is\n"
     "NULL. Date fields (fandhost files DATABASE FILE shows them) also take d.m.yyyy\n"
     "and yyyy-mm-dd. Empty lines hold no record. A bad row (also a field over 64 KiB\n"
     "or a record over 4 MiB) stops the import with its line number, and then nothing\n"
     "is imported.\n"
     "What spreadsheets write is recognised: the separator (\",\", \";\" or tab) from\n"
     "the header, UTF-8 (a byte-order mark allowed) or Windows-1250, and a decimal\n"
     "comma unless \",\" separates the fields; the options give them instead. Values\n"
     "that look damaged by a spreadsheet (a code without its leading zeros, a date\n"
     "before 1900 or after 2100) are imported with a warning.",
     [](CLI::App& c, Args& a) {
       c.add_option("DATABASE", a.db, "the database")->required();
       c.add_option("FILE", a.file, "the host file")->required();
       c.add_option("CSV", a.csv, "the CSV file, - for standard input")->required();
       c.add_flag("--replace", a.replace, "empty the host file first, in the same transaction");
       c.add_flag("--spreadsheet", a.spreadsheet,
                  "what export --spreadsheet writes: \";\" and a decimal comma");
       DialectArguments(c, a);
       c.add_flag("--ignore-unknown", a.ignore_unknown,
                  "leave out columns that FILE has no field for");
     },
     [](const Args& a) {
       Import(a.db, a.file, a.csv, a.replace, ImportDialectOf(a));
       return OutputChecked();
     }},
    {"export", "write a host file as CSV",
     "Writes the records of the host file FILE as CSV (UTF-8): a header row of field\n"
     "names, then the records in their order. Texts lose their trailing blanks, Reals\n"
     "are given as the shortest decimal that reads back, flags as 0 or 1, NULL as an\n"
     "empty field. Without CSV, or with -, the records go to standard output. A file\n"
     "is replaced whole at the end, through a temporary file beside it; the database\n"
     "and SQLite's files beside it are never an output.\n"
     "--spreadsheet writes what a Czech spreadsheet opens directly: \";\", a decimal\n"
     "comma, dates as d.m.yyyy, UTF-8 with a byte-order mark, CRLF; the other options\n"
     "change one of these. A date field whose value is not a whole day count from 1 on\n"
     "is written as its number. import --spreadsheet reads it back as it was.",
     [](CLI::App& c, Args& a) {
       c.add_option("DATABASE", a.db, "the database")->required();
       c.add_option("FILE", a.file, "the host file")->required();
       c.add_option("CSV", a.csv, "the CSV file to write, - for standard output");
       c.add_flag("--trace", a.trace, "also the host's trace columns _run and _input_rec");
       AddNumber(c, "--run", a.run, "only the records that run N appended");
       c.add_flag("--spreadsheet", a.spreadsheet, "for a Czech spreadsheet (see below)");
       DialectArguments(c, a);
       c.add_option("--dates", a.dates, "date fields as days, d.m.yyyy or yyyy-mm-dd")
           ->type_name("FORM")
           ->check(ValueOf("date form (days, d.m.yyyy, yyyy-mm-dd)", DateFormNamed));
       CLI::Option* bom = c.add_flag("--bom", a.bom, "a UTF-8 byte-order mark first");
       c.add_flag("--no-bom", a.no_bom, "no byte-order mark")->excludes(bom);
       CLI::Option* crlf = c.add_flag("--crlf", a.crlf, "CRLF line ends");
       c.add_flag("--lf", a.lf, "LF line ends")->excludes(crlf);
       c.callback([&a] {
         if (a.bom && EncodingNamed(a.encoding) == Encoding::kWindows1250) {
           throw CLI::ValidationError("--bom", "a byte-order mark is for UTF-8 only");
         }
       });
     },
     [](const Args& a) {
       Export(a.db, a.file, a.csv, a.trace, ExportDialectOf(a), a.run);
       return OutputChecked();
     }},
    {"run", "run a program served over the database",
     "Starts PROGRAM (its ARGS after it) with DMLADDR naming its end of the host\n"
     "channel and serves its operations over DATABASE. What the program appends,\n"
     "and the run's row in the run log, are committed when it ends, whatever its exit\n"
     "code; if the host itself dies, the database stays as it was. A summary follows\n"
     "on standard error. The host refuses (exit code 3) to post input records that a\n"
     "standing run of the same program posted already (the same values, as often as\n"
     "posted), and to run while a stopped run of it stands: --again posts every record,\n"
     "--new-only shows the program only the records not posted. An option of run's\n"
     "own after PROGRAM is refused; write -- before PROGRAM to hand it to the program.\n"
     "A program that never connects takes no run number. Ctrl-C or SIGTERM stops\n"
     "the program and keeps nothing of the run. A database that another run holds,\n"
     "or that fails SQLite's quick check, is refused.\n"
     "Exit code: the program's, 128 + the signal that killed it, 127 when it cannot be\n"
     "executed, 125 when the host fails, 3 when refused, 130 or 143 when fandhost is\n"
     "interrupted.",
     [](CLI::App& c, Args& a) {
       c.add_option("DATABASE", a.db, "the database")->required();
       c.add_flag("--dry-run", a.dry_run, "run the program, then keep nothing; print the report");
       c.add_flag("--again", a.again, "post every input record, also those posted already");
       c.add_flag("-q,--quiet", a.quiet, "no summary");
       c.add_flag("--new-only", a.new_only,
                  "post only the input records that no standing run has posted")
           ->excludes(c.get_option("--again"));
       c.prefix_command();  // PROGRAM and everything after it belong to the program
       c.formatter(std::make_shared<RunFormatter>());
       // After the options: the program is required, and an option of the host's that
       // the parser does not know is no program.
       c.callback([&c, &a] {
         if (a.program_after_dashes) {
           if (!c.remaining().empty()) {
             throw CLI::ExtrasError("run", std::vector<std::string>{c.remaining().front()});
           }
         } else {
           a.program = c.remaining();
         }
         if (a.program.empty()) throw CLI::RequiredError("PROGRAM");
         if (a.program_after_dashes) return;
         if (a.program.front().size() > 1 && a.program.front()[0] == '-') {
           throw CLI::ExtrasError("run", std::vector<std::string>{a.program.front()});
         }
         // An option of the host's after PROGRAM was meant for the host, most likely:
         // handed to the program it would be lost while the program posts.
         for (std::size_t i = 1; i < a.program.size(); ++i) {
           const std::string& arg = a.program[i];
           std::string name = arg.substr(0, arg.find('='));
           if (name.size() < 2 || name[0] != '-' || c.get_option_no_throw(name) == nullptr)
             continue;
           throw CLI::ParseError(
               name +
                   " after PROGRAM is an option of fandhost run: put it before "
                   "PROGRAM, or write -- before PROGRAM to hand it to the program; "
                   "nothing was started",
               CLI::ExitCodes::ExtrasError);
         }
       });
     },
     [](const Args& a) {
       RunOptions o;
       o.db_path = a.db;
       o.argv = a.program;
       o.dry_run = a.dry_run;
       o.again = a.again;
       o.new_only = a.new_only;
       o.quiet = a.quiet;
       // The program's exit code passes on as it is.
       return RunLogged(o, ShowLine, stderr, stdout);
     }},
    {"check", "list every input record that would stop a run, keeping nothing",
     "Runs PROGRAM (its ARGS after it) over DATABASE as a dry run. When the program\n"
     "stops at an input record, that record is listed with the program's message, its\n"
     "record number, document and date, and the last key search that found nothing for\n"
     "it; then the program starts anew at the record after it, as at the first record\n"
     "of a run, with nothing carried over from the records before. Nothing is kept, and\n"
     "the guards of run do not apply; a run that stands over this input is named.\n"
     "Exit code: 0 when no record would stop the run, 1 when some would (their number\n"
     "ends the listing), 125 when the host fails, 127 when the program cannot be\n"
     "executed.",
     [](CLI::App& c, Args& a) {
       c.add_option("DATABASE", a.db, "the database")->required();
       AddNumber(c, "--limit", a.limit, "stop after N problems", 1);
       c.prefix_command();  // PROGRAM and everything after it belong to the program
       c.formatter(std::make_shared<RunFormatter>());
       c.callback([&c, &a] {
         if (!a.program_after_dashes) a.program = c.remaining();
         if (a.program_after_dashes && !c.remaining().empty()) {
           throw CLI::ExtrasError("check", std::vector<std::string>{c.remaining().front()});
         }
         if (a.program.empty()) throw CLI::RequiredError("PROGRAM");
         if (!a.program_after_dashes && a.program.front().size() > 1 &&
             a.program.front()[0] == '-') {
           throw CLI::ExtrasError("check", std::vector<std::string>{a.program.front()});
         }
       });
     },
     [](const Args& a) {
       CheckOptions o;
       o.db_path = a.db;
       o.argv = a.program;
       o.limit = static_cast<std::size_t>(a.limit.value_or(0));
       return RunCheck(o, ShowLine, stdout);
     }},
    {"runs", "list the runs of the run log",
     "Lists the runs kept in DATABASE: number, program, start and end, exit code and\n"
     "outcome, the input file and its records read, and the records appended per file\n"
     "with their record numbers.",
     [](CLI::App& c, Args& a) {
       c.add_option("DATABASE", a.db, "the database")->required();
       cli::AddFormatOption(c, a.view);
       cli::AddPagerOption(c, a.view);
     },
     [](const Args& a) {
       cli::ShowRuns(a.db, a.view);
       return OutputChecked();
     }},
    {"report", "report what a run appended",
     "For what run N (the last by default) appended: the trial balance per account,\n"
     "the totals per document, the balance check per movement and per document, the\n"
     "quantities of natural-unit lines apart, and the error record of an error stop.\n"
     "Amounts in hundredths; dates as dates.",
     [](CLI::App& c, Args& a) {
       c.add_option("DATABASE", a.db, "the database")->required();
       AddNumber(c, "--run", a.run, "the run (default: the last)");
       c.add_flag("--csv", a.as_csv, "CSV in place of aligned text (as --format csv)");
       cli::AddFormatOption(c, a.view);
       cli::AddSectionOption(c, a.view);
       cli::AddPagerOption(c, a.view);
     },
     [](const Args& a) {
       cli::ShowReport(a.db, a.run, a.as_csv, a.view);
       return OutputChecked();
     }},
    {"revert", "take a run back",
     "Removes exactly the records that run N appended (its KodChyba record too), in\n"
     "one transaction, and marks the run as reverted in the run log. Refused while a\n"
     "later run that is not reverted appended to one of the same files.",
     [](CLI::App& c, Args& a) {
       c.add_option("DATABASE", a.db, "the database")->required();
       AddNumber(c, "--run", a.run, "the run to revert")->required();
     },
     [](const Args& a) {
       Revert(a.db, *a.run);
       return OutputChecked();
     }},
    {"verify", "check the database for damage, and that the books are as the runs left them",
     "Runs SQLite's quick check of DATABASE (every page and record well formed, no page\n"
     "used twice or lost; --full: its integrity check, which also checks every index\n"
     "against its table; none on a database server, which keeps its storage sound itself\n"
     "and says so); recomputes the digest of the records that each standing run\n"
     "appended from the records in its range; and checks the chain of the run log link\n"
     "by link (a row of the log changed, deleted or inserted breaks it). Lists what it\n"
     "finds on standard output, naming every run whose records or log rows changed and\n"
     "where the chain breaks; runs logged before the log kept digests are named as not\n"
     "checked. --head: a head of the chain that `fandhost runs` showed earlier, kept\n"
     "elsewhere, which the chain must still hold. Exit code 0 when all holds, 1 when\n"
     "something does not. Reads the whole file and changes nothing.",
     [](CLI::App& c, Args& a) {
       c.add_option("DATABASE", a.db, "the database")->required();
       c.add_flag("--full", a.full, "the integrity check, slower, with the indexes");
       c.add_option("--head", a.head, "a head of the chain kept elsewhere (64 hex digits)")
           ->check([](const std::string& v) {
             bool hex = v.size() == 64 &&
                        v.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
             return hex ? std::string() : std::string("a head is 64 hex digits: ") + v;
           });
     },
     [](const Args& a) {
       int code = Verify(a.db, a.full, a.head);
       int out = OutputChecked();
       return out != kExitOk ? out : code;
     }},
    {"files", "list the host files, or the fields and keys of one",
     "Without FILE: every host file with its number of records. With FILE: its fields\n"
     "with their types, its keys and its trace columns.",
     [](CLI::App& c, Args& a) {
       c.add_option("DATABASE", a.db, "the database")->required();
       c.add_option("FILE", a.file, "the host file");
       cli::AddFormatOption(c, a.view);
       cli::AddPagerOption(c, a.view);
     },
     [](const Args& a) {
       if (a.file.empty()) {
         cli::ShowFiles(a.db, a.view);
       } else if (a.view.format != "text") {
         cli::ShowFileFields(a.db, a.file, a.view);
       } else {
         Files(a.db, a.file);
       }
       return OutputChecked();
     }},
    {"balance", "the trial balance over a journal",
     "The trial balance per account over the lines of JOURNAL (BC00S06W unless given)\n"
     "that the filters select, all of them without: debit, credit and balance in\n"
     "hundredths and the number of lines; the natural-unit lines (quantities) apart.\n"
     "Dates are written as in import (d.m.yyyy, dd.mm.yyyy, yyyy-mm-dd) or as a day\n"
     "count; a line's date is its Datum (DatSplat where the journal has no Datum).",
     [](CLI::App& c, Args& a) {
       c.add_option("DATABASE", a.db, "the database")->required();
       c.add_option("JOURNAL", a.journal, "the journal (default: BC00S06W)");
       cli::AddFilterOptions(c, a.view, true);
       AddNumber(c, "--run", a.run, "only the lines that run N appended");
       cli::AddFormatOption(c, a.view);
       cli::AddPagerOption(c, a.view);
     },
     [](const Args& a) {
       cli::ShowBalance(a.db, a.journal, a.run, a.view);
       return OutputChecked();
     }},
    {"register", "the lines of an account with the running balance",
     "The lines of JOURNAL (BC00S06W unless given) whose account begins with ACCOUNT,\n"
     "in record order, each with its record number, date, document, counter account,\n"
     "debit, credit and the balance up to it (natural-unit lines run their quantity\n"
     "apart), narrowed by the filters. Dates as in import or a day count.",
     [](CLI::App& c, Args& a) {
       c.add_option("DATABASE", a.db, "the database")->required();
       c.add_option("ACCOUNT", a.account, "the account, or the beginning of account numbers")
           ->required();
       c.add_option("JOURNAL", a.journal, "the journal (default: BC00S06W)");
       cli::AddFilterOptions(c, a.view, false);
       AddNumber(c, "--run", a.run, "only the lines that run N appended");
       cli::AddFormatOption(c, a.view);
       cli::AddPagerOption(c, a.view);
     },
     [](const Args& a) {
       cli::ShowRegister(a.db, a.account, a.journal, a.run, a.view);
       return OutputChecked();
     }},
    {"serve", "browse the books in a web browser",
     "Starts a web server on this machine that shows the books read-only: the run\n"
     "log, each run's report, the journals with filters, a line's movement, the\n"
     "balance with a chart, an account's register and the code lists, each table also\n"
     "as CSV and JSON. It prints its address with a token at once; only requests with\n"
     "the token are answered. It opens the database read-only and never stands in a\n"
     "run's way. Ends on Ctrl-C.",
     [](CLI::App& c, Args& a) {
       c.add_option("DATABASE", a.db, "the database")->required();
       AddNumber(c, "--port", a.port, "the port (default: a free one)");
       c.add_option("--listen", a.serve.address,
                    "the address to listen on (default 127.0.0.1; another is reachable by others)");
     },
     [](const Args& a) {
       view::ServeOptions o = a.serve;
       if (a.port) {
         if (*a.port > 65535)
           Fail("--port: " + std::to_string(*a.port) + " is no port (1 to 65535)");
         o.port = static_cast<int>(*a.port);
       }
       return view::Serve(a.db, o, ShowLine);
     }},
};

// The first argument that the parser did not expect, when it looks like an option.
std::string_view UnknownOption(const CLI::ParseError& e) {
  if (dynamic_cast<const CLI::ExtrasError*>(&e) == nullptr) return {};
  std::string_view what = e.what();
  std::size_t colon = what.find(": ");
  if (colon == std::string_view::npos) return {};
  std::string_view first = what.substr(colon + 2);
  first = first.substr(0, first.find(' '));
  if (first.size() < 2 || first[0] != '-') return {};
  return first;
}

}  // namespace

int main(int argc, char** argv) {
  // A file size limit (ulimit -f) must fail a write with EFBIG, which SQLite reports,
  // not kill the host without a word halfway through a commit.
  signal(SIGXFSZ, SIG_IGN);
  CLI::App app{
      "The host of the posting programs: it keeps their host files in one SQLite\n"
      "database and runs them.",
      "fandhost"};
  app.get_formatter()->label("Usage", "usage");
  app.get_formatter()->column_width(26);
  app.require_subcommand(1);
  app.set_version_flag("--version", kVersion);
  app.footer(
      "fandhost help COMMAND (or fandhost COMMAND --help) tells more about a command.\n"
      "A FILE or CSV of \"-\" is standard input or output. man fandhost tells all.");

  app.add_subcommand("help", "what a command does and takes: fandhost help COMMAND");

  Args args;
  for (const CommandDef& def : kCommands) {
    CLI::App* c = app.add_subcommand(def.name, def.summary);
    c->footer(def.more);
    c->set_version_flag("--version", kVersion);
    def.arguments(*c, args);
  }

  // `fandhost help [COMMAND]` is `fandhost [COMMAND] --help`.
  std::vector<std::string> words(argv, argv + argc);
  if (words.size() >= 2 && words[1] == "help") {
    words.erase(words.begin() + 1);
    if (words.size() > 2) words.resize(2);
    bool known = words.size() == 1;
    for (const CommandDef& def : kCommands) known |= words.size() == 2 && words[1] == def.name;
    if (!known) {
      std::fprintf(stderr, "fandhost: unknown command \"%s\"\n\n%s", words[1].c_str(),
                   app.help().c_str());
      return kExitUsage;
    }
    words.push_back("--help");
  }

  auto help_of = [&]() -> std::string {
    for (CLI::App* c : app.get_subcommands()) return c->help("fandhost");
    return app.help();
  };
  const CommandDef* command = nullptr;
  try {
    std::vector<char*> word_ptrs;
    for (std::string& w : words) word_ptrs.push_back(w.data());
    std::vector<const char*> parsed =
        SplitAtDashes(static_cast<int>(word_ptrs.size()), word_ptrs.data(), args);
    app.parse(static_cast<int>(parsed.size()), parsed.data());
    for (const CommandDef& def : kCommands) {
      if (app.get_subcommands().front()->get_name() == def.name) command = &def;
    }
  } catch (const CLI::CallForHelp&) {
    std::fputs(help_of().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(help_of().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::printf("%s\n", kVersion);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    if (app.get_subcommands().empty() && words.size() > 1 && words[1][0] != '-') {
      what = std::string("unknown command \"") + words[1] + "\"";
    } else if (std::string_view unknown = UnknownOption(e); !unknown.empty()) {
      what = "unknown option \"" + std::string(unknown) + "\"";
    }
    std::fprintf(stderr, "fandhost: %s\n\n%s", ForTerminal(what).c_str(), help_of().c_str());
    return kExitUsage;
  }
  if (!command) {  // `help` given after an option of fandhost's own
    std::fputs(app.help().c_str(), stdout);
    return kExitOk;
  }
  // Every command names a database; SQLite would take an empty name for a temporary one.
  if (args.db.empty()) {
    std::fprintf(stderr, "fandhost: DATABASE is empty: name a database file\n\n%s",
                 help_of().c_str());
    return kExitUsage;
  }
  // A failure of `run` or `check` before the program starts is the host's, 125.
  const std::string_view name = command->name;
  const int failed = name == "run" || name == "check" ? kExitHostFailure : kExitFailure;

  int code = failed;
  try {
    // Standard output or error appended to the database (>> books.db) would write into
    // the books: refused before anything is written.
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      std::string what = DatabaseFileOn(args.db, fd);
      if (what.empty()) continue;
      if (fd == STDERR_FILENO) {
        // The message must not land in the database either: the exit code says it.
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) dup2(null, STDERR_FILENO);
      }
      ShowLine(std::string(fd == STDOUT_FILENO ? "standard output" : "standard error") + " is " +
               what + "; nothing was written");
      return failed;
    }
    code = command->handler(args);
  } catch (const Failure& f) {
    ShowLine(f.message);
  } catch (const DatabaseError& e) {
    ShowLine(e.what());
  } catch (const FileError& e) {
    ShowLine(e.what());
  } catch (const std::bad_alloc&) {
    ShowLine("out of memory; nothing was changed");
  } catch (const std::exception& e) {
    // No failure may leave a command as an abort: whatever it was, it is named.
    ShowLine(std::string("unexpected failure: ") + e.what() + "; nothing was changed");
  } catch (...) {
    ShowLine("unexpected failure; nothing was changed");
  }
  cli::FinishPager();  // after the messages, so that they are not lost behind the pager
  return code;
}

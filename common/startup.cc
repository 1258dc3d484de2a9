#include "common/startup.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common/process_channel.h"
#include "common/text.h"

namespace fand {

long ParseDmlAddr(std::string_view raw) {
  std::string s(raw.substr(0, 6));
  if (!s.empty() && s[0] == ' ') s[0] = '0';
  if (s.empty()) return 0;
  long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

namespace {

// A text from the command line as it may reach the terminal: control characters as
// \xNN, so that an argument cannot move the cursor or fake a line.
std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<int> ProgramArguments(int argc, const char* const* argv, std::string_view usage,
                                    std::string_view version) {
  if (argc <= 1) return std::nullopt;
  std::string_view first = argv[1];
  if (argc == 2 && (first == "--help" || first == "-h")) {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitBadArguments;
  }
  if (argc == 2 && first == "--version") {
    std::printf("%.*s\n", static_cast<int>(version.size()), version.data());
    return std::fflush(stdout) == 0 ? kExitOk : kExitBadArguments;
  }
  // The program is started by the host and takes nothing from its command line: an
  // argument meant for the host (say "--dry-run") must not be ignored while it posts.
  std::string shown = Escaped(first.substr(0, 60));
  std::string program = argv[0] ? Escaped(argv[0]) : std::string("the program");
  std::size_t slash = program.rfind('/');
  if (slash != std::string::npos) program.erase(0, slash + 1);
  std::fprintf(stderr, "%s: takes no arguments, not \"%s\"; nothing was posted\n\n",
               program.c_str(), shown.c_str());
  std::fwrite(usage.data(), 1, usage.size(), stderr);
  std::fflush(stderr);
  return kExitBadArguments;
}

HostedRun ProcessRun(Console& console) {
  HostedRun run;
  if (const char* v = std::getenv("DMLADDR")) run.dmladdr = v;
  run.open_channel = [](long entry) { return OpenProcessChannel(entry, StandardDiagnostics()); };
  run.console = &console;
  return run;
}

int RunHosted(const HostedRun& run, const std::function<void(Dml&, Console&)>& program) {
  Console& console = *run.console;
  if (!run.dmladdr || run.dmladdr->empty()) {
    console.WriteLine("start a program using FANDDML only by exec() in a FAND-procedure"_k);
    console.WaitForEnter();
    return kExitOk;
  }
  long entry = ParseDmlAddr(*run.dmladdr);
  if (entry == 0) {
    console.WriteLine("program using FANDDML started from FAND version without DML support"_k);
    console.WaitForEnter();
    return kExitOk;
  }

  // From here on the entry is set.
  std::unique_ptr<Channel> channel = run.open_channel(entry);
  if (!channel) return kExitRefused;
  Dml dml(*channel, *run.diagnostics);
  dml.set_observer(run.observer);
  // A Connect that failed ends the run here, and nothing more is sent: a peer that did
  // not answer as a host may not answer anything else either. A host that refused the
  // program is a host: the exit action disconnects from it as from any other, within
  // the channel's time limits, and a failure of that is no news.
  if (!dml.Connect(0)) {
    if (dml.refused()) {
      try {
        dml.Disconnect();
      } catch (const ProgramExit&) {
      }
    }
    return kExitRefused;
  }
  int code = kExitOk;
  try {
    program(dml, console);
  } catch (const ProgramExit& e) {
    code = e.code;
  } catch (const std::exception& e) {
    run.diagnostics->Line(std::string("program failure: ") + e.what());
    code = kExitRefused;
  }
  // The progress display leaves nothing behind, whichever way the program ended.
  console.EndProgress();
  bool posted = dml.has_posted();
  try {
    dml.Disconnect();
  } catch (const ProgramExit& e) {
    // The host is gone or refused us; nothing is left to disconnect. Posted operations
    // went with the disconnect: when one of them failed, or could not reach the host,
    // the run did not end as it says. Nor did it when the host could not be reached at
    // the end: whether it kept the run is not known.
    if (posted || (dml.broken() && code == kExitOk)) code = e.code;
  }
  return code;
}

void CloseAllFiles(Dml& dml, std::span<const FileHandle> close_list) {
  for (FileHandle f : close_list) dml.CloseFile(f);
}

void ReportError(Dml& dml, std::span<const FileHandle> close_list, std::string_view message,
                 Real number) {
  FileHandle kod = dml.FileByName("KodChyba"_k);
  FieldHandle hlaseni = dml.FieldByName(kod, "Hlaseni"_k);
  FieldHandle poradi = dml.FieldByName(kod, "Poradi"_k);
  dml.OpenForWriting(kod);
  dml.SetString(kod, hlaseni, message);
  dml.SetReal(kod, poradi, number);
  dml.AppendRecord(kod);
  CloseAllFiles(dml, close_list);
  throw ProgramExit{kExitErrorStop};
}

}  // namespace fand

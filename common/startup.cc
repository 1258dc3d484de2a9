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

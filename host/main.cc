// fandhost: the host of the posting programs. It keeps the host files in one SQLite
// database, creates such databases, moves records in and out as CSV, and runs a
// program served over the process channel.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/csv.h"
#include "host/server.h"
#include "host/sql.h"
#include "host/transfer.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: fandhost COMMAND ...\n"
    "\n"
    "commands:\n"
    "  init DATABASE                  create a database with every host file, empty\n"
    "  import DATABASE FILE CSV       append the records of a CSV file to a host file\n"
    "  export DATABASE FILE [CSV]     write a host file's records as CSV (standard output\n"
    "                                 without CSV)\n"
    "  run DATABASE PROGRAM [ARGS...] run a program served over the database\n"
    "\n"
    "fandhost COMMAND --help tells more about a command.\n";

constexpr const char* kInitHelp =
    "usage: fandhost init DATABASE\n"
    "\n"
    "Creates a new database file holding every host file of the posting programs, with\n"
    "their fields and keys and no records. An existing file is never overwritten.\n";

constexpr const char* kImportHelp =
    "usage: fandhost import DATABASE FILE CSV\n"
    "\n"
    "Appends the records of CSV (UTF-8, RFC 4180) to the host file FILE. The first row\n"
    "names the fields, matched without regard to case; fields not named stay empty\n"
    "(NULL). Texts must fit the field and the code page, Reals are decimal numbers, flags\n"
    "0 or 1; an empty Real or flag is NULL. Empty lines hold no record. A bad row stops\n"
    "the import with its line number, and then nothing is imported.\n";

constexpr const char* kExportHelp =
    "usage: fandhost export DATABASE FILE [CSV]\n"
    "\n"
    "Writes the records of the host file FILE as CSV (UTF-8): a header row of field\n"
    "names, then the records in their order. Texts lose their trailing blanks, Reals are\n"
    "given as the shortest decimal that reads back, flags as 0 or 1, NULL as an empty\n"
    "field. Without CSV the records go to standard output.\n";

constexpr const char* kRunHelp =
    "usage: fandhost run DATABASE PROGRAM [ARGS...]\n"
    "\n"
    "Starts PROGRAM with DMLADDR naming its end of the host channel and serves its\n"
    "operations over DATABASE. Everything the program appends is committed when it\n"
    "ends, whatever its exit code; if the host itself dies, the database stays as it\n"
    "was. The exit code is the program's, 128 + the signal that killed it, 127 when it\n"
    "cannot be executed, 125 when the host fails.\n";

int Usage(const char* text) {
  std::fputs(text, stderr);
  return kExitUsage;
}

bool IsHelp(std::string_view a) { return a == "--help" || a == "-h"; }

int Fail(const std::string& message) {
  std::fprintf(stderr, "fandhost: %s\n", message.c_str());
  return kExitFailure;
}

void ShowLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage(kUsage);
  if (IsHelp(args[0])) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const std::string command = args[0];
  args.erase(args.begin());

  const char* help = command == "init"     ? kInitHelp
                     : command == "import" ? kImportHelp
                     : command == "export" ? kExportHelp
                     : command == "run"    ? kRunHelp
                                           : nullptr;
  if (!help) {
    std::fprintf(stderr, "fandhost: unknown command \"%s\"\n", command.c_str());
    return Usage(kUsage);
  }
  if (!args.empty() && IsHelp(args[0])) {
    std::fputs(help, stdout);
    return 0;
  }

  using namespace fand::host;
  try {
    if (command == "init") {
      if (args.size() != 1) return Usage(kInitHelp);
      CreateDatabase(args[0]);
      return 0;
    }
    if (command == "import") {
      if (args.size() != 3) return Usage(kImportHelp);
      std::ifstream in(args[2], std::ios::binary);
      if (!in) return Fail("cannot read " + args[2]);
      std::ostringstream text;
      text << in.rdbuf();
      if (in.bad()) return Fail("cannot read " + args[2]);
      try {
        ImportCsv(args[0], args[1], text.str());
      } catch (const CsvError& e) {
        return Fail(args[2] + ", " + e.what() + "; nothing imported");
      }
      return 0;
    }
    if (command == "export") {
      if (args.size() != 2 && args.size() != 3) return Usage(kExportHelp);
      std::string csv = ExportCsv(args[0], args[1]);
      if (args.size() == 2) {
        std::fwrite(csv.data(), 1, csv.size(), stdout);
        if (std::fflush(stdout) != 0) return Fail("cannot write to standard output");
        return 0;
      }
      std::ofstream out(args[2], std::ios::binary | std::ios::trunc);
      out << csv;
      out.close();
      if (!out) return Fail("cannot write " + args[2]);
      return 0;
    }
    // run
    if (args.size() < 2) return Usage(kRunHelp);
    std::vector<std::string> program(args.begin() + 1, args.end());
    return RunProgram(args[0], program, ShowLine);
  } catch (const DatabaseError& e) {
    return Fail(e.what());
  }
}

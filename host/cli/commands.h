// The commands of fandhost that show the books (balance, register, runs, files, report
// in each format) and their options, declared on a CLI11 parser; main.cc lists them in
// its table of commands. Figures come from the query layer (host/query/books.h), their
// forms from host/render/.

#ifndef FAND_HOST_CLI_COMMANDS_H_
#define FAND_HOST_CLI_COMMANDS_H_

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/query/books.h"
#include "host/render/table.h"

namespace fand::host::cli {

// What the options of these commands fill in.
struct ViewOptions {
  std::string format = "text";  // text, csv, json
  bool no_pager = false;
  std::string from, to, account, doc;  // the filters as given
  std::vector<std::string> sections;   // report: the sections to show
};

// --format on `command` (the report's --csv, where given, wins).
void AddFormatOption(CLI::App& command, ViewOptions& o);
// --no-pager on `command`.
void AddPagerOption(CLI::App& command, ViewOptions& o);
// --from, --to, --account, --doc (the run is the caller's --run).
void AddFilterOptions(CLI::App& command, ViewOptions& o, bool account);
// --section NAME (repeatable).
void AddSectionOption(CLI::App& command, ViewOptions& o);

render::Format FormatOf(const ViewOptions& o);
// The filter of the options; the run is checked against the log.
query::Filter FilterOf(query::Books& books, const ViewOptions& o, std::optional<long long> run);

// Each writes to standard output through the pager (unless --no-pager) and throws
// DatabaseError (QueryError) for what the database does not have.
void ShowBalance(const std::string& db, const std::string& journal, std::optional<long long> run,
                 const ViewOptions& o);
void ShowRegister(const std::string& db, const std::string& account, const std::string& journal,
                  std::optional<long long> run, const ViewOptions& o);
void ShowRuns(const std::string& db, const ViewOptions& o);
void ShowFiles(const std::string& db, const ViewOptions& o);
// One file's fields with their declared types and its keys, as CSV or JSON (the text
// is main.cc's).
void ShowFileFields(const std::string& db, const std::string& file, const ViewOptions& o);
// The report of run `run` (the last when nullopt); `csv` is --csv.
void ShowReport(const std::string& db, std::optional<long long> run, bool csv,
                const ViewOptions& o);

// Writes `text` to standard output, through the pager unless `no_pager`.
void Show(const std::string& text, bool no_pager);

}  // namespace fand::host::cli

#endif  // FAND_HOST_CLI_COMMANDS_H_

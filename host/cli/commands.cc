/*
 * Declares the options of the commands that show the books and carries those commands out. The Add
 * functions bind command-line text to a ViewOptions, which must outlive the parsing and is then
 * handed to a command. Each command opens the database read-only, gathers its data through
 * query::Books, renders the whole output into one string and passes that to Show. Since output
 * comes last, an exception on the way there leaves standard output untouched and no pager started.
 */
#include "host/cli/commands.h"

#include <unistd.h>

#include <cstdio>

#include "host/cli/pager.h"
#include "host/query/times.h"
#include "host/render/books_tables.h"
#include "host/runs/report.h"
#include "host/storage/chain.h"
#include "host/storage/database.h"

namespace fand::host::cli {

namespace {

CLI::Validator DateValidator() {
  // CLI11 takes an empty result as acceptance and any other text as the error to print. The option
  // keeps the text as typed, so FilterOf parses it again.
  return CLI::Validator(
      [](std::string& s) -> std::string {
        if (query::ParseDay(s)) return "";
        return "\"" + s + "\" is no date (d.m.yyyy, dd.mm.yyyy, yyyy-mm-dd or a day count)";
      },
      "DATE");
}

// ShowReport picks these by index, so the order matters. AddSectionOption lists the same names for
// its check; a name added only there would be accepted and select nothing.
const char* const kSections[] = {"balance", "documents", "quantities", "check", "error"};

}  // namespace

void AddFormatOption(CLI::App& c, ViewOptions& o) {
  c.add_option("--format", o.format, "text (aligned, the default), csv or json")
      ->check(CLI::IsMember({"text", "csv", "json"}))
      ->type_name("FORMAT");
}

void AddPagerOption(CLI::App& c, ViewOptions& o) {
  c.add_flag("--no-pager", o.no_pager, "never through a pager, also on a terminal");
}

void AddFilterOptions(CLI::App& c, ViewOptions& o, bool account) {
  c.add_option("--from", o.from, "lines of this day or later (d.m.yyyy, yyyy-mm-dd, a day count)")
      ->check(DateValidator());
  c.add_option("--to", o.to, "lines of this day or earlier")->check(DateValidator());
  if (account) c.add_option("--account", o.account, "accounts that begin with this");
  c.add_option("--doc", o.doc, "the lines of this document (Doklad)");
}

void AddSectionOption(CLI::App& c, ViewOptions& o) {
  c.add_option("--section", o.sections,
               "only these sections: balance, documents, quantities, check, error (repeatable)")
      ->check(CLI::IsMember({"balance", "documents", "quantities", "check", "error"}))
      ->type_name("NAME");
}

// Anything but "csv" and "json" counts as text, which covers the default; other spellings are
// stopped earlier by the check in AddFormatOption.
render::Format FormatOf(const ViewOptions& o) {
  if (o.format == "csv") return render::Format::kCsv;
  if (o.format == "json") return render::Format::kJson;
  return render::Format::kText;
}

// An option left out leaves its day bound unset or its text empty. Without a run, the filter's run
// stays unset and the log is not consulted.
query::Filter FilterOf(query::Books& books, const ViewOptions& o, std::optional<long long> run) {
  query::Filter f;
  if (!o.from.empty()) f.from = query::ParseDay(o.from);
  if (!o.to.empty()) f.to = query::ParseDay(o.to);
  f.account = o.account;
  f.doc = o.doc;
  if (run) {
    books.Run(*run);  // a run the log does not have is an error, not an empty selection
    f.run = run;
  }
  return f;
}

void Show(const std::string& text, bool no_pager) {
  // The pager has to be started before the first byte is written, or that output would bypass it.
  if (!no_pager) StartPager();
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void ShowBalance(const std::string& db_path, const std::string& journal,
                 std::optional<long long> run, const ViewOptions& o) {
  Database db(db_path, Database::Mode::kReadOnly);
  db.Begin();  // every figure of one state of the books
  query::Books books(db);
  query::Filter filter = FilterOf(books, o, run);
  render::Document doc;
  render::DescribeFilter(doc, journal, filter);
  render::AddBalance(doc, journal, books.Balance(journal, filter));
  doc.tables[0].title.clear();  // the line of the filter says it
  Show(render::Render(doc, FormatOf(o)), o.no_pager);
}

void ShowRegister(const std::string& db_path, const std::string& account,
                  const std::string& journal, std::optional<long long> run, const ViewOptions& o) {
  Database db(db_path, Database::Mode::kReadOnly);
  db.Begin();
  query::Books books(db);
  query::Filter filter = FilterOf(books, o, run);
  // The account argument of the command replaces whatever FilterOf took from the options.
  filter.account = account;
  render::Document doc;
  render::DescribeFilter(doc, journal, filter);
  doc.tables.push_back(render::LinesTable("lines", books.Register(journal, filter), true));
  Show(render::Render(doc, FormatOf(o)), o.no_pager);
}

void ShowRuns(const std::string& db_path, const ViewOptions& o) {
  Database db(db_path, Database::Mode::kReadOnly);
  db.Begin();  // the runs and the head of one state: a run committing meanwhile is not half seen
  query::Books books(db);
  render::Document doc;
  doc.tables.push_back(render::RunsTable(books.Runs()));
  // The head of the run log's chain, to be kept elsewhere: a rewrite of the whole chain
  // changes it.
  if (std::optional<ChainLink> head = ChainHead(db)) {
    // With event 7, run 3 and kind kEventRevert the line reads "chain head: link 7 (revert of run
    // 3, <local time>) <digest>"; any other kind gives "run 3".
    doc.lines.push_back("chain head: link " + std::to_string(head->event) + " (" +
                        (head->kind == kEventRevert ? "revert of run " : "run ") +
                        std::to_string(head->run) + ", " + query::LocalTime(head->at) + ") " +
                        head->digest);
    doc.facts.push_back({"chain_head", head->digest});
  }
  Show(render::Render(doc, FormatOf(o)), o.no_pager);
}

void ShowFiles(const std::string& db_path, const ViewOptions& o) {
  Database db(db_path, Database::Mode::kReadOnly);
  db.Begin();
  query::Books books(db);
  render::Document doc;
  doc.tables.push_back(render::FilesTable(books.Files()));
  Show(render::Render(doc, FormatOf(o)), o.no_pager);
}

void ShowFileFields(const std::string& db_path, const std::string& name, const ViewOptions& o) {
  Database db(db_path, Database::Mode::kReadOnly);
  query::Books books(db);
  // Used after the loop, so it relies on schema() returning a reference to a list that lives as
  // long as books.
  const FileSchema* file = nullptr;
  for (const FileSchema& f : books.schema()) {
    if (f.name == name) file = &f;
  }
  if (!file) throw query::QueryError("database " + db.path() + " has no file \"" + name + "\"");
  // A file whose schema has a problem is refused with that problem as the message, before its
  // fields are read.
  if (!file->problem.empty())
    throw query::QueryError("database " + db.path() + ": " + file->problem);
  render::Document doc;
  doc.facts = {{"file", file->name}, {"traced", file->traced ? "yes" : "no"}};
  render::Table& fields = doc.tables.emplace_back();
  fields.name = "fields";
  fields.columns = {{"field", render::Type::kText}, {"type", render::Type::kText}};
  for (const FieldSchema& f : file->fields) {
    fields.rows.push_back({f.name, DeclaredTypeName(f.kind, f.length)});
  }
  // Keys form a second table, added for JSON only; in the other formats the document holds just
  // the fields table.
  if (FormatOf(o) == render::Format::kJson) {
    render::Table& keys = doc.tables.emplace_back();
    keys.name = "keys";
    keys.columns = {{"key", render::Type::kText}, {"parts", render::Type::kText}};
    for (const KeySchema& k : file->keys) {
      std::string parts;
      // Parts are indexes into the file's fields, joined by commas without spaces: a key over Name
      // and Code gives "Name,Code".
      for (int p : k.parts) parts += (parts.empty() ? "" : ",") + file->fields[p].name;
      keys.rows.push_back({k.name, parts});
    }
  }
  Show(render::Render(doc, FormatOf(o)), o.no_pager);
}

void ShowReport(const std::string& db_path, std::optional<long long> number, bool csv,
                const ViewOptions& o) {
  Database db(db_path, Database::Mode::kReadOnly);
  db.Begin();
  query::Books books(db);
  std::vector<RunEntry> runs = books.Runs();
  if (runs.empty()) throw query::QueryError("database " + db.path() + " has no runs");
  // Without a number the last entry of the log is taken; the check above guarantees there is one,
  // as back() on an empty vector is undefined.
  RunEntry run = number ? books.Run(*number) : runs.back();
  ReportSections sections;
  // With no --section the defaults of ReportSections stand. Otherwise all five are cleared and
  // each given name switches its own on, so "check" and "error" yield false, false, false, true,
  // true; repeating a name changes nothing.
  if (!o.sections.empty()) {
    sections = {false, false, false, false, false};
    for (const std::string& s : o.sections) {
      sections.balance |= s == kSections[0];
      sections.documents |= s == kSections[1];
      sections.quantities |= s == kSections[2];
      sections.check |= s == kSections[3];
      sections.error |= s == kSections[4];
    }
  }
  // --csv wins over --format, so giving it with --format json still yields CSV.
  render::Format format = csv ? render::Format::kCsv : FormatOf(o);
  std::string text;
  // JSON is rendered from a document of its own, while text and CSV both come from BuildReport; a
  // change to the report's content may be needed on both paths.
  if (format == render::Format::kJson) {
    text = render::Json(render::ReportDocument(books, run, sections));
  } else {
    text = BuildReport(db, books.schema(), run,
                       format == render::Format::kCsv ? ReportFormat::kCsv : ReportFormat::kText,
                       false, sections);
  }
  Show(text, o.no_pager);
}

}  // namespace fand::host::cli

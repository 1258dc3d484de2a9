/*
 * Builds the tables and documents that present journal sums, lines, runs, files and records, with
 * cells as text and a type given per column. Cells are matched to columns by position, so a change
 * to a column list needs the same change in the code that fills its rows. ReportDocument combines
 * several of these builders for one run: heading facts first, then tables for the journals it
 * appended to, then details of where it stopped. Sums arrive already computed; nothing is added up
 * here.
 */
#include "host/render/books_tables.h"

#include "host/query/times.h"
#include "host/runs/stop_context.h"

namespace fand::host::render {
namespace {

std::string Amount(long long hundredths) { return FormatHundredths(hundredths); }

// The five columns that SumRow fills; the caller names just the first one.
std::vector<Column> SumColumns(const std::string& key) {
  return {{key, Type::kText},
          {"debit", Type::kAmount},
          {"credit", Type::kAmount},
          {"balance", Type::kAmount},
          {"lines", Type::kCount}};
}

// Serves the total row too, where the word "total" takes the place of the account.
std::vector<std::string> SumRow(const std::string& key, const query::Sum& s) {
  return {key, Amount(s.debit), Amount(s.credit), Amount(s.balance()), std::to_string(s.lines)};
}

// No value gives an empty cell, which keeps it distinct from a real 0.
std::string Opt(const std::optional<long long>& v) { return v ? std::to_string(*v) : ""; }

}  // namespace

// Records each filter that is set twice: as a typed fact, and as a piece of one readable line. For
// journal J with account 221 and run 7 the line is "J, accounts 221…, run 7"; with no filter it is
// just "J".
void DescribeFilter(Document& doc, const std::string& journal, const query::Filter& f) {
  std::string line = journal;
  doc.facts.push_back({"journal", journal});
  if (f.from) {
    doc.facts.push_back({"from", FormatDate(static_cast<double>(*f.from)), Type::kDate});
    line += ", from " + FormatDate(static_cast<double>(*f.from));
  }
  if (f.to) {
    doc.facts.push_back({"to", FormatDate(static_cast<double>(*f.to)), Type::kDate});
    line += ", to " + FormatDate(static_cast<double>(*f.to));
  }
  if (!f.account.empty()) {
    doc.facts.push_back({"account", f.account});
    line += ", accounts " + f.account + "…";
  }
  if (!f.doc.empty()) {
    doc.facts.push_back({"doc", f.doc});
    line += ", document " + f.doc;
  }
  if (f.run) {
    doc.facts.push_back({"run", std::to_string(*f.run), Type::kCount});
    line += ", run " + std::to_string(*f.run);
  }
  doc.lines.push_back(line);
}

// Adds the accounts table even when it has no rows, and the quantities table after it if there are
// any. ReportDocument relies on this order and on there being at most two tables.
void AddBalance(Document& doc, const std::string& journal, const query::TrialBalance& b) {
  Table& t = doc.tables.emplace_back();
  t.name = "accounts";
  t.title = journal + ": trial balance of the lines with amounts";
  t.columns = SumColumns("account");
  for (const query::AccountSum& a : b.accounts) t.rows.push_back(SumRow(a.account, a.sum));
  t.total = SumRow("total", b.total);
  // Quantities get their own table and total, so that natural units never enter the sums of money.
  if (b.quantities.empty()) return;
  // Adding a table may move the ones already stored, so t must not be used from here on.
  Table& q = doc.tables.emplace_back();
  q.name = "quantities";
  q.title = journal + ": quantities of the natural-unit lines (not money)";
  q.columns = SumColumns("account");
  for (const query::AccountSum& a : b.quantities) q.rows.push_back(SumRow(a.account, a.sum));
  q.total = SumRow("total", b.quantity_total);
}

Table DocumentsTable(const std::string& journal, const query::JournalFigures& figures) {
  Table t;
  t.name = "documents";
  t.title = journal + ": totals per document";
  t.columns = {{"doc", Type::kText},      {"date", Type::kDate},      {"debit", Type::kAmount},
               {"credit", Type::kAmount}, {"balance", Type::kAmount}, {"lines", Type::kCount}};
  for (const query::DocumentSum& d : figures.documents) {
    t.rows.push_back({d.doc, FormatDate(d.date), Amount(d.sum.debit), Amount(d.sum.credit),
                      Amount(d.sum.balance()), std::to_string(d.sum.lines)});
  }
  return t;
}

// Lists movements first, then documents, and tells them apart in the "what" column, as the key is
// an input record for one and a document for the other. When all balances are 0 the table is still
// returned, without rows.
Table UnbalancedTable(const std::string& journal, const query::JournalFigures& figures,
                      const std::string& input) {
  Table t;
  t.name = "unbalanced";
  t.title = journal + ": what does not balance";
  t.columns = {{"what", Type::kText},     {"key", Type::kText},       {"debit", Type::kAmount},
               {"credit", Type::kAmount}, {"balance", Type::kAmount}, {"lines", Type::kCount}};
  for (const query::MovementSum& m : figures.movements) {
    if (m.sum.balance() == 0) continue;
    t.rows.push_back({"movement",
                      (input.empty() ? "input" : input) + " record " + std::to_string(m.input_rec),
                      Amount(m.sum.debit), Amount(m.sum.credit), Amount(m.sum.balance()),
                      std::to_string(m.sum.lines)});
  }
  for (const query::DocumentSum& d : figures.documents) {
    if (d.sum.balance() == 0) continue;
    t.rows.push_back({"document", d.doc, Amount(d.sum.debit), Amount(d.sum.credit),
                      Amount(d.sum.balance()), std::to_string(d.sum.lines)});
  }
  return t;
}

Table LinesTable(const std::string& name, const std::vector<query::Line>& lines, bool running) {
  Table t;
  t.name = name;
  t.columns = {{"rec", Type::kCount},    {"date", Type::kDate},    {"doc", Type::kText},
               {"account", Type::kText}, {"counter", Type::kText}, {"debit", Type::kAmount},
               {"credit", Type::kAmount}};
  // The balance column sits between credit and kind. The same flag adds its cell below; if the two
  // tests differed, the later cells would slide under the wrong headings.
  if (running) t.columns.push_back({"balance", Type::kAmount});
  t.columns.push_back({"kind", Type::kText});
  t.columns.push_back({"run", Type::kCount});
  t.columns.push_back({"input_rec", Type::kCount, true});
  for (const query::Line& l : lines) {
    std::vector<std::string> row{
        std::to_string(l.rec), FormatDate(l.date), l.doc, l.account, l.counter,
        Amount(l.debit),       Amount(l.credit)};
    if (running) row.push_back(Amount(l.balance));
    row.push_back(l.quantity ? "quantity" : "amount");
    row.push_back(Opt(l.run));
    row.push_back(Opt(l.input_rec));
    t.rows.push_back(std::move(row));
  }
  return t;
}

// Gives the count and the inclusive record range per file: 3 records from number 10 on in file J
// read "J 3 (10-12)". Files that gained nothing are left out, and if that leaves none the text is
// "none".
std::string AppendedText(const RunEntry& run) {
  std::string appended;
  for (const RunFile& f : run.files) {
    if (f.appended == 0) continue;
    appended += (appended.empty() ? "" : ", ") + f.file + " " + std::to_string(f.appended) + " (" +
                std::to_string(f.first_rec) + "-" + std::to_string(f.first_rec + f.appended - 1) +
                ")";
  }
  return appended.empty() ? "none" : appended;
}

Table RunsTable(const std::vector<RunEntry>& runs) {
  Table t;
  t.name = "runs";
  t.columns = {{"run", Type::kCount},
               {"program", Type::kText},
               {"started", Type::kTime},
               {"ended", Type::kTime},
               {"exit", Type::kCount},
               {"outcome", Type::kText},
               {"input", Type::kText},
               {"read", Type::kCount},
               {"appended", Type::kText},
               {"reverted", Type::kTime},
               {"command", Type::kText, true},
               {"signal", Type::kCount, true},
               {"message", Type::kText, true},
               {"poradi", Type::kNumber, true},
               {"new_only", Type::kText, true},
               {"stop_record", Type::kCount, true},
               {"stop_doklad", Type::kText, true},
               {"stop_datum", Type::kDate, true},
               {"stop_miss", Type::kText, true},
               {"host_message", Type::kText, true}};
  for (const RunEntry& r : runs) {
    // Twenty cells for the twenty columns above. Values the run lacks become empty cells, and
    // signal 0 counts as lacking, while exit code 0 is printed as a number. Times go in as the run
    // entry holds them, without a call to LocalTime.
    t.rows.push_back({std::to_string(r.run),
                      r.program,
                      r.started,
                      r.ended,
                      std::to_string(r.exit_code),
                      r.outcome,
                      r.input,
                      std::to_string(r.records_read),
                      AppendedText(r),
                      r.reverted.value_or(""),
                      r.command,
                      r.signal ? std::to_string(r.signal) : "",
                      r.message.value_or(""),
                      r.poradi ? FormatNumber(*r.poradi) : "",
                      r.new_only ? "yes" : "no",
                      r.stop.record ? std::to_string(*r.stop.record) : "",
                      r.stop.doklad.value_or(""),
                      r.stop.datum ? FormatDate(*r.stop.datum) : "",
                      r.stop.miss ? MissWords(*r.stop.miss) : "",
                      r.host_message.value_or("")});
  }
  return t;
}

Table FilesTable(const std::vector<query::FileInfo>& files) {
  Table t;
  t.name = "files";
  t.columns = {{"file", Type::kText},
               {"records", Type::kCount},
               {"kind", Type::kText},
               {"description", Type::kText}};
  for (const query::FileInfo& f : files) {
    // A file with a problem still gets its row: the problem text takes the place of the
    // description, and the kind reads "no host file".
    t.rows.push_back({f.name, std::to_string(f.records),
                      f.problem.empty() ? f.kind : "no host file",
                      f.problem.empty() ? f.description : f.problem});
  }
  return t;
}

Table RecordsTable(const std::string& name, const query::Records& records) {
  Table t;
  t.name = name;
  t.title = records.file;
  t.columns.push_back({"rec", Type::kCount});
  // The columns follow the file's own fields after the leading "rec", so a record must bring as
  // many values as there are fields, in the same order.
  for (const std::string& f : records.fields) t.columns.push_back({f, Type::kText});
  for (const query::Record& r : records.records) {
    std::vector<std::string> row{std::to_string(r.rec)};
    row.insert(row.end(), r.values.begin(), r.values.end());
    t.rows.push_back(std::move(row));
  }
  return t;
}

// The facts keep the times as stored, while the heading line for people shows them through
// LocalTime.
Document ReportDocument(query::Books& books, const RunEntry& run, const ReportSections& sections) {
  Document doc;
  doc.facts = {{"run", std::to_string(run.run), Type::kCount},
               {"program", run.program},
               {"started", run.started, Type::kTime},
               {"ended", run.ended, Type::kTime},
               {"outcome", run.outcome},
               {"exit_code", std::to_string(run.exit_code), Type::kCount},
               {"input", run.input},
               {"records_read", std::to_string(run.records_read), Type::kCount},
               {"appended", AppendedText(run)},
               {"reverted", run.reverted.value_or(""), Type::kTime}};
  doc.lines.push_back("Run " + std::to_string(run.run) + " of " + run.program + ", " +
                      query::LocalTime(run.started) + " to " + query::LocalTime(run.ended) + ": " +
                      run.outcome + " (exit code " + std::to_string(run.exit_code) + ")");
  // This also skips the stop and error details below, so a reverted run shows just its heading
  // facts and line.
  if (run.reverted) return doc;  // its records are gone
  for (const RunFile& f : run.files) {
    if (f.appended == 0 || !books.IsJournal(f.file)) continue;
    query::Filter filter;
    // Limits the figures to the rows this run appended, so the tables show the run's own sums and
    // not those of the whole journal.
    filter.rowids = std::make_pair(f.first_rowid, f.last_rowid);
    query::JournalFigures figures = books.Figures(f.file, filter);
    // Marks where this file's tables begin, for the removals and the renaming below.
    std::size_t first = doc.tables.size();
    if (sections.balance || sections.quantities) {
      // AddBalance puts accounts at first and, if there are any, quantities at first + 1; the
      // section not asked for is then taken out. At most one removal happens, since the outer test
      // needs one of the two sections. If only quantities are wanted and the run has none, no
      // table is left.
      AddBalance(doc, f.file, figures.balance);
      if (!sections.quantities && doc.tables.size() > first + 1) doc.tables.pop_back();
      if (!sections.balance) doc.tables.erase(doc.tables.begin() + static_cast<long>(first));
    }
    if (sections.documents) doc.tables.push_back(DocumentsTable(f.file, figures));
    if (sections.check) doc.tables.push_back(UnbalancedTable(f.file, figures, run.input));
    // Starting at first leaves the tables of earlier files alone, which would otherwise be
    // prefixed again. For journal J, "accounts" becomes "J.accounts", so names stay apart when a
    // run wrote to several journals.
    for (std::size_t i = first; i < doc.tables.size(); ++i) {
      doc.tables[i].name = f.file + "." + doc.tables[i].name;
    }
  }
  if (sections.error && Stopped(run)) {
    for (const std::string& line : StopLines(run)) doc.lines.push_back(line);
    // Stop facts are added just for the values that are set, unlike the error facts further down.
    if (run.stop.record) {
      doc.facts.push_back({"stop_record", std::to_string(*run.stop.record), Type::kCount});
    }
    if (run.stop.doklad) doc.facts.push_back({"stop_doklad", *run.stop.doklad});
    if (run.stop.datum)
      doc.facts.push_back({"stop_datum", FormatDate(*run.stop.datum), Type::kDate});
    if (run.stop.miss) doc.facts.push_back({"stop_miss", MissWords(*run.stop.miss)});
  }
  if (sections.error) {
    // Asked separately from Stopped, so a run may show the stop details, the error details, both
    // or neither.
    if (std::optional<query::ErrorStop> e = books.ErrorStopOf(run)) {
      doc.facts.push_back({"error_message", e->message});
      // Once there is an error stop, this fact and the next are present even without a value, and
      // are then empty.
      doc.facts.push_back(
          {"error_poradi", e->poradi ? FormatNumber(*e->poradi) : "", Type::kNumber});
      doc.facts.push_back(
          {"error_input_rec", e->input_rec ? std::to_string(*e->input_rec) : "", Type::kCount});
      if (e->input) {
        // Added after the renaming loop, so this table keeps its plain name. The title set next
        // replaces the file name that RecordsTable put there.
        Table& t = doc.tables.emplace_back(RecordsTable("error_input", *e->input));
        t.title =
            "Where the run stopped: " + run.input + " record " + std::to_string(*e->input_rec);
      }
    }
  }
  return doc;
}

}  // namespace fand::host::render

/*
 * Builds the report of one run, either as text for a terminal or as CSV records, in a single
 * string. BuildReport goes from the run's heading and appended ranges to the figures of each
 * journal it wrote, then to the error, the host's message and the place of the stop. Both forms
 * come from the same pass: the helpers hand every figure to a Report, which drops the calls that
 * do not belong to its format. Amounts stay in hundredths until they are printed.
 */
#include "host/runs/report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "common/real.h"
#include "host/query/books.h"
#include "host/query/times.h"
#include "host/runs/stop_context.h"
#include "host/transfer/csv.h"

namespace fand::host {

// Writes hundredths as a decimal with two places: 123456 gives "1234.56" and -5 gives "-0.05",
// where the sign is printed apart because -5 / 100 alone would lose it.
std::string FormatHundredths(long long h) {
  bool negative = h < 0;
  // Negated as unsigned, since the lowest long long has no positive counterpart and negating it
  // directly would overflow.
  unsigned long long a =
      negative ? 0ULL - static_cast<unsigned long long>(h) : static_cast<unsigned long long>(h);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%llu.%02llu", negative ? "-" : "", a / 100, a % 100);
  return buf;
}

// Day 1 is 0001-01-01, and a fraction of a day is dropped. Numbers outside the range give an empty
// text; the negated comparison also catches NaN.
std::string FormatDate(double days) {
  if (!(days >= 1) || days > 3652059) return "";  // 3652059 is 9999-12-31
  // Days from 1970-01-01, then the civil date (proleptic Gregorian calendar).
  long long z = static_cast<long long>(days) - 719163 + 719468;
  // z now counts from 0000-03-01. Starting years in March puts the leap day last, and every era of
  // 400 years has 146097 days. Day 719163 gives z = 719468, era 4 and doe 135080.
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  // The divisions take out the leap days before dividing by 365: (135080 - 92 + 3 - 0) / 365 =
  // 369, so y is 1969 and doy is 306.
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months from March on repeat in groups of five with 153 days. For doy 306, mp is 1532 / 153 =
  // 10 and d is 306 - 306 + 1 = 1.
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March year, so they belong to the next calendar year: 1969
  // becomes 1970, and the example ends as 1970-01-01.
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", y, m, d);
  return buf;
}

std::string FormatNumber(double value) {
  try {
    return FormatReal(Real(value));
  } catch (const RangeError&) {
    // A value that raises RangeError is still shown, with 17 significant digits, enough to
    // identify any double.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", value);
    return buf;
  }
}

namespace {

// Returns null for a name not in the schema; the pointer is into `schema` and lives no longer than
// it.
const FileSchema* FindSchema(const std::vector<FileSchema>& schema, const std::string& name) {
  for (const FileSchema& f : schema) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Characters of a UTF-8 text: what a terminal gives it as width.
std::size_t Width(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so "é", two bytes long, counts as
  // one.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// One table of text: columns right-aligned except the first.
class Table {
 public:
  // The header is an ordinary first row. It fixes the number of columns, and no later row may have
  // more cells, because Text sizes its widths from it.
  explicit Table(std::vector<std::string> header) { Row(std::move(header)); }
  // Texts from the database escaped, each aligned as it is shown.
  void Row(std::vector<std::string> row) {
    for (std::string& cell : row) cell = ForTerminal(cell);
    rows_.push_back(std::move(row));
  }
  std::string Text() const {
    std::vector<std::size_t> w(rows_[0].size(), 0);
    for (const auto& r : rows_) {
      for (std::size_t i = 0; i < r.size(); ++i) w[i] = std::max(w[i], Width(r[i]));
    }
    std::string out;
    for (const auto& r : rows_) {
      std::string line;
      for (std::size_t i = 0; i < r.size(); ++i) {
        // Padded by hand, because printf widths count bytes and would misalign text beyond ASCII.
        std::string pad(w[i] - Width(r[i]), ' ');
        if (i == 0) {
          line += r[i] + pad;
        } else {
          line += "  " + pad + r[i];
        }
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += "  " + line + "\n";
    }
    return out;
  }

 private:
  std::vector<std::vector<std::string>> rows_;
};

// Collects the output in one format. Line and Block do nothing in CSV, and Csv does nothing in
// text, so callers issue both without asking which is wanted.
class Report {
 public:
  Report(ReportFormat format) : csv_(format == ReportFormat::kCsv) {
    if (csv_)
      AppendCsvRecord(out_,
                      {"section", "file", "key", "date", "debit", "credit", "balance", "lines"});
  }

  // A line of text; the names and texts in it (the program's file name, the error
  // message) escaped, so that none reaches the terminal as a control or a line end.
  // The CSV form carries them as they are, quoted.
  void Line(const std::string& text) {
    if (!csv_) out_ += ForTerminal(text) + "\n";
  }
  void Csv(const std::vector<std::string>& row) {
    if (csv_) AppendCsvRecord(out_, row);
  }
  void Block(const std::string& title, const Table& table) {
    if (!csv_) out_ += "\n" + ForTerminal(title) + "\n" + table.Text();
  }
  bool csv() const { return csv_; }
  // Moves the text out, so it is the last call on a Report.
  std::string Take() { return std::move(out_); }

 private:
  bool csv_;
  std::string out_;
};

// Writes the sections for one journal file that the run appended to, each switched on by its own
// flag. One call to Figures supplies them all.
void JournalReport(Report& rep, query::Books& books, const FileSchema& file, const RunFile& rf,
                   const std::string& input, const ReportSections& sections) {
  query::Filter filter;
  // Restricts the figures to the rows this run appended; without it the balances would cover the
  // whole file.
  filter.rowids = std::make_pair(rf.first_rowid, rf.last_rowid);
  query::JournalFigures figures = books.Figures(file.name, filter);
  using query::Sum;
  const Sum& total = figures.balance.total;
  // The balance is debit minus credit, so an excess of credit shows as negative: 10000 against
  // 15000 gives "-50.00".
  auto sum_row = [](const std::string& key, const Sum& s) {
    return std::vector<std::string>{key, FormatHundredths(s.debit), FormatHundredths(s.credit),
                                    FormatHundredths(s.debit - s.credit), std::to_string(s.lines)};
  };
  if (sections.balance) {
    Table balance({"Account", "Debit", "Credit", "Balance", "Lines"});
    for (const auto& [a, s] : figures.balance.accounts) {
      balance.Row(sum_row(a, s));
      rep.Csv({"account", file.name, a, "", FormatHundredths(s.debit), FormatHundredths(s.credit),
               FormatHundredths(s.debit - s.credit), std::to_string(s.lines)});
    }
    balance.Row(sum_row("Total", total));
    rep.Csv({"account total", file.name, "", "", FormatHundredths(total.debit),
             FormatHundredths(total.credit), FormatHundredths(total.debit - total.credit),
             std::to_string(total.lines)});
    rep.Block(file.name + ": trial balance of the lines with amounts", balance);
  }

  if (sections.documents) {
    Table docs({"Doklad", "Date", "Debit", "Credit", "Balance", "Lines"});
    for (const query::DocumentSum& d : figures.documents) {
      const Sum& s = d.sum;
      docs.Row({d.doc, FormatDate(d.date), FormatHundredths(s.debit), FormatHundredths(s.credit),
                FormatHundredths(s.debit - s.credit), std::to_string(s.lines)});
      rep.Csv({"document", file.name, d.doc, FormatDate(d.date), FormatHundredths(s.debit),
               FormatHundredths(s.credit), FormatHundredths(s.debit - s.credit),
               std::to_string(s.lines)});
    }
    rep.Block(file.name + ": totals per document", docs);
  }

  // Quantities have a table of their own so that they never add into the money totals; without
  // such lines there is no heading either.
  if (sections.quantities && !figures.balance.quantities.empty()) {
    Table q({"Account", "Debit", "Credit", "Balance", "Lines"});
    for (const auto& [a, s] : figures.balance.quantities) {
      q.Row(sum_row(a, s));
      rep.Csv({"quantity", file.name, a, "", FormatHundredths(s.debit), FormatHundredths(s.credit),
               FormatHundredths(s.debit - s.credit), std::to_string(s.lines)});
    }
    rep.Block(file.name + ": quantities of the natural-unit lines (not money)", q);
  }

  // The check: each movement's and each document's lines with amounts balance.
  if (!sections.check) return;
  rep.Line("");
  rep.Line(file.name + ": balance check");
  std::size_t off = 0;
  // Lines can be tied to the input record that caused them only through the trace columns; without
  // them the check is made per document alone.
  if (file.traced) {
    for (const auto& [m, s] : figures.movements) {
      // Compared in hundredths without a tolerance, so 10000 against 9999 is reported, with a
      // difference of 0.01.
      if (s.debit == s.credit) continue;
      ++off;
      std::string key =
          (input.empty() ? std::string("input") : input) + " record " + std::to_string(m);
      rep.Line("  movement " + key + " does not balance: debit " + FormatHundredths(s.debit) +
               ", credit " + FormatHundredths(s.credit) + ", difference " +
               FormatHundredths(s.debit - s.credit));
      rep.Csv({"unbalanced movement", file.name, key, "", FormatHundredths(s.debit),
               FormatHundredths(s.credit), FormatHundredths(s.debit - s.credit),
               std::to_string(s.lines)});
    }
    // The number in brackets tells how many were checked, so that "(0)" is not taken for a real
    // result.
    if (off == 0) {
      rep.Line("  every movement balances (" + std::to_string(figures.movements.size()) + ")");
    }
  } else {
    rep.Line("  per movement: not known, " + file.name + " has no trace columns");
  }
  // Counted apart from the movements: a document may balance as a whole while movements within it
  // do not.
  std::size_t off_docs = 0;
  for (const query::DocumentSum& d : figures.documents) {
    const Sum& s = d.sum;
    if (s.debit == s.credit) continue;
    ++off_docs;
    rep.Line("  document " + d.doc + " does not balance: debit " + FormatHundredths(s.debit) +
             ", credit " + FormatHundredths(s.credit) + ", difference " +
             FormatHundredths(s.debit - s.credit));
    rep.Csv({"unbalanced document", file.name, d.doc, FormatDate(d.date), FormatHundredths(s.debit),
             FormatHundredths(s.credit), FormatHundredths(s.debit - s.credit),
             std::to_string(s.lines)});
  }
  if (off_docs == 0) {
    rep.Line("  every document balances (" + std::to_string(figures.documents.size()) + ")");
  }
}

// Where a run that did not end normally stopped, and the way back from what it kept.
void StopReport(Report& rep, Connection& db, const RunEntry& run, bool dry_run) {
  std::vector<std::string> lines = StopLines(run);
  // A dry run keeps nothing, so there is nothing to revert and no hint is given.
  std::optional<std::string> hint = dry_run ? std::nullopt : RevertHint(run, db.path());
  // With neither lines nor a hint the CSV records below are left out as well.
  if (lines.empty() && !hint) return;
  // An error stop already has its heading from BuildReport; other ends get theirs here.
  if (run.outcome != kOutcomeError) {
    rep.Line("");
    rep.Line(run.outcome == kOutcomeKilled
                 ? "Stopped by signal " + std::to_string(run.signal)
                 : "Stopped with exit code " + std::to_string(run.exit_code));
  }
  for (const std::string& line : lines) rep.Line("  " + line);
  if (hint) rep.Line("  " + *hint);
  if (run.stop.record) {
    std::string key = "record " + std::to_string(*run.stop.record);
    if (run.stop.doklad) key += ", Doklad " + *run.stop.doklad;
    rep.Csv({"stopped at", run.input, key, run.stop.datum ? FormatDate(*run.stop.datum) : "", "",
             "", "", ""});
  }
  if (run.stop.miss) {
    rep.Csv({"last search that found nothing", run.stop.miss->file,
             "key \"" + run.stop.miss->key + "\" value " + run.stop.miss->value, "", "", "", "",
             ""});
  }
}

}  // namespace

// The order of the steps is the order of the report. `run` supplies the outcome and the ranges,
// while `db` is read for the journal figures.
std::string BuildReport(Connection& db, const std::vector<FileSchema>& schema, const RunEntry& run,
                        ReportFormat format, bool dry_run, const ReportSections& sections) {
  Report rep(format);
  std::string outcome = run.outcome;
  if (run.outcome == kOutcomeKilled) outcome += " by signal " + std::to_string(run.signal);
  rep.Line((dry_run ? "Dry run of " + run.program + " (nothing kept)"
                    : "Run " + std::to_string(run.run) + " of " + run.program) +
           ", " + query::LocalTime(run.started) + " to " + query::LocalTime(run.ended) + ": " +
           outcome + " (exit code " + std::to_string(run.exit_code) + ")" +
           (run.reverted ? "; reverted " + query::LocalTime(*run.reverted) : ""));
  if (!run.input.empty()) {
    rep.Line("Input: " + run.input + ", " + std::to_string(run.records_read) + " records read" +
             (run.new_only ? " (--new-only: the records that no standing run had posted)" : ""));
  }
  std::string appended;
  for (const RunFile& f : run.files) {
    if (f.appended == 0) continue;
    // The range includes both ends: 3 records from 101 on are shown as 101-103.
    appended += (appended.empty() ? "" : ", ") + f.file + " " + std::to_string(f.appended) +
                " (records " + std::to_string(f.first_rec) + "-" +
                std::to_string(f.first_rec + f.appended - 1) + ")";
    rep.Csv({"appended", f.file,
             std::to_string(f.first_rec) + "-" + std::to_string(f.first_rec + f.appended - 1), "",
             "", "", "", std::to_string(f.appended)});
  }
  rep.Line("Appended: " + (appended.empty() ? std::string("nothing") : appended));
  if (run.reverted) {
    rep.Line("The run has been reverted: its records are no longer in the database.");
    // The row range no longer holds the run's lines, so no figures are taken. The error, host
    // message and stop sections are left out too.
    return rep.Take();
  }

  query::Books books(db, schema);
  for (const RunFile& f : run.files) {
    // Files without new records have no row range to sum. The dereference below relies on a file
    // that IsJournal accepts being in `schema`.
    if (f.appended == 0 || !books.IsJournal(f.file)) continue;
    JournalReport(rep, books, *FindSchema(schema, f.file), f, run.input, sections);
  }

  if (sections.error && run.outcome == kOutcomeError) {
    // The last record appended to KodChyba is named as the one for this error; if the run appended
    // none, only the file's name is given.
    const RunFile* k = run.File("KodChyba");
    std::string where = k && k->appended
                            ? "KodChyba record " + std::to_string(k->first_rec + k->appended - 1)
                            : std::string("KodChyba");
    // Under --new-only Poradi counts the records the program was shown: the record's
    // number in the file goes beside it.
    std::string in_file =
        run.new_only && run.stop.record
            ? " (" + run.input + " record " + std::to_string(*run.stop.record) + ")"
            : std::string();
    rep.Line("");
    // A missing message shows as empty quotes and a missing Poradi as "-", so the line keeps its
    // shape.
    rep.Line("Error stop, " + where + ": \"" + run.message.value_or("") + "\", Poradi " +
             (run.poradi ? FormatNumber(*run.poradi) : std::string("-")) + in_file);
    rep.Csv({"error", "KodChyba",
             "Poradi " + (run.poradi ? FormatNumber(*run.poradi) : std::string("-")) + in_file +
                 ": " + run.message.value_or(""),
             "", "", "", "", ""});
  }
  // Not tied to any section flag: a host message is reported whatever the outcome.
  if (run.host_message) {
    rep.Line("");
    rep.Line("Host message before the end (exit code " + std::to_string(run.exit_code) + "): \"" +
             *run.host_message + "\"");
    rep.Csv({"host message", "", *run.host_message, "", "", "", "", ""});
  }
  if (sections.error) StopReport(rep, db, run, dry_run);
  return rep.Take();
}

}  // namespace fand::host

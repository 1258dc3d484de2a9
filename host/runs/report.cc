#include "host/runs/report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "common/real.h"
#include "host/runs/stop_context.h"
#include "host/transfer/csv.h"

namespace fand::host {

std::string FormatHundredths(long long h) {
  bool negative = h < 0;
  unsigned long long a =
      negative ? 0ULL - static_cast<unsigned long long>(h) : static_cast<unsigned long long>(h);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%llu.%02llu", negative ? "-" : "", a / 100, a % 100);
  return buf;
}

std::string FormatDate(double days) {
  if (!(days >= 1) || days > 3652059) return "";  // 3652059 is 9999-12-31
  // Days from 1970-01-01, then the civil date (proleptic Gregorian calendar).
  long long z = static_cast<long long>(days) - 719163 + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", y, m, d);
  return buf;
}

std::string FormatNumber(double value) {
  try {
    return FormatReal(Real(value));
  } catch (const RangeError&) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", value);
    return buf;
  }
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const FieldSchema* FieldNamed(const FileSchema& f, std::string_view name) {
  for (const FieldSchema& field : f.fields) {
    if (Lower(field.name) == Lower(name)) return &field;
  }
  return nullptr;
}

const FileSchema* FindSchema(const std::vector<FileSchema>& schema, const std::string& name) {
  for (const FileSchema& f : schema) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string Trimmed(Statement& st, int col) {
  if (st.ColumnType(col) == SQLITE_NULL) return "";
  std::string s(st.ColumnText(col));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

long long Hundredths(Statement& st, int col) {
  if (st.ColumnType(col) == SQLITE_NULL) return 0;
  return std::llround(st.ColumnDouble(col) * 100);
}

// Characters of a UTF-8 text: what a terminal gives it as width.
std::size_t Width(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

struct Sums {
  long long debit = 0, credit = 0;
  std::size_t lines = 0;
  double date = 0;  // of the first line with a date
  void Add(long long d, long long c) {
    debit += d;
    credit += c;
    ++lines;
  }
};

// One table of text: columns right-aligned except the first.
class Table {
 public:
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
  std::string Take() { return std::move(out_); }

 private:
  bool csv_;
  std::string out_;
};

std::set<std::string> NaturalUnitAccounts(Connection& db, const std::vector<FileSchema>& schema) {
  std::set<std::string> accounts;
  const FileSchema* rules = FindSchema(schema, "BS1202P");
  const FieldSchema* natur = rules ? FieldNamed(*rules, "SuAuNatur") : nullptr;
  if (!natur) return accounts;
  Statement st =
      db.Prepare("SELECT DISTINCT " + QuoteIdentifier(natur->name) + " FROM \"BS1202P\"");
  while (st.Step()) {
    std::string a = Trimmed(st, 0);
    if (!a.empty() && a.find_first_not_of('0') != std::string::npos) accounts.insert(a);
  }
  return accounts;
}

void JournalReport(Report& rep, Connection& db, const FileSchema& file, const RunFile& rf,
                   const std::set<std::string>& natural, const std::string& input) {
  const FieldSchema* rid = FieldNamed(file, "SuAuRid");
  const FieldSchema* svz = FieldNamed(file, "SuAuSvz");
  const FieldSchema* md = FieldNamed(file, "KcsMD");
  const FieldSchema* dal = FieldNamed(file, "KcsDal");
  const FieldSchema* doklad = FieldNamed(file, "Doklad");
  const FieldSchema* date = FieldNamed(file, "Datum");
  if (!date) date = FieldNamed(file, "DatSplat");
  auto col = [](const FieldSchema* f) {
    return f ? QuoteIdentifier(f->name) : std::string("NULL");
  };
  Statement st =
      db.Prepare("SELECT " + col(rid) + ", " + col(svz) + ", " + col(md) + ", " + col(dal) + ", " +
                 col(doklad) + ", " + col(date) + ", " +
                 (file.traced ? QuoteIdentifier(kInputRecColumn) : "NULL") + " FROM " +
                 QuoteIdentifier(file.name) + " WHERE rowid BETWEEN ? AND ? ORDER BY rowid");
  st.BindInt(1, rf.first_rowid);
  st.BindInt(2, rf.last_rowid);
  std::map<std::string, Sums> accounts, quantities, documents;
  std::map<long long, Sums> movements;
  Sums total, total_q;
  std::vector<std::string> document_order;
  while (st.Step()) {
    std::string account = Trimmed(st, 0);
    std::string counter = Trimmed(st, 1);
    long long d = Hundredths(st, 2), c = Hundredths(st, 3);
    if (natural.count(account) || natural.count(counter)) {
      quantities[account].Add(d, c);
      total_q.Add(d, c);
      continue;
    }
    accounts[account].Add(d, c);
    total.Add(d, c);
    std::string doc = Trimmed(st, 4);
    auto [it, fresh] = documents.try_emplace(doc);
    if (fresh) document_order.push_back(doc);
    it->second.Add(d, c);
    double day = st.ColumnType(5) == SQLITE_NULL ? 0 : st.ColumnDouble(5);
    if (it->second.date == 0 && day >= 1) it->second.date = day;
    if (st.ColumnType(6) != SQLITE_NULL) movements[st.ColumnInt(6)].Add(d, c);
  }

  auto sum_row = [](const std::string& key, const Sums& s) {
    return std::vector<std::string>{key, FormatHundredths(s.debit), FormatHundredths(s.credit),
                                    FormatHundredths(s.debit - s.credit), std::to_string(s.lines)};
  };
  Table balance({"Account", "Debit", "Credit", "Balance", "Lines"});
  for (const auto& [a, s] : accounts) {
    balance.Row(sum_row(a, s));
    rep.Csv({"account", file.name, a, "", FormatHundredths(s.debit), FormatHundredths(s.credit),
             FormatHundredths(s.debit - s.credit), std::to_string(s.lines)});
  }
  balance.Row(sum_row("Total", total));
  rep.Csv({"account total", file.name, "", "", FormatHundredths(total.debit),
           FormatHundredths(total.credit), FormatHundredths(total.debit - total.credit),
           std::to_string(total.lines)});
  rep.Block(file.name + ": trial balance of the lines with amounts", balance);

  Table docs({"Doklad", "Date", "Debit", "Credit", "Balance", "Lines"});
  for (const std::string& doc : document_order) {
    const Sums& s = documents[doc];
    docs.Row({doc, FormatDate(s.date), FormatHundredths(s.debit), FormatHundredths(s.credit),
              FormatHundredths(s.debit - s.credit), std::to_string(s.lines)});
    rep.Csv({"document", file.name, doc, FormatDate(s.date), FormatHundredths(s.debit),
             FormatHundredths(s.credit), FormatHundredths(s.debit - s.credit),
             std::to_string(s.lines)});
  }
  rep.Block(file.name + ": totals per document", docs);

  if (!quantities.empty()) {
    Table q({"Account", "Debit", "Credit", "Balance", "Lines"});
    for (const auto& [a, s] : quantities) {
      q.Row(sum_row(a, s));
      rep.Csv({"quantity", file.name, a, "", FormatHundredths(s.debit), FormatHundredths(s.credit),
               FormatHundredths(s.debit - s.credit), std::to_string(s.lines)});
    }
    rep.Block(file.name + ": quantities of the natural-unit lines (not money)", q);
  }

  // The check: each movement's and each document's lines with amounts balance.
  rep.Line("");
  rep.Line(file.name + ": balance check");
  std::size_t off = 0;
  if (file.traced) {
    for (const auto& [m, s] : movements) {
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
    if (off == 0) {
      rep.Line("  every movement balances (" + std::to_string(movements.size()) + ")");
    }
  } else {
    rep.Line("  per movement: not known, " + file.name + " has no trace columns");
  }
  std::size_t off_docs = 0;
  for (const std::string& doc : document_order) {
    const Sums& s = documents[doc];
    if (s.debit == s.credit) continue;
    ++off_docs;
    rep.Line("  document " + doc + " does not balance: debit " + FormatHundredths(s.debit) +
             ", credit " + FormatHundredths(s.credit) + ", difference " +
             FormatHundredths(s.debit - s.credit));
    rep.Csv({"unbalanced document", file.name, doc, FormatDate(s.date), FormatHundredths(s.debit),
             FormatHundredths(s.credit), FormatHundredths(s.debit - s.credit),
             std::to_string(s.lines)});
  }
  if (off_docs == 0) {
    rep.Line("  every document balances (" + std::to_string(document_order.size()) + ")");
  }
}

// Where a run that did not end normally stopped, and the way back from what it kept.
void StopReport(Report& rep, Connection& db, const RunEntry& run, bool dry_run) {
  std::vector<std::string> lines = StopLines(run);
  std::optional<std::string> hint = dry_run ? std::nullopt : RevertHint(run, db.path());
  if (lines.empty() && !hint) return;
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

std::string BuildReport(Connection& db, const std::vector<FileSchema>& schema, const RunEntry& run,
                        ReportFormat format, bool dry_run) {
  Report rep(format);
  std::string outcome = run.outcome;
  if (run.outcome == kOutcomeKilled) outcome += " by signal " + std::to_string(run.signal);
  rep.Line((dry_run ? "Dry run of " + run.program + " (nothing kept)"
                    : "Run " + std::to_string(run.run) + " of " + run.program) +
           ", " + run.started + " to " + run.ended + " UTC: " + outcome + " (exit code " +
           std::to_string(run.exit_code) + ")" +
           (run.reverted ? "; reverted " + *run.reverted + " UTC" : ""));
  if (!run.input.empty()) {
    rep.Line("Input: " + run.input + ", " + std::to_string(run.records_read) + " records read" +
             (run.new_only ? " (--new-only: the records that no standing run had posted)" : ""));
  }
  std::string appended;
  for (const RunFile& f : run.files) {
    if (f.appended == 0) continue;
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
    return rep.Take();
  }

  std::set<std::string> natural = NaturalUnitAccounts(db, schema);
  for (const RunFile& f : run.files) {
    if (f.appended == 0) continue;
    const FileSchema* file = FindSchema(schema, f.file);
    if (!file || !FieldNamed(*file, "SuAuRid") || !FieldNamed(*file, "KcsMD") ||
        !FieldNamed(*file, "KcsDal")) {
      continue;
    }
    JournalReport(rep, db, *file, f, natural, run.input);
  }

  if (run.outcome == kOutcomeError) {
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
    rep.Line("Error stop, " + where + ": \"" + run.message.value_or("") + "\", Poradi " +
             (run.poradi ? FormatNumber(*run.poradi) : std::string("-")) + in_file);
    rep.Csv({"error", "KodChyba",
             "Poradi " + (run.poradi ? FormatNumber(*run.poradi) : std::string("-")) + in_file +
                 ": " + run.message.value_or(""),
             "", "", "", "", ""});
  }
  if (run.host_message) {
    rep.Line("");
    rep.Line("Host message before the end (exit code " + std::to_string(run.exit_code) + "): \"" +
             *run.host_message + "\"");
    rep.Csv({"host message", "", *run.host_message, "", "", "", "", ""});
  }
  StopReport(rep, db, run, dry_run);
  return rep.Take();
}

}  // namespace fand::host

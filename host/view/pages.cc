/*
 * Turns a request (path and parameters) into a reply by way of one intermediate form. Page picks a
 * builder by path; the builder reads the parameters, queries Books and returns a Built, whose
 * Document holds the tables and whose other members hold the heading and the HTML around them. The
 * same Document then goes out as CSV, as JSON or, through TableHtml and Html, as a page. Errors
 * travel as exceptions: BadRequest for a parameter that cannot be read, QueryError from a query,
 * both caught in Page. Text stays plain until it is put into markup, where it passes through
 * Escape once.
 */
#include "host/view/pages.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "host/render/books_tables.h"
#include "host/render/table.h"
#include "host/runs/stop_context.h"

namespace fand::host::view {

// One pass over the input, so the ampersands it writes are not escaped again. Call it once per
// value: a second call would turn "&amp;" into "&amp;amp;". Both kinds of quote are replaced, so
// the result fits an attribute value as well as element text.
std::string Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

using render::Document;
using render::Table;
using render::Type;

// Both the row offset of a query (page * kPageLines) and the page count in Pager come from this;
// the two must use the same number or rows would be skipped or shown twice.
constexpr std::size_t kPageLines = 100;

// A page parameter that cannot be read.
struct BadRequest {
  // Plain text, not HTML: ErrorPage escapes it.
  std::string message;
};

// Works byte by byte, so a UTF-8 letter of two bytes becomes two escapes: C4 8D gives "%C4%8D".
std::string UrlEncode(const std::string& s) {
  std::string out;
  // Unsigned, for a byte from 0x80 on would be negative as a signed char, and %02X would print it
  // with leading FFs, which buf has no room for.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for "%", two hex digits and the closing NUL.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// A path with its parameters, those with empty values left out.
std::string Link(const std::string& path, const Params& params) {
  // The result is an address, not HTML: it may hold a bare "&", so it needs Escape before it goes
  // into an href. The path is taken as it is, only names and values are encoded. For example
  // "/line" with j=A and rec=7 gives "/line?j=A&rec=7".
  std::string out = path;
  char sep = '?';
  for (const auto& [k, v] : params) {
    if (v.empty()) continue;
    out += sep + UrlEncode(k) + "=" + UrlEncode(v);
    sep = '&';
  }
  return out;
}

// A missing parameter and an empty one read the same, so a form field left blank counts as not
// given.
std::string Get(const Params& p, const std::string& key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

// Gives nullopt for a missing or empty value and throws BadRequest for anything but decimal
// digits, so callers need to tell only "given" from "not given".
std::optional<long long> Number(const Params& p, const std::string& key) {
  std::string v = Get(p, key);
  if (v.empty()) return std::nullopt;
  long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character it cannot use, hence the test that it reached the end:
  // "12a" is refused. At most 18 digits are taken, which leaves room below the largest long long
  // (19 digits) for the arithmetic done later.
  if (ec != std::errc() || end != v.data() + v.size() || v.size() > 18 || v[0] == '-' ||
      v[0] == '+') {
    throw BadRequest{key + ": \"" + v + "\" is no number (decimal digits)"};
  }
  return n;
}

// Reads the filter that the journal, balance and register pages share. An unreadable date or run
// number throws BadRequest before the page's own query is made.
query::Filter FilterOf(query::Books& books, const Params& p) {
  query::Filter f;
  // The keys are compared as std::string further down; comparing the bare pointers would not
  // compare the text.
  for (const char* key : {"from", "to"}) {
    std::string v = Get(p, key);
    if (v.empty()) continue;
    std::optional<long long> day = query::ParseDay(v);
    if (!day) {
      throw BadRequest{std::string(key) + ": \"" + v +
                       "\" is no date (d.m.yyyy, dd.mm.yyyy, yyyy-mm-dd or a day count)"};
    }
    (std::string(key) == "from" ? f.from : f.to) = day;
  }
  f.account = Get(p, "account");
  f.doc = Get(p, "doc");
  f.run = Number(p, "run");
  // The entry returned is not used; the call matters for the QueryError it may throw, which Page
  // answers with 404.
  if (f.run) books.Run(*f.run);
  return f;
}

// The parameters of the filter, to carry into links.
Params FilterParams(const Params& p) {
  // Copies these names only, so page, format and token do not travel along: a link or form built
  // from the result starts at the first page. Names not given come out as empty values, which Link
  // leaves out.
  Params out;
  for (const char* key : {"j", "from", "to", "account", "doc", "run"}) out[key] = Get(p, key);
  return out;
}

// Links of a table's cells by column: `make(value)` for the column `column`.
void LinkColumn(Table& t, const std::string& column,
                const std::function<std::string(const std::string&)>& make) {
  // The number of columns stands for "not found"; when two columns have the same name, the last
  // one gets the links.
  std::size_t col = t.columns.size();
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    if (t.columns[i].name == column) col = i;
  }
  // A table without the column stays as it is, so callers may name columns that only some tables
  // have.
  if (col == t.columns.size()) return;
  // Resizing keeps what is there, so calls for several columns of one table add up. Empty cells,
  // and cells a short row does not have, get no link.
  t.links.resize(t.rows.size());
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    t.links[r].resize(t.columns.size());
    if (col < t.rows[r].size() && !t.rows[r][col].empty()) t.links[r][col] = make(t.rows[r][col]);
  }
}

// Decides the right alignment of heading and cells alike, so that both agree.
bool Numeric(Type t) { return t == Type::kAmount || t == Type::kCount || t == Type::kNumber; }

// Draws the columns not marked as detail. Cells are formatted by TextCell only here; the links
// were made earlier, from the raw values.
std::string TableHtml(const Table& t) {
  std::string out;
  if (!t.title.empty()) out += "<h2>" + Escape(t.title) + "</h2>\n";
  out += "<div class=\"wide\"><table data-name=\"" + Escape(t.name) + "\">\n<thead><tr>";
  for (const render::Column& c : t.columns) {
    if (c.detail) continue;
    out += std::string("<th") + (Numeric(c.type) ? " class=\"num\"" : "") + ">" + Escape(c.name) +
           "</th>";
  }
  out += "</tr></thead>\n<tbody>\n";
  auto row = [&](const std::vector<std::string>& cells, const std::vector<std::string>* links,
                 bool total) {
    out += total ? "<tr class=\"total\">" : "<tr>";
    // The index runs over all columns, detail ones included, because cells and links are stored by
    // that index; a hidden column is skipped but still counted. A row with fewer cells than
    // columns is filled up with empty ones.
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
      const render::Column& c = t.columns[i];
      if (c.detail) continue;
      std::string value = render::TextCell(i < cells.size() ? cells[i] : "", c.type);
      std::string cls = Numeric(c.type) ? "num" : "";
      // Judged by the formatted text: an amount that TextCell begins with "-" gets the class "num
      // neg".
      if (c.type == Type::kAmount && !value.empty() && value[0] == '-') cls += " neg";
      out += "<td data-col=\"" + Escape(c.name) + "\"" +
             (cls.empty() ? "" : " class=\"" + cls + "\"") + ">";
      std::string link = links && i < links->size() ? (*links)[i] : "";
      if (!link.empty()) {
        out += "<a href=\"" + Escape(link) + "\">" + Escape(value) + "</a>";
      } else {
        out += Escape(value);
      }
      out += "</td>";
    }
    out += "</tr>\n";
  };
  // links has fewer entries than rows, or none, when LinkColumn has not filled it; such rows are
  // drawn without links.
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    row(t.rows[r], r < t.links.size() ? &t.links[r] : nullptr, false);
  }
  if (!t.total.empty()) row(t.total, nullptr, true);
  if (t.rows.empty()) {
    out += "<tr><td class=\"none\" colspan=\"" + std::to_string(t.columns.size()) +
           "\">none</td></tr>\n";
  }
  return out + "</tbody></table></div>\n";
}

// The class names here must match those written by the functions below and by TableHtml (num, neg,
// total, none, facts, error, wide, formats); a name changed on one side only loses its style.
constexpr const char* kStyle =
    "body{font-family:sans-serif;margin:1em 2em;color:#222}"
    "nav a{margin-right:1.2em}nav{padding-bottom:.5em;border-bottom:1px solid #ccc}"
    "table{border-collapse:collapse;margin:.5em 0 1.5em}"
    "th,td{padding:2px 10px;border-bottom:1px solid #e4e4e4;text-align:left}"
    "th{background:#f2f2f2}td.num,th.num{text-align:right;font-variant-numeric:tabular-nums;"
    "white-space:nowrap}td.neg{color:#a00}tr.total td{font-weight:bold;border-top:2px solid #888}"
    "td.none{color:#888}.formats{font-size:90%}.facts{color:#444}form{margin:.5em 0}"
    "form input{width:8em;margin-right:.8em}h1{font-size:140%}h2{font-size:115%}"
    ".error{color:#a00;font-weight:bold}div.wide{overflow-x:auto}";

// The whole page: navigation, heading, the body, and the links to the same tables as
// CSV and JSON.
std::string Html(const std::string& title, const std::string& body, const std::string& path,
                 const Params& params) {
  // The title is plain text and is escaped below, while the body must be finished HTML and goes in
  // unchanged. The copies keep the filter and the page number, so on a paged page the CSV and JSON
  // links give the rows of that page, not all rows.
  Params csv = params, json = params;
  csv["format"] = "csv";
  json["format"] = "json";
  return "<!DOCTYPE html>\n<html lang=\"cs\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width\">"
         "<title>" +
         Escape(title) + " · fandhost</title><style>" + kStyle +
         "</style></head>\n<body>\n<nav><a href=\"/\">Runs</a><a href=\"/balance\">Balance</a>"
         "<a href=\"/journal\">Journal</a><a href=\"/files\">Files and code lists</a></nav>\n"
         "<h1>" +
         Escape(title) + "</h1>\n" + body +
         "<p class=\"formats\">This page's tables as <a href=\"" + Escape(Link(path, csv)) +
         "\">CSV</a> or <a href=\"" + Escape(Link(path, json)) +
         "\">JSON</a>.</p>\n</body></html>\n";
}

// TableHtml draws tables only, so the lines of a document show in the HTML only where a builder
// puts this result into its markup, after the lines have been filled in.
std::string Facts(const Document& doc) {
  std::string out;
  for (const std::string& l : doc.lines) out += "<p class=\"facts\">" + Escape(l) + "</p>\n";
  return out;
}

// A GET form whose field names are those that FilterOf reads. It has no page field, so a new
// filter starts at the first page. The caller puts the resolved journal into "j"; with an empty
// one, no option would be marked as selected.
std::string FilterForm(const std::string& action, const Params& p, bool account,
                       const std::vector<std::string>& journals) {
  std::string out = "<form method=\"get\" action=\"" + Escape(action) + "\">";
  out += "<label>journal <select name=\"j\">";
  std::string j = Get(p, "j");
  for (const std::string& name : journals) {
    out += "<option" + std::string(name == j ? " selected" : "") + ">" + Escape(name) + "</option>";
  }
  out += "</select></label> ";
  auto input = [&](const std::string& key, const std::string& label) {
    out += "<label>" + Escape(label) + " <input name=\"" + Escape(key) + "\" value=\"" +
           Escape(Get(p, key)) + "\"></label>";
  };
  input("from", "from");
  input("to", "to");
  if (account) input("account", "account");
  input("doc", "document");
  input("run", "run");
  return out + "<button type=\"submit\">Show</button></form>\n";
}

// A bar per account: its balance, debit to the right of the axis and credit to the
// left, drawn as SVG in the page itself.
std::string Chart(const query::TrialBalance& b) {
  if (b.accounts.empty()) return "";
  // Starts at 1 rather than 0, so that the division below also works when every balance is zero.
  long long most = 1;
  for (const query::AccountSum& a : b.accounts) most = std::max(most, std::llabs(a.sum.balance()));
  // Pixels: 70 for the account, 260 on each side of the axis, 100 for the amount, 690 in all, with
  // the axis at 330. Each account takes 20, and the extra 10 of the height is a margin of 5 above
  // and below.
  const int label = 70, half = 260, row = 20, amount_w = 100;
  int width = label + 2 * half + amount_w, height = row * static_cast<int>(b.accounts.size()) + 10;
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" width=\"" +
                    std::to_string(width) + "\" height=\"" + std::to_string(height) +
                    "\" aria-label=\"balance per account\" font-size=\"12\" "
                    "font-family=\"sans-serif\">\n";
  int axis = label + half;
  out += "<line x1=\"" + std::to_string(axis) + "\" y1=\"0\" x2=\"" + std::to_string(axis) +
         "\" y2=\"" + std::to_string(height) + "\" stroke=\"#888\"/>\n";
  int y = 5;
  for (const query::AccountSum& a : b.accounts) {
    long long v = a.sum.balance();
    // The largest balance gets 256 pixels and the others their share: with a largest of 200000, a
    // balance of 50000 gets 0.25 * 256 = 64. Whole-number division would give 0 for every balance
    // below the largest.
    int len = static_cast<int>(static_cast<double>(std::llabs(v)) / static_cast<double>(most) *
                               (half - 4));
    // A balance below 1/256 of the largest would be cut to nothing; one pixel tells it from a zero
    // balance.
    if (v != 0 && len < 1) len = 1;
    // An SVG rectangle grows to the right only, so a credit bar starts its length to the left of
    // the axis: 64 pixels long, it starts at 330 - 64 = 266.
    int x = v >= 0 ? axis : axis - len;
    out += "<g data-account=\"" + Escape(a.account) + "\"><text x=\"0\" y=\"" +
           std::to_string(y + 13) + "\">" + Escape(a.account) + "</text><rect x=\"" +
           std::to_string(x) + "\" y=\"" + std::to_string(y + 2) + "\" width=\"" +
           std::to_string(len) + "\" height=\"" + std::to_string(row - 6) + "\" fill=\"" +
           (v >= 0 ? "#4a7ab5" : "#c0504d") + "\"/><text x=\"" + std::to_string(width - 4) +
           "\" y=\"" + std::to_string(y + 13) + "\" text-anchor=\"end\">" +
           Escape(FormatHundredths(v)) + "</text></g>\n";
    y += row;
  }
  return out + "</svg>\n";
}

// The journal that the address names, or the default one. Links and forms carry this resolved name
// instead of the possibly empty parameter.
std::string Journal(const Params& p) {
  std::string j = Get(p, "j");
  if (j.empty()) return query::kDefaultJournal;
  return j;
}

// `page` counts from 0 here, as PageOf gives it, while the text and the links count from 1. With
// page = 1 of 3 it says "page 2 of 3", and the links carry 1 and 3.
std::string Pager(const std::string& path, const Params& p, std::size_t page, std::size_t total,
                  std::size_t per_page) {
  // Rounds up: 250 rows at 100 a page give (250 + 99) / 100 = 3. No rows still make one page.
  std::size_t pages = std::max<std::size_t>(1, (total + per_page - 1) / per_page);
  std::string out = "<p class=\"pages\">page " + std::to_string(page + 1) + " of " +
                    std::to_string(pages) + " (" + std::to_string(total) + ")";
  Params q = p;
  if (page > 0) {
    q["page"] = std::to_string(page);  // pages count from 1 in the address
    out += " <a href=\"" + Escape(Link(path, q)) + "\">previous</a>";
  }
  if (page + 1 < pages) {
    // One step to the next page and one from counting from 0 to counting from 1.
    q["page"] = std::to_string(page + 2);
    out += " <a href=\"" + Escape(Link(path, q)) + "\">next</a>";
  }
  return out + "</p>\n";
}

// Turns the page number of the address into one counted from 0: "3" gives 2, and so rows from
// offset 200. A missing number and 0 both mean the first page.
std::size_t PageOf(const Params& p) {
  std::optional<long long> n = Number(p, "page");
  return n && *n > 0 ? static_cast<std::size_t>(*n - 1) : 0;
}

// The links carry the journal but not the rest of the filter, so following one shows, say, the
// whole register of an account.
void LinkLines(Table& t, const std::string& j) {
  LinkColumn(t, "rec", [&](const std::string& v) { return Link("/line", {{"j", j}, {"rec", v}}); });
  LinkColumn(t, "doc", [&](const std::string& v) {
    return Link("/journal", {{"j", j}, {"doc", v}});
  });
  LinkColumn(t, "account", [&](const std::string& v) {
    return Link("/register", {{"j", j}, {"account", v}});
  });
  LinkColumn(t, "run", [&](const std::string& v) { return Link("/run", {{"n", v}}); });
}

// One page as a document (its tables), and its HTML around them.
struct Built {
  // Plain text; Html escapes it for the title and the heading.
  std::string title;
  Document doc;
  // Page inserts these unescaped, so a builder must escape each value it puts in. CSV and JSON
  // replies leave them out.
  std::string before, after;  // HTML before and after the tables
};

Built Runs(query::Books& books) {
  Built b;
  b.title = "Runs";
  b.doc.tables.push_back(render::RunsTable(books.Runs()));
  // The cell's raw text becomes the parameter n, which Run reads back with Number, so the column
  // must hold bare digits.
  LinkColumn(b.doc.tables[0], "run", [](const std::string& v) { return Link("/run", {{"n", v}}); });
  return b;
}

// Without n it shows the last entry of Runs(); a list with no entries is then an error, since
// there is nothing to fall back on.
Built Run(query::Books& books, const Params& p) {
  std::optional<long long> n = Number(p, "n");
  std::vector<RunEntry> runs = books.Runs();
  if (!n && runs.empty()) throw query::QueryError("the database has no runs");
  RunEntry run = n ? books.Run(*n) : runs.back();
  Built b;
  b.title = "Run " + std::to_string(run.run) + " of " + run.program;
  b.doc = render::ReportDocument(books, run);
  for (Table& t : b.doc.tables) {
    // The part of the table's name before its first dot is taken as the journal: "A.b" gives "A".
    // Without a dot, find gives npos and substr the whole name. Tables whose name gives no journal
    // get no links.
    std::string j = t.name.substr(0, t.name.find('.'));
    if (books.IsJournal(j)) {
      LinkColumn(t, "account", [&](const std::string& v) {
        // With the run in the link, the register is filtered to this run.
        return Link("/register", {{"j", j}, {"account", v}, {"run", std::to_string(run.run)}});
      });
      LinkColumn(t, "doc", [&](const std::string& v) {
        return Link("/journal", {{"j", j}, {"doc", v}, {"run", std::to_string(run.run)}});
      });
    }
  }
  std::string& h = b.before;
  h += "<p class=\"facts\">" + Escape(render::TextCell(run.started, Type::kTime)) + " to " +
       Escape(render::TextCell(run.ended, Type::kTime)) + ": " + Escape(run.outcome) +
       " (exit code " + std::to_string(run.exit_code) + ")</p>\n";
  if (!run.input.empty()) {
    h += "<p class=\"facts\">Input: " + Escape(run.input) + ", " +
         std::to_string(run.records_read) + " records read</p>\n";
  }
  h += "<p class=\"facts\">Appended: " + Escape(render::AppendedText(run)) + "</p>\n";
  if (run.reverted) {
    h += "<p class=\"error\">Reverted " + Escape(render::TextCell(*run.reverted, Type::kTime)) +
         ": its records are no longer in the database.</p>\n";
  }
  if (Stopped(run)) {
    for (const std::string& line : StopLines(run)) {
      h += "<p class=\"facts\">" + Escape(line) + "</p>\n";
    }
  }
  if (std::optional<query::ErrorStop> e = books.ErrorStopOf(run)) {
    h += "<p class=\"error\" id=\"error-stop\">Error stop" +
         (e->kodchyba_rec ? ", KodChyba record " + std::to_string(*e->kodchyba_rec) : "") +
         ": &quot;" + Escape(e->message) + "&quot;, Poradi " +
         Escape(e->poradi ? FormatNumber(*e->poradi) : "-") + "</p>\n";
    // The error stop may come without an input record; then there is none to point to.
    if (e->input_rec) {
      h += "<p class=\"facts\">It stopped at record " + std::to_string(*e->input_rec) + " of " +
           Escape(run.input) + ":</p>\n";
    }
  }
  return b;
}

Built JournalPage(query::Books& books, const Params& p) {
  std::string j = Journal(p);
  query::Filter f = FilterOf(books, p);
  std::size_t page = PageOf(p);
  // The query returns one page of lines along with the total of all that match, which Pager needs
  // below.
  query::LinePage lines = books.Lines(j, f, page * kPageLines, kPageLines);
  Built b;
  b.title = "Journal " + j;
  render::DescribeFilter(b.doc, j, f);
  b.doc.tables.push_back(render::LinesTable("lines", lines.lines, false));
  LinkLines(b.doc.tables[0], j);
  Params fp = FilterParams(p);
  // FilterParams copies the parameter as given, which is empty when the address names no journal;
  // the form and the page links need the resolved name.
  fp["j"] = j;
  b.before = FilterForm("/journal", fp, true, books.Journals()) + Facts(b.doc);
  b.after = Pager("/journal", fp, page, lines.total, kPageLines);
  return b;
}

Built LinePage(query::Books& books, const Params& p) {
  std::string j = Journal(p);
  std::optional<long long> rec = Number(p, "rec");
  // There is no default line to show, unlike the journal, which has one.
  if (!rec) throw BadRequest{"rec: which line (its record number)"};
  query::Movement m = books.MovementOf(j, *rec);
  Built b;
  b.title = j + " record " + std::to_string(*rec);
  if (m.run) {
    b.before += "<p class=\"facts\">Appended by <a href=\"" +
                Escape(Link("/run", {{"n", std::to_string(m.run->run)}})) + "\">run " +
                std::to_string(m.run->run) + " of " + Escape(m.run->program) + "</a>" +
                (m.input_rec ? " from record " + std::to_string(*m.input_rec) + " of " +
                                   Escape(m.run->input)
                             : std::string()) +
                ".</p>\n";
  } else {
    b.before += "<p class=\"facts\">The line has no trace of the run that appended it.</p>\n";
  }
  // The title below takes input_rec without testing it: input_rec is expected to be set whenever
  // input is.
  if (m.input) {
    Table t = render::RecordsTable("movement", *m.input);
    t.title = "The movement: " + m.input->file + " record " + std::to_string(*m.input_rec);
    b.doc.tables.push_back(std::move(t));
  }
  for (const query::Records& r : m.appended) {
    Table t = render::RecordsTable(r.file, r);
    t.title = r.file + ": what the run appended from it";
    if (books.IsJournal(r.file)) {
      // Links to the journal these records lie in, r.file, which need not be the journal of the
      // line being shown.
      LinkColumn(t, "rec", [&](const std::string& v) {
        return Link("/line", {{"j", r.file}, {"rec", v}});
      });
    }
    b.doc.tables.push_back(std::move(t));
  }
  return b;
}

Built BalancePage(query::Books& books, const Params& p) {
  std::string j = Journal(p);
  query::Filter f = FilterOf(books, p);
  query::TrialBalance balance = books.Balance(j, f);
  Built b;
  b.title = "Balance of " + j;
  render::DescribeFilter(b.doc, j, f);
  render::AddBalance(b.doc, j, balance);
  for (Table& t : b.doc.tables) {
    LinkColumn(t, "account", [&](const std::string& v) {
      // Keeps the dates, document and run of the balance, but replaces the account filter with the
      // account of the row: from a balance filtered by "3", a click on 311 opens the register of
      // 311 for the same period.
      Params q = FilterParams(p);
      q["j"] = j;
      q["account"] = v;
      return Link("/register", q);
    });
  }
  // A fresh copy, for the form must show the account filter as it was typed, not the account of a
  // row.
  Params fp = FilterParams(p);
  fp["j"] = j;
  b.before = FilterForm("/balance", fp, true, books.Journals()) + Facts(b.doc) + "<figure>" +
             Chart(balance) +
             "<figcaption>Balance per account (debit right, credit left)</figcaption></figure>\n";
  return b;
}

Built RegisterPage(query::Books& books, const Params& p) {
  std::string j = Journal(p);
  query::Filter f = FilterOf(books, p);
  // Checked before the title and the query, both of which use the account. The register is shown
  // whole, without pages.
  if (f.account.empty()) throw BadRequest{"account: which account (or its beginning)"};
  Built b;
  b.title = "Register of " + f.account + " in " + j;
  render::DescribeFilter(b.doc, j, f);
  b.doc.tables.push_back(render::LinesTable("lines", books.Register(j, f), true));
  LinkLines(b.doc.tables[0], j);
  Params fp = FilterParams(p);
  fp["j"] = j;
  b.before = FilterForm("/register", fp, true, books.Journals()) + Facts(b.doc);
  return b;
}

Built FilesPage(query::Books& books) {
  Built b;
  b.title = "Files and code lists";
  b.doc.tables.push_back(render::FilesTable(books.Files()));
  LinkColumn(b.doc.tables[0], "file", [](const std::string& v) {
    return Link("/records", {{"f", v}});
  });
  return b;
}

Built RecordsPage(query::Books& books, const Params& p) {
  std::string file = Get(p, "f");
  if (file.empty()) throw BadRequest{"f: which file"};
  std::string q = Get(p, "q");
  std::size_t page = PageOf(p);
  query::Records records = books.FileRecords(file, q, page * kPageLines, kPageLines);
  Built b;
  b.title = file;
  b.doc.tables.push_back(render::RecordsTable("records", records));
  // The page's heading is already the file's name.
  b.doc.tables[0].title.clear();
  // Only the records of a journal have a page of their own under /line.
  if (books.IsJournal(file)) {
    LinkColumn(b.doc.tables[0], "rec", [&](const std::string& v) {
      return Link("/line", {{"j", file}, {"rec", v}});
    });
  }
  // The file goes along as a hidden field, because a browser sending a GET form replaces the
  // parameters of the action's address with the form's fields; without it, a search would fail for
  // want of f.
  b.before = "<form method=\"get\" action=\"/records\"><input type=\"hidden\" name=\"f\" value=\"" +
             Escape(file) + "\"><label>search <input name=\"q\" value=\"" + Escape(q) +
             "\"></label><button type=\"submit\">Search</button></form>\n";
  // The search text stays in the page links, so paging moves within the matches; an empty one is
  // left out by Link.
  b.after = Pager("/records", {{"f", file}, {"q", q}}, page, records.total, kPageLines);
  return b;
}

// Always HTML, even when CSV or JSON was asked for. Like the HTML reply of Page, it keeps the
// content type that Reply starts with.
Reply ErrorPage(int status, const std::string& message) {
  Reply r;
  r.status = status;
  r.body =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>fandhost</title></head>"
      "<body><nav><a href=\"/\">Runs</a></nav><p class=\"error\">" +
      Escape(message) + "</p></body></html>\n";
  return r;
}

}  // namespace

// The format is checked before any query runs. Exceptions other than BadRequest and QueryError are
// not caught here and reach the caller.
Reply Page(query::Books& books, const std::string& path, const Params& params) {
  std::string format = Get(params, "format");
  if (!format.empty() && format != "csv" && format != "json" && format != "html") {
    return ErrorPage(400, "format: csv, json or html");
  }
  Built b;
  try {
    if (path == "/") {
      b = Runs(books);
    } else if (path == "/run") {
      b = Run(books, params);
    } else if (path == "/journal") {
      b = JournalPage(books, params);
    } else if (path == "/line") {
      b = LinePage(books, params);
    } else if (path == "/balance") {
      b = BalancePage(books, params);
    } else if (path == "/register") {
      b = RegisterPage(books, params);
    } else if (path == "/files") {
      b = FilesPage(books);
    } else if (path == "/records") {
      b = RecordsPage(books, params);
    } else {
      return ErrorPage(404, "There is no page " + path + ".");
    }
  } catch (const BadRequest& e) {
    return ErrorPage(400, e.message);
  } catch (const query::QueryError& e) {
    return ErrorPage(404, e.what());
  }
  Reply r;
  // The data formats need only the document; the forms, facts and page links around the tables
  // belong to the HTML alone.
  if (format == "csv") {
    r.content_type = "text/csv; charset=utf-8";
    r.body = render::Csv(b.doc);
    return r;
  }
  if (format == "json") {
    r.content_type = "application/json";
    r.body = render::Json(b.doc);
    return r;
  }
  std::string body = b.before;
  for (const Table& t : b.doc.tables) body += TableHtml(t);
  body += b.after;
  Params own = params;
  // Html puts the parameters it gets into the page's CSV and JSON links; taken out here, the token
  // does not appear in them.
  own.erase("token");
  r.body = Html(b.title, body, path, own);
  return r;
}

}  // namespace fand::host::view

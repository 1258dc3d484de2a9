#include "host/runs/stop_context.h"

#include <set>

#include "common/kamenicky.h"
#include "host/engine/session.h"
#include "host/runs/report.h"
#include "host/runs/run_log.h"
#include "host/storage/records.h"
#include "host/storage/sql.h"
#include "host/transfer/csv.h"

namespace fand::host {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const FieldSchema* FieldNamed(const FileSchema& file, std::string_view name, Kind kind) {
  for (const FieldSchema& f : file.fields) {
    if (f.kind == kind && SameName(f.name, name)) return &f;
  }
  return nullptr;
}

std::string WithoutTrailingBlanks(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The parts of a search value as built (each at its field's length), in UTF-8.
std::string PartsWords(const FileSchema& file, const KeySchema& key, const Session::Miss& miss) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < miss.parts && i < key.parts.size(); ++i) {
    auto length = static_cast<std::size_t>(file.fields[key.parts[i]].length);
    std::string_view kam = std::string_view(miss.value).substr(std::min(at, miss.value.size()));
    kam = kam.substr(0, length);
    at += length;
    out += (i ? ", \"" : "\"") + ForMessage(WithoutTrailingBlanks(KamenickyToUtf8(kam))) + "\"";
  }
  return out.empty() ? "(no parts)" : out;
}

}  // namespace

StopContext StopContextOf(Session& session, int input, std::size_t reads_before) {
  StopContext c;
  const std::vector<FileSchema>& schema = session.schema();
  std::vector<FileActivity> activity = session.Activity();
  bool read = input >= 0 && activity[input].reads > reads_before;
  if (read) {
    const FileActivity& a = activity[input];
    c.record = a.current;
    std::optional<std::string> image;
    try {
      image = session.StoredRecord(input, a.current);
    } catch (const StorageError&) {
      throw;  // the run's end: nothing of it can be kept
    } catch (const DatabaseError&) {
      // A record that cannot be read again leaves its document and date unsaid; the
      // run is kept all the same.
    }
    if (image) {
      const FileSchema& file = schema[input];
      if (const FieldSchema* f = FieldNamed(file, "Doklad", Kind::kText)) {
        c.doklad = WithoutTrailingBlanks(KamenickyToUtf8(ImageText(*f, image->data())));
      }
      if (const FieldSchema* f = FieldNamed(file, "DatumIII", Kind::kReal)) {
        c.datum = ImageReal(*f, image->data()).value();
      }
    }
  }
  // The miss belongs to the record when it came after the record's reading; before the
  // first record of a run, every search so far belongs to the stop.
  const Session::Miss& m = session.LastMiss();
  if (m.key >= 0 && (read ? m.reads >= activity[input].last_read : reads_before == 0)) {
    const FileSchema& file = schema[m.file];
    const KeySchema& key = file.keys[m.key];
    c.miss = SearchMiss{file.name, key.name, PartsWords(file, key, m)};
  }
  return c;
}

std::string RecordWords(const std::string& input, const StopContext& c) {
  if (!c.record)
    return input.empty() ? "before any input record" : "before the first record of " + input;
  std::string out = input + " record " + std::to_string(*c.record);
  std::string about;
  if (c.doklad) about = "Doklad " + ForMessage(*c.doklad);
  if (c.datum) {
    std::string date = FormatDate(*c.datum);
    about += (about.empty() ? "" : ", ") + std::string("DatumIII ") +
             (date.empty() ? FormatNumber(*c.datum) : date);
  }
  return about.empty() ? out : out + " (" + about + ")";
}

std::string MissWords(const SearchMiss& miss) {
  return miss.file + " key \"" + miss.key + "\" value " + miss.value;
}

bool Stopped(const RunEntry& run) {
  return run.outcome != kOutcomeNormal && run.outcome != kOutcomeRefused;
}

std::vector<std::string> StopLines(const RunEntry& run) {
  std::vector<std::string> lines;
  if (!Stopped(run)) return lines;
  if (run.stop.record) lines.push_back("stopped at: " + RecordWords(run.input, run.stop));
  if (run.stop.miss)
    lines.push_back("last search that found nothing: " + MissWords(*run.stop.miss));
  return lines;
}

namespace {

// A path as a shell takes it back: quoted unless it is of plain characters only.
std::string ShellWord(const std::string& s) {
  bool plain = !s.empty();
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '/' || c == '-' || c == '+' || c == ',' || c == ':';
    plain = plain && ok;
  }
  if (plain && s[0] != '-') return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::optional<std::string> RevertHint(const RunEntry& run, const std::string& db_path) {
  if (!Stopped(run) || run.reverted) return std::nullopt;
  bool kept = false;
  for (const RunFile& f : run.files) kept = kept || (f.appended > 0 && f.file != "KodChyba");
  if (!kept) return std::nullopt;
  return "what the run appended stays until it is taken back: fandhost revert " +
         ShellWord(db_path) + " --run " + std::to_string(run.run);
}

// --- The run log ---

namespace {

constexpr const char* kColumns[][2] = {
    {"stop_rec", "INTEGER"}, {"stop_doklad", "TEXT"}, {"stop_datum", "REAL"},
    {"miss_file", "TEXT"},   {"miss_key", "TEXT"},    {"miss_value", "TEXT"},
};

std::set<std::string> RunColumns(Connection& db) {
  std::set<std::string> names;
  Statement st = db.Prepare("SELECT name FROM pragma_table_info('_runs')");
  while (st.Step()) names.insert(std::string(st.ColumnText(0)));
  return names;
}

}  // namespace

void AddStopColumns(Connection& db) {
  std::set<std::string> have = RunColumns(db);
  for (const auto& [name, type] : kColumns) {
    if (!have.count(name)) {
      db.Exec(std::string("ALTER TABLE \"_runs\" ADD COLUMN ") + name + " " + type);
    }
  }
}

void WriteStopContext(Connection& db, long long run, const StopContext& c) {
  if (c.empty()) return;
  Statement st = db.Prepare(
      "UPDATE \"_runs\" SET stop_rec = ?, stop_doklad = ?, stop_datum = ?, miss_file = ?, "
      "miss_key = ?, miss_value = ? WHERE run = ?");
  if (c.record) st.BindInt(1, static_cast<long long>(*c.record));
  if (c.doklad) st.BindText(2, *c.doklad);
  if (c.datum) st.BindDouble(3, *c.datum);
  if (c.miss) {
    st.BindText(4, c.miss->file);
    st.BindText(5, c.miss->key);
    st.BindText(6, c.miss->value);
  }
  st.BindInt(7, run);
  st.Step();
}

std::map<long long, StopContext> ReadStopContexts(Connection& db, std::optional<long long> only) {
  std::map<long long, StopContext> out;
  std::set<std::string> have = RunColumns(db);
  for (const auto& column : kColumns) {
    if (!have.count(column[0])) return out;
  }
  Statement st = db.Prepare(
      "SELECT run, stop_rec, stop_doklad, stop_datum, miss_file, miss_key, miss_value FROM "
      "\"_runs\" WHERE (stop_rec IS NOT NULL OR miss_file IS NOT NULL)" +
      std::string(only ? " AND run = ?" : ""));
  if (only) st.BindInt(1, *only);
  while (st.Step()) {
    StopContext& c = out[st.ColumnInt(0)];
    if (st.ColumnType(1) != SQLITE_NULL) c.record = static_cast<std::size_t>(st.ColumnInt(1));
    if (st.ColumnType(2) != SQLITE_NULL) c.doklad = std::string(st.ColumnText(2));
    if (st.ColumnType(3) != SQLITE_NULL) c.datum = st.ColumnDouble(3);
    if (st.ColumnType(4) != SQLITE_NULL) {
      c.miss = SearchMiss{std::string(st.ColumnText(4)), std::string(st.ColumnText(5)),
                          std::string(st.ColumnText(6))};
    }
  }
  return out;
}

}  // namespace fand::host

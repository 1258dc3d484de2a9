/*
 * Finds out where a run stopped and puts it into words. StopContextOf asks the session for the
 * input's current record and the last fruitless search, and returns what it could learn, each part
 * optional. For a logged run, StopLines passes the parts of its stop context to RecordWords and
 * MissWords, and RevertHint adds the command that takes the run back. Both give nothing for a run
 * that Stopped turns down.
 */
#include "host/runs/stop_context.h"

#include "common/kamenicky.h"
#include "host/engine/session.h"
#include "host/runs/report.h"
#include "host/storage/records.h"
#include "host/storage/run_log_store.h"
#include "host/transfer/csv.h"

namespace fand::host {
namespace {

// Folds A to Z alone; other bytes, such as those of accented letters, must be equal.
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
    // The min keeps substr from throwing when the value is shorter than its parts; those beyond
    // its end come out as "". With lengths 3 and 6, the value 501000203 gives "501", "000203".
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
  // A negative input must be caught before it is used as an index. Reads up to reads_before belong
  // to an earlier start and do not count.
  bool read = input >= 0 && activity[input].reads > reads_before;
  if (read) {
    const FileActivity& a = activity[input];
    // Set before the record is read again, so that the number is told even when its fields cannot
    // be.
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
  // With a record read, a miss stamped below its last_read is older and is dropped: last_read 7
  // keeps a miss at 7 but not one at 6. With none read and reads_before above 0, the miss may stem
  // from the earlier start, so it is left out too.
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
    // Where FormatDate gives no text, the plain number is shown in its place.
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
  // An empty string starts as not plain and so comes out as '', without which the word would
  // vanish from the command.
  bool plain = !s.empty();
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '/' || c == '-' || c == '+' || c == ',' || c == ':';
    plain = plain && ok;
  }
  if (plain && s[0] != '-') return s;
  std::string out = "'";
  // A single quote cannot stand inside single quotes, so each one closes them, adds an escaped
  // quote and opens them again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::optional<std::string> RevertHint(const RunEntry& run, const std::string& db_path) {
  if (!Stopped(run) || run.reverted) return std::nullopt;
  bool kept = false;
  // Records in KodChyba do not count: a run that appended to no other file gets no hint.
  for (const RunFile& f : run.files) kept = kept || (f.appended > 0 && f.file != "KodChyba");
  if (!kept) return std::nullopt;
  return "what the run appended stays until it is taken back: " + RevertCommand(db_path, run.run);
}

std::string RevertCommand(const std::string& db_path, long long run) {
  return "fandhost revert " + ShellWord(db_path) + " --run " + std::to_string(run);
}

}  // namespace fand::host

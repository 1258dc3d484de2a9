#include "host/runs/revert.h"

#include "host/query/times.h"
#include "host/runs/chain.h"
#include "host/storage/schema.h"
#include "host/storage/sql.h"

namespace fand::host {

RunEntry RevertRun(const std::string& db_path, long long number) {
  Connection db(db_path, Connection::Mode::kExisting);
  db.BeginWrite();  // rolled back by closing unless committed below
  std::optional<RunEntry> run = ReadRun(db, number);
  if (!run)
    throw RevertRefused("the run log of " + db_path + " has no run " + std::to_string(number));
  if (run->reverted) {
    throw RevertRefused("run " + std::to_string(number) + " was reverted already, " +
                        query::LocalTime(*run->reverted));
  }
  for (const RunEntry& later : ReadRuns(db)) {
    if (later.run <= number || later.reverted) continue;
    for (const RunFile& f : later.files) {
      const RunFile* mine = run->File(f.file);
      if (f.appended > 0 && mine && mine->appended > 0) {
        throw RevertRefused("run " + std::to_string(later.run) + " (" + later.program +
                            ") appended to " + f.file + " after run " + std::to_string(number) +
                            "; revert run " + std::to_string(later.run) + " first");
      }
    }
  }
  std::vector<FileSchema> schema = ReadSchema(db);
  for (const RunFile& f : run->files) {
    if (f.appended == 0) continue;
    const FileSchema* file = nullptr;
    for (const FileSchema& s : schema) {
      if (s.name == f.file) file = &s;
    }
    if (!file)
      throw RevertRefused("file " + f.file + " of run " + std::to_string(number) + " is gone");
    if (!file->problem.empty()) throw RevertRefused(file->problem);
    std::string table = QuoteIdentifier(f.file);
    std::string range = " WHERE rowid BETWEEN " + std::to_string(f.first_rowid) + " AND " +
                        std::to_string(f.last_rowid);
    // The records in the range must be the run's own, all of them and no others.
    Statement check =
        db.Prepare("SELECT count(*), " +
                   (file->traced ? "count(*) FILTER (WHERE " + QuoteIdentifier(kRunColumn) +
                                       " IS NOT " + std::to_string(number) + ")"
                                 : std::string("0")) +
                   " FROM " + table + range);
    check.Step();
    long long present = check.ColumnInt(0);
    long long foreign = check.ColumnInt(1);
    if (present != static_cast<long long>(f.appended) || foreign != 0) {
      throw RevertRefused(f.file + " no longer holds exactly the " + std::to_string(f.appended) +
                          " records that run " + std::to_string(number) +
                          " appended (changed since); nothing reverted");
    }
    if (!f.appended_digest.empty()) {
      // The same count of records is not enough: their values must be those appended.
      std::size_t rows = 0;
      if (RangeDigest(db, *file, f.first_rowid, f.last_rowid, rows) != f.appended_digest) {
        throw RevertRefused(f.file + " no longer holds the records that run " +
                            std::to_string(number) +
                            " appended: their values were changed since (fandhost verify "
                            "tells more); nothing reverted");
      }
    }
    db.Exec("DELETE FROM " + table + range);
  }
  const std::string now = NowUtc();
  Statement mark = db.Prepare("UPDATE \"_runs\" SET reverted = ? WHERE run = ?");
  mark.BindText(1, now);
  mark.BindInt(2, number);
  mark.Step();
  ChainRevert(db, number, now);
  db.Exec("COMMIT");
  return *run;
}

}  // namespace fand::host

/*
 * Takes a logged run back in one write transaction. The log is consulted first: the run must
 * exist, still stand and have no later standing run on top of it in a file both appended to. Then
 * each file is checked and its rows deleted before the next file is looked at, so a refusal can
 * come after some deletions; the exception skips the commit and those deletions are dropped as
 * well.
 */
#include "host/runs/revert.h"

#include "host/query/times.h"
#include "host/storage/chain.h"
#include "host/storage/database.h"
#include "host/storage/schema.h"

namespace fand::host {

RunEntry RevertRun(const std::string& db_path, long long number) {
  Database db(db_path, Database::Mode::kExisting);
  db.BeginWrite();  // rolled back by closing unless committed below
  // Read after the write transaction has begun, so no other writer can revert the run or append
  // between these checks and the deletions.
  std::optional<RunEntry> run = ReadRun(db, number);
  if (!run)
    throw RevertRefused("the run log of " + db.path() + " has no run " + std::to_string(number));
  if (run->reverted) {
    throw RevertRefused("run " + std::to_string(number) + " was reverted already, " +
                        query::LocalTime(*run->reverted));
  }
  // Runs sharing a file come off newest first: if runs 3 and 5 both appended to it, 3 is refused
  // until 5 is reverted. A later run that only read the file has appended 0 and does not block.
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
    // The log also lists an input that was only read; it has no rows to delete.
    if (f.appended == 0) continue;
    const FileSchema* file = nullptr;
    for (const FileSchema& s : schema) {
      if (s.name == f.file) file = &s;
    }
    if (!file)
      throw RevertRefused("file " + f.file + " of run " + std::to_string(number) + " is gone");
    if (!file->problem.empty()) throw RevertRefused(file->problem);
    // The records in the range must be the run's own, all of them and no others.
    if (!RunRowsIntact(db, *file, number, f.first_rowid, f.last_rowid, f.appended)) {
      throw RevertRefused(f.file + " no longer holds exactly the " + std::to_string(f.appended) +
                          " records that run " + std::to_string(number) +
                          " appended (changed since); nothing reverted");
    }
    // Without a logged digest, only the check above guards the range.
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
    DeleteRows(db, *file, f.first_rowid, f.last_rowid);
  }
  // One timestamp serves both calls, so the log and the chain agree on when the run was reverted.
  const std::string now = NowUtc();
  MarkReverted(db, number, now);
  ChainRevert(db, number, now);
  db.Commit();
  return *run;
}

}  // namespace fand::host

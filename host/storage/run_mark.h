// Who holds a database: the mark that a run leaves beside it while it holds SQLite's
// write lock, so that a second command that finds the database locked can say by whom
// instead of "database is locked".
//
// The mark is the file DATABASE-run: the holder's process id, the time it began (UTC)
// and what it is ("a run of stockpost"), one line. It counts only while its holder
// holds an open file description lock (F_OFD_SETLK) on it: a mark left by a holder
// that died is unlocked, and is no mark. SQLite's locks are the truth of who may
// write; the mark only names the holder, and a run that cannot make one still runs.
// A database on a server has no mark (its installation's lock names its holder there).

#ifndef FAND_HOST_STORAGE_RUN_MARK_H_
#define FAND_HOST_STORAGE_RUN_MARK_H_

#include <string>
#include <string_view>

namespace fand::host {

// Marks the database at `db_path` as held by this process, as `what`, while it lives;
// made once the caller holds the database's write lock, and ended before the caller
// lets the lock go or just after. The file is removed at the end.
class RunMark {
 public:
  RunMark(const std::string& db_path, std::string_view what);
  ~RunMark();
  RunMark(const RunMark&) = delete;
  RunMark& operator=(const RunMark&) = delete;

 private:
  std::string path_;
  int fd_ = -1;
};

// The holder that a live mark of the database at `db_path` names ("a run of stockpost,
// process 1234, since 2026-12-25 10:48:56 UTC"); empty when no live mark is there, or
// when it is this process's own.
// Takes no lock and writes nothing: it may be asked at any time, by any process that
// can read the mark.
std::string MarkedHolder(const std::string& db_path);

}  // namespace fand::host

#endif  // FAND_HOST_STORAGE_RUN_MARK_H_

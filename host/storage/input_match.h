// The matching of an input file's records as they are now against the records that
// standing runs posted of it, by their digests (run_log_store.h): a record counts as
// posted when a standing run posted a record of the same values, as often as it was
// posted; of equal records the first in the file count as the posted ones, and of a
// record posted by several runs the latest posting counts first.
//
// The records and postings go into a temporary SQLite database of its own, which SQLite
// sorts and joins on disk with a small page cache: memory does not grow with the file
// nor with the runs.

#ifndef FAND_HOST_STORAGE_INPUT_MATCH_H_
#define FAND_HOST_STORAGE_INPUT_MATCH_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "host/storage/run_log_store.h"

namespace fand::host {

class Connection;  // sql.h
class Statement;   // sql.h

class InputMatch {
 public:
  // Throws DatabaseError when the temporary database cannot be made.
  InputMatch();
  ~InputMatch();
  InputMatch(const InputMatch&) = delete;
  InputMatch& operator=(const InputMatch&) = delete;

  // The records now, in record order from record 0; a record 0 after others starts them
  // anew (as FileDigest's record digests may).
  void AddRecord(std::size_t rec, const RecordDigest& digest);
  std::size_t records() const { return records_; }
  // A record that run `run` posted: runs are numbered by the caller, a later run higher.
  void AddPosting(const PostedRecord& p, std::uint32_t run);
  // Run `run` posted the first `n` records as they are now (after every AddRecord).
  void AddPostingsOfFirst(std::size_t n, std::uint32_t run);

  // Records not posted that differ from the record the latest standing run that posted a
  // record of that number posted (and whose posting is not there now): per such run,
  // how many, and the first few (ascending).
  struct Changed {
    std::size_t count = 0;
    std::vector<std::uint32_t> first;
  };
  static constexpr std::size_t kFirstChanged = 8;

  struct Result {
    std::size_t posted = 0;                       // records posted already, in all
    std::map<std::uint32_t, std::size_t> by_run;  // run -> records it posted of those now
    std::size_t fresh = 0;                        // records that no standing run posted
    std::vector<std::uint32_t> fresh_records;     // those, ascending, when asked for
    std::map<std::uint32_t, Changed> changed;     // by run
  };
  // Throws DatabaseError.
  Result Match(bool list_fresh);

 private:
  std::unique_ptr<Connection> db_;
  std::unique_ptr<Statement> add_record_, add_posting_;
  std::size_t records_ = 0;
};

}  // namespace fand::host

#endif  // FAND_HOST_STORAGE_INPUT_MATCH_H_

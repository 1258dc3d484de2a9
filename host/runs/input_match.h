// The matching of an input file's records as they are now against the records that
// standing runs posted of it, by their digests (run_log_store.h): a record counts as
// posted when a standing run posted a record of the same values, as often as it was
// posted; of equal records the first in the file count as the posted ones, and of a
// record posted by several runs the latest posting counts first.
//
// Memory does not grow with the file nor with the runs: the records and postings go
// into temporary files, in buckets by their digest, and each bucket is matched on its
// own; what the matching leaves of the records' numbers goes into buckets by number
// for the rest. A bucket holds about 1/kBuckets of the records (a million records:
// some 1.5 MB at a time).

#ifndef FAND_HOST_RUNS_INPUT_MATCH_H_
#define FAND_HOST_RUNS_INPUT_MATCH_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "host/storage/run_log_store.h"

namespace fand::host {

class InputMatch {
 public:
  InputMatch();
  ~InputMatch();
  InputMatch(const InputMatch&) = delete;
  InputMatch& operator=(const InputMatch&) = delete;

  // The records now, in record order from record 0; a record 0 after others starts them
  // anew (as FileDigest's record digests may). Throws DatabaseError when a temporary
  // file cannot be made or written (so do the calls below).
  void AddRecord(std::size_t rec, const RecordDigest& digest);
  std::size_t records() const { return records_; }
  // A record that run `run` posted: runs are numbered by the caller, a later run higher.
  void AddPosting(const PostedRecord& p, std::uint32_t run);
  // Run `run` posted the first `n` records as they are now (after every AddRecord).
  void AddPostingsOfFirst(std::size_t n, std::uint32_t run);

  // Records not posted that differ from the record the latest standing run that posted
  // a record of that number posted (and whose posting is not there now): per such run,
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
  // Once, after the records and postings.
  Result Match(bool list_fresh);

  static constexpr std::size_t kBuckets = 32;

 private:
  class Bucket;
  struct Now {
    RecordDigest digest;
    std::uint32_t rec;
  };
  struct Post {
    RecordDigest digest;
    std::uint32_t rec;
    std::uint32_t run;
  };
  static std::size_t BucketOf(const RecordDigest& d) { return d[0] % kBuckets; }

  std::vector<std::unique_ptr<Bucket>> now_, post_;            // by digest
  std::vector<std::pair<std::size_t, std::uint32_t>> firsts_;  // AddPostingsOfFirst
  std::size_t records_ = 0;
  std::uint32_t last_rec_ = 0;  // the highest record number of a record or posting
};

}  // namespace fand::host

#endif  // FAND_HOST_RUNS_INPUT_MATCH_H_

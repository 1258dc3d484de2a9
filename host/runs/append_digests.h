// The digests of what a run appends, one per file (AppendedDigest, run_log.h), and of
// the stored records it reads, taken on a thread of their own: the host's append and
// read paths hand each record image over (a copy into a batch), so that the run waits
// only for the copy, and the lines and their SHA-256 are made beside it.
//
// Of the records read, per file: the digest of each (into a PostedSpill, on disk), as
// long as each record read comes after the one before; and the digest of the file's
// first records (FileDigest) as long as they are read in order from record 0. So the
// run's input, read once through in order, needs no second reading at the run's end.
//
// Memory: at most kBatches batches of kBatchRecords images wait for the thread (the
// appending thread waits beyond that); batches are used again, not allocated anew.

#ifndef FAND_HOST_RUNS_APPEND_DIGESTS_H_
#define FAND_HOST_RUNS_APPEND_DIGESTS_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/runs/posted_spill.h"
#include "host/storage/run_log_store.h"
#include "host/storage/schema.h"

namespace fand::host {

// `schema` must outlive the digests. Add is called from one thread at a time.
class AppendDigests {
 public:
  explicit AppendDigests(const std::vector<FileSchema>& schema);
  ~AppendDigests();  // stops the thread; the records not yet taken are dropped
  AppendDigests(const AppendDigests&) = delete;
  AppendDigests& operator=(const AppendDigests&) = delete;

  // A record appended to the file at `file` (an index into the schema): its image.
  void Add(std::size_t file, const char* image);

  // The digest of what was appended to the file at `file`; empty when nothing was.
  // Waits until the thread has taken every record added. Throws what the thread threw.
  std::string Hex(std::size_t file);

  // A stored record that the program read: of the file at `file`, its number `rec` in
  // the file (records the run appended are not given), its image.
  void AddRead(std::size_t file, std::size_t rec, const char* image);

  // What the reads of one file gave, while each record read came after the one before.
  struct Reads {
    PostedSpill* records = nullptr;  // each record read, with its digest, in the order read
    // The first records read were the file's records 0..in_order-1, one after the other;
    // `digest` is FileDigest's of those records.
    std::size_t in_order = 0;
    std::string digest;
  };
  // Waits as Hex does. Nullopt when a record of the file was read that did not come
  // after the one before, or the records read could not be kept (the reads are then to
  // be found otherwise), or none was read.
  std::optional<Reads> ReadsOf(std::size_t file);

 private:
  static constexpr std::size_t kBatchRecords = 256;
  static constexpr std::size_t kBatches = 16;

  static constexpr std::size_t kAppended = static_cast<std::size_t>(-1);
  struct Batch {
    std::vector<char> images;
    std::vector<std::size_t> files;  // per image
    std::vector<std::size_t> recs;   // per image: the record read, or kAppended
  };
  // The reads of one file, on the thread.
  struct Read {
    bool ascending = true;  // each record read came after the one before
    std::size_t next = 0;   // the number after the last record read
    std::size_t in_order = 0;
    bool from_start = true;                 // every record read so far was record in_order
    std::unique_ptr<AppendedDigest> lines;  // the lines of the records read from the start
    std::string digest;                     // of those, once another record broke them off
    PostedSpill records;
  };
  void Add(std::size_t file, std::size_t rec, const char* image);
  void TakeRead(std::size_t file, std::size_t rec, const char* image);
  void Wait();  // until the thread has taken every batch; throws what it threw

  void Take(const Batch& batch);  // on the thread (or here, when it cannot start)
  void Hand();                    // filling_ to the thread; a batch used before in its place
  void Work();

  const std::vector<FileSchema>& schema_;
  std::vector<std::unique_ptr<AppendedDigest>> digests_;  // per file; used by the thread
  std::vector<std::unique_ptr<Read>> reads_;              // per file; used by the thread
  Batch filling_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Batch> queue_;   // guarded by mu_
  std::vector<Batch> spare_;  // taken, to be filled again; guarded by mu_
  bool busy_ = false;         // the thread is taking a batch
  bool stop_ = false;
  std::exception_ptr error_;
  std::thread thread_;  // not joinable: Add takes the records itself
};

}  // namespace fand::host

#endif  // FAND_HOST_RUNS_APPEND_DIGESTS_H_

// The digests of what a run appends, one per file (AppendedDigest, run_log.h), taken on
// a thread of their own: the host's append path hands each record image over (a copy
// into a batch), so that the run waits only for the copy, and the lines and their
// SHA-256 are made beside it.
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
#include <string>
#include <thread>
#include <vector>

#include "host/runs/run_log.h"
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

 private:
  static constexpr std::size_t kBatchRecords = 256;
  static constexpr std::size_t kBatches = 16;

  struct Batch {
    std::vector<char> images;
    std::vector<std::size_t> files;  // per image
  };

  void Take(const Batch& batch);  // on the thread (or here, when it cannot start)
  void Hand();                    // filling_ to the thread; a batch used before in its place
  void Work();

  const std::vector<FileSchema>& schema_;
  std::vector<std::unique_ptr<AppendedDigest>> digests_;  // per file; used by the thread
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

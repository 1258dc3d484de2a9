// The input records that a run read, each with its digest (PostedRecord, run_log_store.h),
// kept in a temporary file as they come, in the order added, so that a run over an input
// of any size holds a buffer of them and no more. The run log's `_run_records` is
// written from it.

#ifndef FAND_HOST_RUNS_POSTED_SPILL_H_
#define FAND_HOST_RUNS_POSTED_SPILL_H_

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

#include "host/storage/run_log_store.h"

namespace fand::host {

// A new temporary file for reading and writing, in $TMPDIR (else /tmp), its name
// removed at once: it is gone when it closes, also when the host is killed. Not
// inherited by programs. Null with errno set when none can be made.
std::FILE* OpenTemporaryFile();
// The directory it makes them in.
std::string TemporaryDirectory();

class PostedSpill {
 public:
  // The file is made at the first Add. Nothing here throws but ForEach.
  PostedSpill() = default;
  ~PostedSpill();
  PostedSpill(const PostedSpill&) = delete;
  PostedSpill& operator=(const PostedSpill&) = delete;

  // False once the file could not be made or written: then Add does nothing and
  // failure() says why.
  bool Add(const PostedRecord& p);
  bool good() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  // The records added since the last Clear.
  std::size_t size() const { return size_; }
  // Forgets what was added: Add starts again.
  void Clear();

  // Calls `each` with every record added, in order. Throws DatabaseError when the file
  // cannot be read back or after a failed Add.
  void ForEach(const std::function<void(const PostedRecord&)>& each);

 private:
  void Fail(const char* what);

  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
  std::string failure_;
};

}  // namespace fand::host

#endif  // FAND_HOST_RUNS_POSTED_SPILL_H_

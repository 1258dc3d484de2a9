/*
 * Collects record images into batches and turns them into digests, on a worker thread or, without
 * one, in the calling thread. A full batch goes through a bounded queue to the worker, which
 * returns it emptied for reuse. One mutex and one condition variable serve both directions. The
 * digests themselves have no lock: the caller looks at them only after Wait has seen the queue
 * empty and the worker idle.
 */
#include "host/runs/append_digests.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "host/storage/threads.h"

namespace fand::host {

AppendDigests::AppendDigests(const std::vector<FileSchema>& schema)
    : schema_(schema), digests_(schema.size()), reads_(schema.size()) {
  std::size_t largest = 0;
  for (const FileSchema& f : schema) largest = std::max(largest, f.record_size);
  filling_.images.reserve(kBatchRecords * largest);
  filling_.files.reserve(kBatchRecords);
  // Under the thread setting 1 (threads.h), or with no thread to be had, the records
  // are taken as they are added.
  if (ThreadSetting() < 2) return;
  try {
    thread_ = std::thread([this] { Work(); });
  } catch (const std::system_error&) {
  }
}

AppendDigests::~AppendDigests() {
  {
    // Set under the lock, so that the worker cannot miss it between testing its condition and
    // going to sleep.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AppendDigests::Add(std::size_t file, const char* image) { Add(file, kAppended, image); }

void AppendDigests::AddRead(std::size_t file, std::size_t rec, const char* image) {
  Add(file, rec, image);
}

// The image is copied, so the caller may reuse its buffer on return. It must hold at least
// `record_size` bytes of that file.
void AppendDigests::Add(std::size_t file, std::size_t rec, const char* image) {
  const std::size_t size = schema_[file].record_size;
  filling_.images.insert(filling_.images.end(), image, image + size);
  filling_.files.push_back(file);
  filling_.recs.push_back(rec);
  if (filling_.files.size() == kBatchRecords) Hand();
}

void AppendDigests::Hand() {
  if (!thread_.joinable()) {
    Take(filling_);
    filling_.images.clear();
    filling_.files.clear();
    filling_.recs.clear();
    return;
  }
  const std::size_t capacity = filling_.images.capacity();
  Batch next;
  {
    std::unique_lock lock(mu_);
    // A failed worker takes no more batches, so without `error_` in the condition a full queue
    // would be waited on forever. The error is never cleared and comes up again at each later
    // call.
    changed_.wait(lock, [&] { return queue_.size() < kBatches || error_; });
    if (error_) std::rethrow_exception(error_);
    queue_.push_back(std::move(filling_));
    if (!spare_.empty()) {
      next = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  changed_.notify_all();
  // A spare batch keeps its capacity when cleared, so zero here means that there was none to
  // reuse.
  if (next.files.capacity() == 0) {
    next.images.reserve(capacity);
    next.files.reserve(kBatchRecords);
    next.recs.reserve(kBatchRecords);
  }
  filling_ = std::move(next);
}

// Images lie end to end without lengths; the step through them relies on the same `record_size`
// that Add copied.
void AppendDigests::Take(const Batch& batch) {
  const char* image = batch.images.data();
  for (std::size_t i = 0; i < batch.files.size(); ++i) {
    const std::size_t file = batch.files[i];
    if (batch.recs[i] != kAppended) {
      TakeRead(file, batch.recs[i], image);
    } else {
      if (!digests_[file]) digests_[file] = std::make_unique<AppendedDigest>(schema_[file]);
      digests_[file]->Add(image);
    }
    image += schema_[file].record_size;
  }
}

void AppendDigests::TakeRead(std::size_t file, std::size_t rec, const char* image) {
  if (!reads_[file]) {
    reads_[file] = std::make_unique<Read>();
    reads_[file]->lines = std::make_unique<AppendedDigest>(schema_[file]);
  }
  Read& r = *reads_[file];
  if (!r.ascending) return;
  if (rec < r.next) {
    // Read again, or back: the records read are found otherwise at the end.
    r.ascending = false;
    r.records.Clear();
    return;
  }
  // Reading 0, 1, 2, 5 stops here at 5 with `in_order` 3 and the digest of records 0 to 2. It must
  // be taken before the Add below, because `lines` goes on taking records for their single
  // digests.
  if (r.from_start && rec != r.in_order) {
    r.from_start = false;
    r.digest = r.lines->Hex();
  }
  PostedRecord p{static_cast<std::uint32_t>(rec), {}};
  r.lines->Add(image, &p.digest);
  if (r.from_start) ++r.in_order;
  r.next = rec + 1;
  if (!r.records.Add(p)) r.ascending = false;
}

void AppendDigests::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;  // what is left is of no use now
    Batch batch = std::move(queue_.front());
    queue_.pop_front();
    // Marks the batch that is in neither the queue nor `spare_`; without it Wait could return
    // while its records are still being taken.
    busy_ = true;
    lock.unlock();
    try {
      Take(batch);
    } catch (...) {
      lock.lock();
      busy_ = false;
      error_ = std::current_exception();
      queue_.clear();
      changed_.notify_all();
      return;
    }
    batch.images.clear();
    batch.files.clear();
    batch.recs.clear();
    lock.lock();
    busy_ = false;
    spare_.push_back(std::move(batch));
    changed_.notify_all();
  }
}

void AppendDigests::Wait() {
  // A batch that is only partly full would otherwise never reach the worker.
  if (!filling_.files.empty()) Hand();
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return (queue_.empty() && !busy_) || error_; });
  if (error_) std::rethrow_exception(error_);
}

std::string AppendDigests::Hex(std::size_t file) {
  Wait();
  return digests_[file] ? digests_[file]->Hex() : std::string();
}

// `records` points into this object, so the result must not outlive it.
std::optional<AppendDigests::Reads> AppendDigests::ReadsOf(std::size_t file) {
  Wait();
  Read* r = reads_[file].get();
  if (!r || !r->ascending) return std::nullopt;
  return Reads{&r->records, r->in_order, r->from_start ? r->lines->Hex() : r->digest};
}

}  // namespace fand::host

// The writer of a run's appends: stores batches of appended records on a thread of its
// own, so that the engine goes on serving the program while SQLite writes. The session
// has one only where the thread setting leaves it a processor of its own
// (Session::WriteAppendsOnAThread): on two processors under `fandhost run`, which the
// program and the host's thread keep busy, it cost a fifth of the run (README, Speed).
//
// One connection, one user at a time: while jobs are queued or running, the writer's
// thread owns the connection; the engine's thread uses it again only after Drain(),
// which waits until every queued job has run. Every use of the connection outside a
// job therefore goes through Drain() first (StoredFile does this for its own SQL).
//
// Jobs run in the order they were submitted. The first job that throws ends the
// writing: the jobs queued after it are dropped (their rows must not reach the
// database on their own, for the run's transaction may be gone), and every later
// Submit and Drain rethrows that failure.
//
// Without threads in SQLite (a library built single-threaded), when made with `threaded`
// false, or under the thread setting 1 (threads.h), each job runs at once inside
// Submit. The thread is a ThreadGroup's: what a job throws that is no DatabaseError is
// thrown as a ThreadError, and a thread that cannot start throws one from the
// constructor.
//
// `between`, when set, runs on the writer's thread after a job when no other job waits,
// and after every kBetweenEvery-th job however many wait (never at the same time as a
// job): work that may lag behind the batches, but not far.

#ifndef FAND_HOST_STORAGE_APPEND_WRITER_H_
#define FAND_HOST_STORAGE_APPEND_WRITER_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

#include "host/storage/threads.h"

namespace fand::host {

class AppendWriter {
 public:
  explicit AppendWriter(bool threaded = true, std::function<void()> between = {});
  // Waits for the queued jobs (their failure is not thrown here) and ends the thread.
  ~AppendWriter();
  AppendWriter(const AppendWriter&) = delete;
  AppendWriter& operator=(const AppendWriter&) = delete;

  // Queues `job`, waiting while kQueueLimit jobs are still to run, so that memory
  // stays bounded and a failure is found within that many batches. Rethrows the
  // failure of an earlier job instead of queueing.
  void Submit(std::function<void()> job);

  // Waits until every queued job has run; then the caller's thread may use the
  // connection. Rethrows the failure of a job.
  void Drain();

  // Waits for the queued jobs and ends the thread without throwing; jobs submitted
  // afterwards run at once. For the owner's destructor, before the connection ends.
  void Stop() noexcept;

 private:
  static constexpr std::size_t kQueueLimit = 4;

  void Loop();
  void RethrowFailure();  // with mu_ held
  // Waits on done_ until `ready` (with mu_ held by `lock`).
  template <class Ready>
  void Await(std::unique_lock<std::mutex>& lock, Ready ready);

  std::mutex mu_;
  std::condition_variable work_;  // the writer waits for jobs or the stop
  std::condition_variable done_;  // the engine waits for room or for the queue's end
  std::deque<std::function<void()>> queue_;
  bool running_ = false;  // the writer is inside a job
  bool stop_ = false;
  // Who waits, so that a condition is signalled only to a thread that sleeps on it:
  bool writer_idle_ = false;    // the writer, on work_
  bool engine_waits_ = false;   // the engine's thread, on done_
  std::exception_ptr failure_;  // the first job's failure; later jobs are dropped
  std::function<void()> between_;
  static constexpr unsigned kBetweenEvery = 16;
  unsigned since_between_ = 0;  // jobs run since `between` last ran; the writer's
  bool threaded_ = false;       // false: jobs run at once in Submit
  ThreadGroup thread_;          // last: stopped and joined before the members above go
};

}  // namespace fand::host

#endif  // FAND_HOST_STORAGE_APPEND_WRITER_H_

// The threads of the host's storage: how many a run may keep busy (the thread setting),
// and the one way every such thread is started, stopped and joined, and what it throws
// carried back to the run.
//
// The thread setting, FANDHOST_THREADS in the environment: how many threads a run's
// storage may keep busy at once, the caller's included. Unset or 0: the processors this
// process may run on (its CPU affinity, as `taskset` sets it). 1: no thread is started;
// everything runs on the caller's thread, in the same order and with the same results.
// A value that is not a decimal number counts as unset.
//
// ThreadGroup: threads that end together. Each body runs on a thread of its own. The
// group's `stop` asks every body to return soon; it is called when a body fails and
// before the threads are joined on every way out of the owner, so that nothing a body
// uses goes while it runs. What a body throws is kept (the first failure) and thrown
// again by Join(): a DatabaseError as it was, anything else (std::bad_alloc, a
// std::system_error) as a ThreadError, so that the run ends as after a failure of
// SQLite (exit code 125, nothing kept). A thread that the system will not start throws
// a ThreadError from Start(); the threads started before it are stopped and joined by
// the group's end as always.

#ifndef FAND_HOST_STORAGE_THREADS_H_
#define FAND_HOST_STORAGE_THREADS_H_

#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "host/storage/database_error.h"

namespace fand::host {

// A thread of the storage failed or could not be started: what it was doing is not
// done, so the run cannot be kept.
class ThreadError : public StorageError {
 public:
  using StorageError::StorageError;
};

// The thread setting (above), at least 1. Read each time: a test may change it.
unsigned ThreadSetting();

// `error` as Join throws it: a DatabaseError as it is, anything else as a ThreadError
// naming it.
std::exception_ptr AsStorageFailure(std::exception_ptr error);

// For the tests: counted over the process from the call on (from 1), thread
// `start_fails` fails to start as when the system refuses one, and the body of thread
// `body_throws` throws std::bad_alloc as it begins; 0: none. Returns how many threads
// were started (or failed to start) since the last call.
unsigned InjectThreadFaults(unsigned start_fails, unsigned body_throws);

// `stop` must stay callable while the group lives, must not throw, and may be called
// more than once.
class ThreadGroup {
 public:
  explicit ThreadGroup(std::function<void()> stop = {});
  ~ThreadGroup();  // Stop()
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `body` on a thread of its own. Throws ThreadError when it cannot start.
  void Start(std::function<void()> body);

  // Waits until every body has returned, without asking them to; then throws the first
  // failure of a body, if any.
  void Join();

  // Asks every body to return (`stop`) and waits for them; throws nothing.
  void Stop() noexcept;

  // The first failure of a body as Join would throw it; null while there is none. For
  // `stop`, which runs after a body's failure is kept.
  std::exception_ptr failure();

 private:
  void JoinAll() noexcept;

  std::function<void()> stop_;
  std::mutex mu_;
  std::exception_ptr failure_;  // the first body's that threw; guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace fand::host

#endif  // FAND_HOST_STORAGE_THREADS_H_

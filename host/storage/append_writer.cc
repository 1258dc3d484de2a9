/*
 * Runs jobs either inside Submit or through a bounded queue that one thread empties in Loop. The
 * mutex guards the queue, the flags and the failure, and is released while a queued job runs, so
 * the engine can queue more meanwhile. Submit and Drain look at the failure after their wait,
 * which is how an error on the thread reaches the engine.
 */
#include "host/storage/append_writer.h"

#include <sqlite3.h>

#include <utility>

namespace fand::host {

AppendWriter::AppendWriter(bool threaded, std::function<void()> between)
    : between_(std::move(between)), thread_([this] {
        {
          std::lock_guard<std::mutex> lock(mu_);
          // Set under the lock, so that Loop cannot miss it between testing its condition and
          // falling asleep.
          stop_ = true;
          // The writer's thread itself has failed: no queued job will run.
          if (std::exception_ptr failed = thread_.failure(); failed && !failure_) {
            failure_ = failed;
            queue_.clear();
          }
        }
        work_.notify_one();
        done_.notify_all();
      }) {
  // A connection may pass between threads only when SQLite was built with threads.
  if (threaded && sqlite3_threadsafe() != 0 && ThreadSetting() > 1) {
    thread_.Start([this] { Loop(); });
    threaded_ = true;
  }
}

AppendWriter::~AppendWriter() { Stop(); }

void AppendWriter::Stop() noexcept {
  thread_.Stop();
  threaded_ = false;
}

void AppendWriter::RethrowFailure() {
  if (failure_) std::rethrow_exception(AsStorageFailure(failure_));
}

void AppendWriter::Submit(std::function<void()> job) {
  if (!threaded_) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      RethrowFailure();
    }
    try {
      job();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu_);
      failure_ = std::current_exception();
      throw;
    }
    return;
  }
  std::unique_lock<std::mutex> lock(mu_);
  // Only waiting jobs count: with four queued and a fifth running, the next Submit blocks.
  Await(lock, [this] { return failure_ || queue_.size() < kQueueLimit; });
  RethrowFailure();
  queue_.push_back(std::move(job));
  // When the writer is not idle, it tests the queue again before sleeping and needs no signal.
  bool wake = writer_idle_;
  lock.unlock();
  if (wake) work_.notify_one();
}

void AppendWriter::Drain() {
  std::unique_lock<std::mutex> lock(mu_);
  // An empty queue is not enough, because Loop takes a job out before running it.
  Await(lock, [this] { return queue_.empty() && !running_; });
  RethrowFailure();
}

template <class Ready>
void AppendWriter::Await(std::unique_lock<std::mutex>& lock, Ready ready) {
  if (ready()) return;
  engine_waits_ = true;
  done_.wait(lock, ready);
  engine_waits_ = false;
}

void AppendWriter::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    writer_idle_ = true;
    work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    writer_idle_ = false;
    // Testing the queue rather than stop_ lets the jobs still queued at a stop run first.
    if (queue_.empty()) return;  // stopped, and every job has run
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    lock.unlock();
    std::exception_ptr failed;
    try {
      job();
    } catch (...) {
      failed = std::current_exception();
    }
    job = nullptr;  // what the job held goes before the engine is told
    lock.lock();
    // The count grows only while jobs wait; an empty queue runs between_ at once. running_ stays
    // true meanwhile, so Drain does not hand over the connection.
    if (!failed && between_ && (queue_.empty() || ++since_between_ >= kBetweenEvery)) {
      since_between_ = 0;
      lock.unlock();
      between_();
      lock.lock();
    }
    running_ = false;
    if (failed) {
      failure_ = failed;
      // Emptying the queue also ends a wait in Submit or Drain, which then rethrows the failure.
      queue_.clear();
    }
    if (engine_waits_) done_.notify_one();
  }
}

}  // namespace fand::host

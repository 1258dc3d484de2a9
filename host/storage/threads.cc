/*
 * Runs the storage's helper threads in groups and carries their failures back to the thread that
 * waits for them. A body's exception is caught on its own thread, turned into a storage error and
 * kept under a mutex; the group's stop callback then tells the other bodies to end, and Join
 * rethrows the error. Process-wide counters can make a chosen start or body fail.
 */
#include "host/storage/threads.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <system_error>

namespace fand::host {
namespace {

// InjectThreadFaults's: the thread numbers to fail (0: none) and the threads started
// since it was called.
std::atomic<unsigned> g_start_fails{0};
std::atomic<unsigned> g_body_throws{0};
std::atomic<unsigned> g_started{0};

unsigned Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors this process may run on: pinned to 2 of 64, it gets 2.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace

unsigned ThreadSetting() {
  const char* v = std::getenv("FANDHOST_THREADS");
  if (v && *v) {
    unsigned long n = 0;
    const char* p = v;
    // The bound on n ends the loop long before it could overflow. "5000" is read whole and cut to
    // 1024; "0" or "4x" falls through to the processor count.
    for (; *p >= '0' && *p <= '9' && n <= 1024; ++p) n = n * 10 + static_cast<unsigned>(*p - '0');
    if (*p == '\0' && n > 0) return static_cast<unsigned>(std::min(n, 1024ul));
  }
  return Processors();
}

std::exception_ptr AsStorageFailure(std::exception_ptr error) {
  if (!error) return error;
  try {
    std::rethrow_exception(error);
  } catch (const DatabaseError&) {
    return error;
  } catch (const std::bad_alloc&) {
    return std::make_exception_ptr(ThreadError("a thread of the host's storage ran out of memory"));
  } catch (const std::exception& e) {
    return std::make_exception_ptr(
        ThreadError(std::string("a thread of the host's storage failed: ") + e.what()));
  } catch (...) {
    return std::make_exception_ptr(ThreadError("a thread of the host's storage failed"));
  }
}

unsigned InjectThreadFaults(unsigned start_fails, unsigned body_throws) {
  g_start_fails = start_fails;
  g_body_throws = body_throws;
  return g_started.exchange(0);
}

ThreadGroup::ThreadGroup(std::function<void()> stop) : stop_(std::move(stop)) {}

ThreadGroup::~ThreadGroup() { Stop(); }

void ThreadGroup::Start(std::function<void()> body) {
  // Numbers count from 1, so a fault setting of 0 matches no thread.
  unsigned number = ++g_started;
  bool throws = number == g_body_throws.load();
  auto run = [this, throws, body = std::move(body)] {
    try {
      if (throws) throw std::bad_alloc();
      body();
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Only the first failure is kept. The lock is released before stop_ runs, so the callback
        // may itself call failure().
        if (!failure_) failure_ = AsStorageFailure(std::current_exception());
      }
      if (stop_) stop_();  // the others need not go on
    }
  };
  try {
    if (number == g_start_fails.load()) {
      throw std::system_error(EAGAIN, std::generic_category(), "injected");
    }
    threads_.emplace_back(std::move(run));
  } catch (const std::system_error& e) {
    throw ThreadError(std::string("the host cannot start a thread: ") + e.code().message());
  } catch (const std::bad_alloc&) {
    throw ThreadError("the host cannot start a thread: out of memory");
  }
}

void ThreadGroup::JoinAll() noexcept {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

// Does not ask the bodies to stop, but waits until they end by themselves. The failure stays set,
// so a second call throws it again.
void ThreadGroup::Join() {
  JoinAll();
  std::lock_guard<std::mutex> lock(mu_);
  if (failure_) std::rethrow_exception(failure_);
}

std::exception_ptr ThreadGroup::failure() {
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

void ThreadGroup::Stop() noexcept {
  // After a Join nothing is left to stop, so the destructor does not run the callback.
  if (threads_.empty()) return;
  if (stop_) stop_();
  JoinAll();
}

}  // namespace fand::host

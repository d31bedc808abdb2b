/*
 * Passes a boolean between threads through a counter, a value and a condition variable. Waiters
 * compare the counter with the count they have already seen, so a raise that repeats the same
 * value still wakes them.
 */
#include "messaging/run_flags.h"

namespace messaging {

void StopSignal::raise(bool value) {
  {
    // Under the lock so that a waiter between its check and its sleep cannot
    // miss the wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    value_.store(value);
    raises_.fetch_add(1);
  }
  changed_.notify_all();
}

uint64_t StopSignal::raises() const { return raises_.load(); }

std::optional<bool> StopSignal::latest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (raises_.load() == 0) return std::nullopt;
  return value_.load();
}

std::optional<bool> StopSignal::waitFor(std::chrono::nanoseconds timeout, uint64_t seen) const {
  std::unique_lock<std::mutex> lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!changed_.wait_until(lock, deadline, [&] { return raises_.load() > seen; }))
    return std::nullopt;
  return value_.load();
}

std::optional<bool> RunFlags::waitForStop(std::chrono::nanoseconds timeout) const {
  // The count is read at the call: after three earlier raises, the fourth is what ends this wait.
  return stop.waitFor(timeout, stop.raises());
}

std::optional<bool> RunFlags::waitForStop(std::chrono::nanoseconds timeout, uint64_t seen) const {
  return stop.waitFor(timeout, seen);
}

}  // namespace messaging

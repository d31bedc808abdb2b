// The run flags: the few values that the inbound handler (on the realtime
// client's event thread) and the driver (on the main thread) share. One copy
// lives for the whole run, owned by the driver and passed by reference.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace messaging {

// A notification carrying one boolean. Raising it returns at once: it stores
// the value and wakes a waiter, if any; nobody has to be listening.
class StopSignal {
 public:
  // Safe from any thread; never waits for a reader. The lock taken here is
  // only ever held for a few instructions, never across a wait.
  void raise(bool value);

  // How many times it has been raised so far.
  uint64_t raises() const;
  // The value of the latest raise, or nothing before the first one.
  std::optional<bool> latest() const;

  // Waits until the number of raises exceeds `seen` or `timeout` passes.
  // Returns the latest raised value, or nothing on timeout.
  std::optional<bool> waitFor(std::chrono::nanoseconds timeout, uint64_t seen) const;

 private:
  std::atomic<uint64_t> raises_{0};
  std::atomic<bool> value_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
};

struct RunFlags {
  // 2 until the platform confirms a reset, then 1 for the rest of the run.
  std::atomic<int> verifyType{2};
  // 0 until the operator chooses 1, 2 or 3.
  std::atomic<int> computeType{0};
  std::atomic<bool> computeTypeExisted{false};
  std::atomic<bool> shouldPromptForConfirmation{false};
  StopSignal stop;

  // Sleeps for `timeout`, or less when `stop` is raised after this call
  // began. Returns the raised value, or nothing when the full time passed.
  std::optional<bool> waitForStop(std::chrono::nanoseconds timeout) const;
  // The same, counting raises after the first `seen` ones (see
  // StopSignal::raises), so a raise that came before the call also ends it.
  std::optional<bool> waitForStop(std::chrono::nanoseconds timeout, uint64_t seen) const;
};

}  // namespace messaging

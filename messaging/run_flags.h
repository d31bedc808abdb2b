// The run flags: the few values that the inbound handler (on the realtime
// client's event thread) and the driver (on the main thread) share. One copy
// lives for the whole run, owned by the driver and passed by reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace messaging {

// A notification carrying one boolean. Raising it returns at once: it stores
// the value; nobody has to be listening.
class StopSignal {
 public:
  // Safe from any thread; never waits for a reader. The lock taken here is
  // only ever held for a few instructions.
  void raise(bool value);

  // How many times it has been raised so far.
  uint64_t raises() const;
  // The value of the latest raise, or nothing before the first one.
  std::optional<bool> latest() const;

 private:
  std::atomic<uint64_t> raises_{0};
  std::atomic<bool> value_{false};
  mutable std::mutex mutex_;
};

struct RunFlags {
  // 2 until the platform confirms a reset, then 1 for the rest of the run.
  std::atomic<int> verifyType{2};
  // 0 until the operator chooses 1, 2 or 3.
  std::atomic<int> computeType{0};
  std::atomic<bool> computeTypeExisted{false};
  std::atomic<bool> shouldPromptForConfirmation{false};
  StopSignal stop;
};

}  // namespace messaging

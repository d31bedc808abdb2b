#include "messaging/run_flags.h"

namespace messaging {

void StopSignal::raise(bool value) {
  // Under the lock so that latest() sees the value and the count together.
  std::lock_guard<std::mutex> lock(mutex_);
  value_.store(value);
  raises_.fetch_add(1);
}

uint64_t StopSignal::raises() const { return raises_.load(); }

std::optional<bool> StopSignal::latest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (raises_.load() == 0) return std::nullopt;
  return value_.load();
}

}  // namespace messaging

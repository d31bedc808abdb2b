#include "messaging/ping_watch.h"

#include <algorithm>

namespace messaging {

void PingWatch::start(std::chrono::seconds interval, std::function<void()> missed) {
  stop();
  interval_ = interval;
  missed_ = std::move(missed);
  ping();
  arm();
}

// A ping only moves the deadline: the one timer is re-armed when it fires
// before the deadline, so a flood of pings costs no timers.
void PingWatch::arm() {
  const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                             due() - std::chrono::steady_clock::now());
  timer_ = OneShot::start(io_, std::chrono::ceil<std::chrono::milliseconds>(left),
                          [this] { fired(); });
}

void PingWatch::fired() {
  if (std::chrono::steady_clock::now() < due()) return arm();
  if (missed_) missed_();
}

}  // namespace messaging

// The server's pings on a connected session: each must come within the
// server's interval plus the allowed delay, or the session counts as lost.
// Used on the client's I/O thread only.
#pragma once

#include <chrono>
#include <functional>

#include "messaging/asio_fwd.h"
#include "messaging/waiters.h"

namespace messaging {

class PingWatch {
 public:
  PingWatch(boost::asio::io_context& io, std::chrono::milliseconds maxDelay)
      : io_(io), maxDelay_(maxDelay) {}

  // Watches from now; `missed` runs once, when a ping is late.
  void start(std::chrono::seconds interval, std::function<void()> missed);
  void ping() { last_ = std::chrono::steady_clock::now(); }
  void stop() { cancel(timer_); }

 private:
  std::chrono::steady_clock::time_point due() const { return last_ + interval_ + maxDelay_; }
  void arm();
  void fired();

  boost::asio::io_context& io_;
  std::chrono::milliseconds maxDelay_;
  std::chrono::seconds interval_{0};
  std::chrono::steady_clock::time_point last_;
  std::function<void()> missed_;
  Timer timer_;
};

}  // namespace messaging

// TCP connection to the first of a host's addresses that answers (RFC 8305):
// the addresses are tried in turn, both families interleaved, each attempt
// starting when the one before it failed or 250 ms after it began, whichever
// comes first. The first completed handshake wins and the other attempts are
// closed. Everything ends at the deadline.
//
// Lives on one io_context's thread, like the transport that uses it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace messaging {

inline constexpr std::chrono::milliseconds kAttemptDelay{250};

// The order of the attempts: the first address's family first, then the two
// families alternating, each in the order given.
std::vector<boost::asio::ip::tcp::endpoint> attemptOrder(
    const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

class ConnectRace {
 public:
  // The winner's socket, or the first attempt's error (beast's timeout at the
  // deadline). Runs once, never inside start().
  using Handler = std::function<void(boost::system::error_code, boost::asio::ip::tcp::socket)>;

  static std::shared_ptr<ConnectRace> start(boost::asio::io_context& io,
                                            std::vector<boost::asio::ip::tcp::endpoint> endpoints,
                                            std::chrono::steady_clock::time_point deadline,
                                            Handler done,
                                            std::chrono::milliseconds delay = kAttemptDelay);
  virtual ~ConnectRace() = default;
  // Closes every attempt; `done` is not called afterwards.
  virtual void cancel() = 0;
};

}  // namespace messaging

/*
 * Races TCP connects over an interleaved list of endpoints and hands the outcome to one callback.
 * Starting a race arms the deadline and launches the first attempt; a stagger timer or a failed
 * attempt launches the next. A win, the last failure, the deadline and a cancel all converge on
 * finish, whose flag makes whatever completes later a no-op.
 */
#include "messaging/happy_eyeballs.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <optional>

namespace messaging {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

class Race final : public ConnectRace, public std::enable_shared_from_this<Race> {
 public:
  Race(asio::io_context& io, std::vector<tcp::endpoint> endpoints, Handler done,
       std::chrono::milliseconds delay)
      : io_(io),
        endpoints_(attemptOrder(endpoints)),
        done_(std::move(done)),
        delay_(delay),
        deadline_(io),
        next_(io) {}

  // Separate from the constructor because weak_from_this and shared_from_this work only once a
  // shared_ptr owns the object.
  void begin(std::chrono::steady_clock::time_point deadline) {
    deadline_.expires_at(deadline);
    deadline_.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      self->finish(boost::beast::error::timeout, std::nullopt);
    });
    if (endpoints_.empty()) {
      // Posted, so the handler does not run before the caller has the race in hand.
      asio::post(io_, [self = shared_from_this()] {
        self->finish(asio::error::host_not_found, std::nullopt);
      });
      return;
    }
    startNext();
  }

  void cancel() override {
    // Dropping the handler first lets finish close everything without reporting.
    done_ = nullptr;
    finish({}, std::nullopt);
  }

 private:
  void startNext() {
    if (finished_ || started_ == endpoints_.size()) return;
    size_t index = started_++;
    auto socket = std::make_shared<tcp::socket>(io_);
    attempts_.push_back(socket);
    // A pending connect keeps the race alive, while the timers hold it only weakly.
    auto self = shared_from_this();
    socket->async_connect(endpoints_[index], [self, socket](error_code ec) {
      self->attemptEnded(ec, socket);
    });
    if (started_ < endpoints_.size()) {
      next_.expires_after(delay_);
      next_.async_wait([weak = weak_from_this()](error_code ec) {
        if (auto race = weak.lock(); race && !ec) race->startNext();
      });
    }
  }

  void attemptEnded(error_code ec, const std::shared_ptr<tcp::socket>& socket) {
    if (finished_) return;
    if (!ec) {
      // Moved out before finish, so the closing loop finds this entry no longer open and leaves
      // the connection alone.
      tcp::socket won = std::move(*socket);
      return finish({}, std::move(won));
    }
    if (!firstError_) firstError_ = ec;
    ++failed_;
    // With three endpoints and two under way, one failure starts the third at once, though the
    // other is still pending; the error is reported only when the failure count reaches three.
    if (started_ < endpoints_.size()) {
      next_.cancel();
      return startNext();
    }
    if (failed_ == endpoints_.size()) finish(*firstError_, std::nullopt);
  }

  void finish(error_code ec, std::optional<tcp::socket> won) {
    if (finished_) return;
    finished_ = true;
    deadline_.cancel();
    next_.cancel();
    for (auto& s : attempts_) {
      error_code ignored;
      if (s->is_open()) s->close(ignored);
    }
    attempts_.clear();
    if (auto done = std::move(done_)) {
      // The handler takes a socket by value, so a failure passes an unopened one.
      if (!won) won.emplace(io_);
      done(ec, std::move(*won));
    }
  }

  asio::io_context& io_;
  std::vector<tcp::endpoint> endpoints_;
  Handler done_;
  std::chrono::milliseconds delay_;
  asio::steady_timer deadline_;
  asio::steady_timer next_;
  std::vector<std::shared_ptr<tcp::socket>> attempts_;
  size_t started_ = 0;
  size_t failed_ = 0;
  std::optional<error_code> firstError_;
  bool finished_ = false;
};

}  // namespace

std::vector<tcp::endpoint> attemptOrder(const std::vector<tcp::endpoint>& endpoints) {
  if (endpoints.empty()) return {};
  const bool firstV6 = endpoints.front().address().is_v6();
  std::vector<tcp::endpoint> first, second, out;
  for (const auto& e : endpoints) (e.address().is_v6() == firstV6 ? first : second).push_back(e);
  // The longer family's surplus goes last: A6, B6, C6, D4 becomes A6, D4, B6, C6.
  for (size_t i = 0; i < first.size() || i < second.size(); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < second.size()) out.push_back(second[i]);
  }
  return out;
}

std::shared_ptr<ConnectRace> ConnectRace::start(asio::io_context& io,
                                                std::vector<tcp::endpoint> endpoints,
                                                std::chrono::steady_clock::time_point deadline,
                                                Handler done, std::chrono::milliseconds delay) {
  auto race = std::make_shared<Race>(io, std::move(endpoints), std::move(done), delay);
  race->begin(deadline);
  return race;
}

}  // namespace messaging

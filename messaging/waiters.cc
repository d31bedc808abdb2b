/*
 * Runs one-shot timers on Asio and, on top of them, waiters that are called at most once, by
 * resolve() or by their own limit, whichever comes first.
 */
#include "messaging/waiters.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "messaging/texts.h"

namespace messaging {
namespace {

class AsioOneShot final : public OneShot {
 public:
  explicit AsioOneShot(boost::asio::io_context& io) : timer_(io) {}
  void cancel() override {
    live_ = false;
    timer_.cancel();
  }

  boost::asio::steady_timer timer_;
  bool live_ = true;
};

}  // namespace

std::shared_ptr<OneShot> OneShot::start(boost::asio::io_context& io,
                                        std::chrono::milliseconds delay,
                                        std::function<void()> fn) {
  auto t = std::make_shared<AsioOneShot>(io);
  t->timer_.expires_after(delay);
  // The handler holds t, so the timer stays alive even when fn cancels it, and dropping a Timer
  // without cancel() does not stop it.
  t->timer_.async_wait([t, fn = std::move(fn)](boost::system::error_code ec) {
    if (ec || !t->live_) return;
    t->live_ = false;
    fn();
  });
  return t;
}

void cancel(Timer& t) {
  if (t) t->cancel();
  t.reset();
}

void Waiters::wait(boost::asio::io_context& io, std::chrono::milliseconds limit, Waiter fn) {
  uint64_t id = ++lastId_;
  table_.put(id, std::move(fn));
  table_.expireAfter(io, id, limit, [](Waiter w) {
    std::string e(texts::kTimeout);
    w(&e);
  });
}

void Waiters::resolve(const std::string* error) {
  // takeAll empties the table first, so a waiter that calls wait() again from here joins the next
  // round.
  for (Waiter& w : table_.takeAll()) w(error);
}

}  // namespace messaging

/*
 * Arms timers whose pending handlers own them, and files every waiting callback under a fresh id.
 * Either the callback's limit or resolve() takes it out of the table, whichever comes first, so it
 * is called once.
 */
#include "messaging/waiters.h"

#include "messaging/texts.h"

namespace messaging {

std::shared_ptr<OneShot> OneShot::start(boost::asio::io_context& io,
                                        std::chrono::milliseconds delay,
                                        std::function<void()> fn) {
  auto t = std::shared_ptr<OneShot>(new OneShot(io));
  t->timer_.expires_after(delay);
  t->timer_.async_wait([t, fn = std::move(fn)](boost::system::error_code ec) {
    if (ec || !t->live_) return;
    t->live_ = false;
    fn();
  });
  return t;
}

void OneShot::cancel() {
  live_ = false;
  timer_.cancel();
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
  // takeAll() empties the table before the first call, so a callback may wait() again without
  // joining this round.
  for (Waiter& w : table_.takeAll()) w(error);
}

}  // namespace messaging

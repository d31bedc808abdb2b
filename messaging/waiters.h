// One-shot timers, and the tables of callbacks that wait under an id until they
// are answered or their time runs out. Used on the client's I/O thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "messaging/asio_fwd.h"

namespace messaging {

// A timer whose callback never runs once cancelled, even when it had already
// expired and was waiting to be run. The Asio timer behind it lives in
// waiters.cc.
class OneShot {
 public:
  static std::shared_ptr<OneShot> start(boost::asio::io_context& io,
                                        std::chrono::milliseconds delay, std::function<void()> fn);
  virtual ~OneShot() = default;
  virtual void cancel() = 0;
};
using Timer = std::shared_ptr<OneShot>;

// Cancels and forgets `t`; an empty timer is accepted.
void cancel(Timer& t);

// Callbacks kept under an id until taken. An entry given a limit is taken by
// its timer when the limit runs out first. The table must outlive its timers'
// I/O context runs.
template <class Fn>
class TimedTable {
 public:
  void put(uint64_t id, Fn fn) { entries_[id] = Entry{std::move(fn), nullptr}; }

  // After `limit`, an entry still here is taken and handed to `expired`.
  void expireAfter(boost::asio::io_context& io, uint64_t id, std::chrono::milliseconds limit,
                   std::function<void(Fn)> expired) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    it->second.timer = OneShot::start(io, limit, [this, id, expired = std::move(expired)] {
      if (std::optional<Fn> fn = take(id)) expired(std::move(*fn));
    });
  }

  // The entry's callback, its timer cancelled; nullopt when there is none.
  std::optional<Fn> take(uint64_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    Entry e = std::move(it->second);
    entries_.erase(it);
    cancel(e.timer);
    return std::move(e.fn);
  }

  // Every callback, in id order, with the table left empty.
  std::vector<Fn> takeAll() {
    std::map<uint64_t, Entry> all = std::move(entries_);
    entries_.clear();
    std::vector<Fn> out;
    for (auto& [id, e] : all) {
      cancel(e.timer);
      out.push_back(std::move(e.fn));
    }
    return out;
  }

 private:
  struct Entry {
    Fn fn;
    Timer timer;
  };
  std::map<uint64_t, Entry> entries_;
};

// Null on success, else the error text.
using Waiter = std::function<void(const std::string* error)>;

// Operations waiting for a state (the connection, a subscription).
class Waiters {
 public:
  // `fn` learns the outcome from resolve(), or "timeout" after `limit`.
  void wait(boost::asio::io_context& io, std::chrono::milliseconds limit, Waiter fn);
  // Calls every waiter with `error` (null: success).
  void resolve(const std::string* error);

 private:
  TimedTable<Waiter> table_;
  uint64_t lastId_ = 0;
};

}  // namespace messaging

/*
 * Hands calls to one worker thread: push appends under the mutex, run takes items out in order,
 * and stop lets the thread finish what is queued.
 */
#include "messaging/event_queue.h"


namespace messaging {

// thread_ is declared last, so the mutex and deque exist before run touches them.
EventQueue::EventQueue() : thread_([this] { run(); }) {}

EventQueue::~EventQueue() {
  stop();
  join();
}

bool EventQueue::push(std::function<void()> handler, std::function<void()> done) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return false;
    items_.push_back({std::move(handler), std::move(done)});
  }
  cv_.notify_one();
  return true;
}

void EventQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cv_.notify_one();
}

void EventQueue::join() {
  if (thread_.joinable() && !onEventThread()) thread_.join();
}

void EventQueue::run() {
  for (;;) {
    Item item;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopped_ || !items_.empty(); });
      if (items_.empty()) return;
      item = std::move(items_.front());
      items_.pop_front();
    }
    // Called unlocked, so a handler may itself push.
    if (item.handler) item.handler();
    if (item.done) item.done();
  }
}

}  // namespace messaging

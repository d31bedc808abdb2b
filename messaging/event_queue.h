// The client's event thread: a FIFO of handler calls run one at a time on a
// thread of its own, in the order they were queued.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace messaging {

class EventQueue {
 public:
  EventQueue();
  ~EventQueue();  // stops and joins
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Queues `handler`; `done` (may be empty) runs on the event thread right after
  // it. Returns false, queuing nothing, once the queue is stopped.
  bool push(std::function<void()> handler, std::function<void()> done = {});
  // Accepts nothing more; the thread ends after the calls already queued.
  void stop();
  // Waits for the thread to end (after stop). Not from the event thread.
  void join();
  bool onEventThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct Item {
    std::function<void()> handler;
    std::function<void()> done;
  };
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  bool stopped_ = false;
  std::thread thread_;
};

// A handler call with its arguments bound, ready to queue; empty when there is
// no handler.
inline std::function<void()> boundEvent(const std::function<void(uint32_t, std::string_view)>& f,
                                        uint32_t code, std::string_view reason) {
  if (!f) return {};
  return [f, code, r = std::string(reason)] { f(code, r); };
}
inline std::function<void()> boundEvent(const std::function<void(std::string_view)>& f,
                                        std::string text) {
  if (!f) return {};
  return [f, t = std::move(text)] { f(t); };
}

}  // namespace messaging

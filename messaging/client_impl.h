// Client::Impl, the inside of a Client: the connection state machine and the
// bridge between the caller's threads and the I/O thread. Private to the
// client's sources.
//
// client.cc: the operations, the thread bridge (events, call/await), the
// commands, the reading of the session and the public Client and Subscription
// members.
// client_connection.cc: the connection state machine (dial ... whenConnected):
// the connection's state changes there, in the moveTo... members, apart from
// connectOp starting the first attempt.
// Subscriptions keep their own state (subscription_machine.h).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "messaging/client.h"
#include "messaging/event_queue.h"
#include "messaging/frame_lines.h"
#include "messaging/ping_watch.h"
#include "messaging/protocol.h"
#include "messaging/proxy.h"
#include "messaging/requests.h"
#include "messaging/subscription_machine.h"
#include "messaging/transport.h"
#include "messaging/url.h"
#include "messaging/waiters.h"

namespace messaging {

// The outcome of an operation: nullopt on success, else the error text.
using Done = std::function<void(common::Status)>;

class Client::Impl final : private SubscriptionHost, private FrameLines::Host {
 public:
  Impl(ClientConfig config, ClientEvents events);
  ~Impl();

  // On the I/O thread.
  std::optional<OpenFailure> lastOpenFailure() const { return lastOpenFailure_; }

  // Runs `fn` on the I/O thread and returns its result.
  template <class F>
  auto call(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (std::this_thread::get_id() == ioThread_.get_id()) return fn();
    std::promise<R> p;
    auto f = p.get_future();
    boost::asio::post(io_, [&] {
      if constexpr (std::is_void_v<R>) {
        fn();
        p.set_value();
      } else {
        p.set_value(fn());
      }
    });
    return f.get();
  }

  // Starts `start(done)` on the I/O thread and waits until it calls done.
  common::Status await(std::function<void(Done)> start,
                       std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // ---- operations (I/O thread)

  void connectOp(Done done);
  void disconnectOp(Done done);
  void closeOp(Done done);
  Subscription* newSubscriptionOp(std::string channel, SubscriptionTokenSource tokens,
                                  SubscriptionEvents events, std::string* error);
  common::Status subscribeOp(const std::string& channel);
  common::Status unsubscribeOp(const std::string& channel);
  // Waits for the subscription, then the connection, then the reply.
  void publishOp(const std::string& channel, std::string data, Done done);

  ClientState state() const { return state_; }
  SubscriptionState subState(const std::string& channel);

  const ClientConfig& config() const { return config_; }

 private:
  struct Held {
    std::unique_ptr<SubscriptionMachine> machine;
    std::unique_ptr<Subscription> handle;
  };

  SubscriptionMachine* find(const std::string& channel);

  void publishWhenConnected(const std::string& channel, const std::string& data, Done done);

  // ---- what subscriptions ask of the client

  bool connected() const override { return state_ == ClientState::kConnected; }
  uint64_t generation() const override { return generation_; }
  void subscribeTimedOut() override;
  void unsubscribeFailed() override;

  // ---- events

  // Queues a handler that this path waits for: `then` runs on the I/O thread
  // after the handler, and no further frame is processed until it has. With no
  // handler, or once the queue is stopped, `then` runs at once.
  void emitSync(std::function<void()> handler, std::function<void()> then) override;
  void emitAsync(std::function<void()> handler) override {
    if (handler) queue_.push(std::move(handler));
  }

  // ---- commands

  // Sends a command and routes its reply (or the failure) to `cb`. `written`
  // (may be empty) learns whether the frame left.
  void sendCommand(const std::function<std::string(uint32_t)>& encode, ReplyCallback cb) override;
  void sendCommand(const std::function<std::string(uint32_t)>& encode, ReplyCallback cb,
                   std::function<void(bool)> written);
  void writeFrame(std::string frame);
  static Disconnect writeError();

  // ---- connection (client_connection.cc)

  // Opens a session while connecting. `done` (may be empty) learns the
  // opening's error, or nullopt once the connect command is written.
  void dial(Done done);
  void onOpened(const std::shared_ptr<Transport>& t, Done done, std::optional<std::string> cause);
  void startSession(const std::shared_ptr<Transport>& t, Done done);
  void onSessionEnded(const std::shared_ptr<Transport>& session, std::optional<Disconnect> d);
  void onConnectWritten(bool ok, Done done);
  // The error event, then the next attempt while still connecting.
  void reportAndRetry(std::string event, std::string error, Done done);
  void onConnectReply(const std::shared_ptr<Transport>& t, const Reply* r, const CommandError* e);
  void afterConnectError(const std::shared_ptr<Transport>& t, const CommandError& err);
  void moveToConnected(const std::shared_ptr<Transport>& t, const ConnectResult& res);
  void afterConnected(const std::shared_ptr<Transport>& t, const ConnectResult& res);
  void refreshConnection();
  void scheduleReconnect();
  // Ends the session `t` as `d` says, unless it is no longer the current one.
  void endSession(const std::shared_ptr<Transport>& t, const Disconnect& d);
  void handleDisconnect(const Disconnect& d);
  void closeTransport(std::function<void()> closed);
  // The first half of leaving the connected or connecting state: the session
  // (or opening) closes, its timers, commands and waits end, and every
  // subscription goes back to subscribing.
  void dropConnection(ClientState next, std::function<void()> closed);
  void moveToConnecting(uint32_t code, const std::string& reason);
  void moveToDisconnected(uint32_t code, const std::string& reason,
                          std::function<void()> closed = {});
  void disconnectCalled(std::function<void()> closed);
  // The server wants a fresh connection token, and there is no way to get one.
  void unauthorized();
  void moveToClosed();
  // `fn` learns when the client is connected (or cannot be, or the reply timeout passed).
  void whenConnected(Waiter fn);
  // Trust material is read at the first secure connect, once for the process.
  std::shared_ptr<boost::asio::ssl::context> tlsContext();

  // ---- reading

  Transport* session() override { return transport_.get(); }
  bool handlerOut() const override { return pendingSync_ > 0; }
  void handleMalformed() override { handleDisconnect(decodeError()); }
  void handleEnd(const std::shared_ptr<Transport>& t, const Disconnect& end) override {
    endSession(t, end);
  }
  static Disconnect decodeError();
  void onFrame(const std::shared_ptr<Transport>& t, std::string frame);
  void handleReply(const Reply& r) override;
  void onPing();
  // One synchronous event for the run: the handlers of the subscribed
  // channels run in order on the event thread.
  void deliverPublications(const std::vector<Push>& run) override;


  ClientConfig config_;
  ClientEvents events_;
  std::optional<Url> url_;
  ProxyEnv proxyEnv_;
  std::shared_ptr<boost::asio::ssl::context> tls_;

  // Before everything that holds a timer, so that it outlives them.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  EventQueue queue_;

  ClientState state_ = ClientState::kDisconnected;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Transport> dialing_;
  std::optional<OpenFailure> lastOpenFailure_;  // the latest failed opening
  uint64_t generation_ = 0;
  Requests requests_;
  int reconnectAttempts_ = 0;
  Timer reconnectTimer_;
  Timer refreshTimer_;
  PingWatch pings_;
  bool sendPong_ = false;
  bool refreshRequired_ = false;
  Waiters connectWaiters_;  // publishes waiting for connected
  std::map<std::string, Held> subs_;
  FrameLines frameLines_{*this};
  bool pongSentForFrame_ = false;
  int pendingSync_ = 0;

  std::thread ioThread_;  // last: starts once everything above exists
};

}  // namespace messaging

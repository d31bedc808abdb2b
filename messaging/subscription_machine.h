// The state machine of one subscription: unsubscribed, subscribing, subscribed.
//
// Every change of a subscription's state happens here, in the moveTo...
// members: subscribe() and unsubscribe() (the operations), the subscribe reply
// (onSubscribeReply), the server's unsubscribe push (serverUnsubscribed), a
// refresh refused for good (afterRefreshError), and the client's connection
// going (connectionLost) or the client closing (clientClosed). The client
// calls these; the machine reaches back only through SubscriptionHost.
//
// Used on the client's I/O thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "messaging/asio_fwd.h"
#include "messaging/client.h"
#include "messaging/protocol.h"
#include "messaging/requests.h"
#include "messaging/waiters.h"

namespace messaging {

// What a subscription needs from its client.
class SubscriptionHost {
 public:
  virtual bool connected() const = 0;
  // Counts connections: a reply from an earlier one is stale.
  virtual uint64_t generation() const = 0;
  virtual void sendCommand(const std::function<std::string(uint32_t id)>& encode,
                           ReplyCallback cb) = 0;
  // Queues a handler the caller waits for: `then` runs after it (see client.cc).
  virtual void emitSync(std::function<void()> handler, std::function<void()> then) = 0;
  virtual void emitAsync(std::function<void()> handler) = 0;
  // The subscribe reply did not come in time: the session ends and the client reconnects.
  virtual void subscribeTimedOut() = 0;
  // The server did not confirm an unsubscribe: the client starts afresh.
  virtual void unsubscribeFailed() = 0;

 protected:
  ~SubscriptionHost() = default;
};

class SubscriptionMachine {
 public:
  SubscriptionMachine(SubscriptionHost& host, boost::asio::io_context& io,
                      const ClientConfig& config, std::string channel,
                      SubscriptionTokenSource tokens, SubscriptionEvents events);
  SubscriptionMachine(const SubscriptionMachine&) = delete;
  SubscriptionMachine& operator=(const SubscriptionMachine&) = delete;

  const std::string& channel() const { return channel_; }
  SubscriptionState state() const { return state_; }

  // The subscribe operation: subscribing, and the command once connected.
  void subscribe();
  // To unsubscribed; with `tellServer`, the unsubscribe command when connected.
  void unsubscribe(uint32_t code, const std::string& reason, bool tellServer);
  // Sends the subscribe command, when subscribing and none is in flight: the
  // first one, and each one after a connection, a push or a retry.
  void sendSubscribe();
  void connectionLost();
  // The client is closed for good: unsubscribed, and every wait fails.
  void clientClosed();
  // The server's unsubscribe push.
  void serverUnsubscribed(uint32_t code, const std::string& reason);
  // `fn` learns when the subscription is subscribed (or cannot be, or the reply timeout passed).
  void whenSubscribed(Waiter fn);
  // The publication handler bound to `data`; empty unless subscribed.
  std::function<void()> publicationEvent(const std::string& data) const;

 private:
  void onSubscribeReply(const Reply* reply, const CommandError* error, uint64_t generation);
  void subscribeFailed(const CommandError& error);
  void afterSubscribeError(const CommandError& error);
  void scheduleResubscribe();
  void scheduleRefresh(std::chrono::seconds delay);
  void refresh();
  void onRefreshReply(const Reply* reply, const CommandError* error);
  void afterRefreshError(const CommandError& error);

  void moveToSubscribed(const ExpiryResult& expiry, uint64_t generation);
  void moveToSubscribing(uint32_t code, const std::string& reason);
  void moveToUnsubscribed(uint32_t code, const std::string& reason);
  // Both of the above: timers stopped, the state set, its event when it changed.
  void leaveSubscribed(SubscriptionState next,
                       const std::function<void(uint32_t, std::string_view)>& event, uint32_t code,
                       const std::string& reason);

  SubscriptionHost& host_;
  boost::asio::io_context& io_;
  const ClientConfig& config_;
  std::string channel_;
  SubscriptionTokenSource tokens_;
  SubscriptionEvents events_;
  SubscriptionState state_ = SubscriptionState::kUnsubscribed;
  std::string token_;  // held across reconnects; dropped when the server says it expired
  int resubscribeAttempts_ = 0;
  Timer resubscribeTimer_;
  Timer refreshTimer_;
  bool inflight_ = false;
  Waiters waiters_;  // publishes waiting for subscribed
};

}  // namespace messaging

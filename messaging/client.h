// A client of the realtime server's JSON protocol with its subscriptions.
//
// States: a client is disconnected, connecting, connected or closed; a
// subscription unsubscribed, subscribing or subscribed. The client reconnects
// and resubscribes by itself with a jittered backoff.
//
// Threads: the operations may be called from any thread but the event thread.
// Each client runs one I/O thread (socket, timers, all state) and one event
// thread that runs every handler of the client and its subscriptions in order.
// The connecting, connected, error, subscribed, subscription error and
// publication events are synchronous: the client goes no further along that
// path (and handles no further frame, though it may read a few ahead) until
// the handler has returned. The disconnected, subscribing and unsubscribed
// events are not waited for.
//
// Where state changes: the client's own in client_connection.cc (the
// moveTo... members of Client::Impl, declared in client_impl.h); a
// subscription's in subscription_machine.h, the one class that changes it.
// Commands waiting for replies are in requests.h.
#pragma once

#include "common/status.h"
#include "messaging/open_failure.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace messaging {

struct ClientConfig {
  std::string endpoint;  // ws:// or wss:// URL
  std::string token;     // connection token, fixed for the client's life
  std::string name;      // client name in the connect command; empty: the default
  std::chrono::milliseconds replyTimeout{5000};  // each reply; waits for connection, subscription
  std::chrono::milliseconds writeTimeout{1000};  // each frame
  std::chrono::milliseconds openTimeout{1000};   // TCP, proxy CONNECT, TLS and the upgrade
  std::chrono::milliseconds lookupTimeout{5000};  // the name lookup, before the opening's limit
  std::chrono::milliseconds maxServerPingDelay{10000};
  std::chrono::milliseconds minReconnectDelay{200};
  std::chrono::milliseconds maxReconnectDelay{20000};
  // Uniform in [0, 1) for the backoff jitter; empty: a seeded generator.
  std::function<double()> random;
  // Learns each completed stage of an opening and how long it took, on the
  // I/O thread (may be empty).
  std::function<void(OpenStage, std::chrono::microseconds took)> onOpenStage;
  // Proxy variables; empty: the process environment.
  std::function<std::optional<std::string>(const std::string&)> env;
};

struct ClientEvents {
  std::function<void(uint32_t code, std::string_view reason)> onConnecting;
  std::function<void(std::string_view clientId, std::string_view version)> onConnected;
  std::function<void(uint32_t code, std::string_view reason)> onDisconnected;
  std::function<void(std::string_view error)> onError;
};

struct SubscriptionEvents {
  std::function<void(std::string_view channel)> onSubscribed;
  std::function<void(uint32_t code, std::string_view reason)> onSubscribing;
  std::function<void(std::string_view error)> onError;
  std::function<void(uint32_t code, std::string_view reason)> onUnsubscribed;
  std::function<void(std::string_view data)> onPublication;
};

// Returns a subscription token for the channel, or nullopt to refuse ("unauthorized").
// Runs on the client's I/O thread.
using SubscriptionTokenSource = std::function<std::optional<std::string>(std::string_view channel)>;

enum class ClientState { kDisconnected, kConnecting, kConnected, kClosed };
enum class SubscriptionState { kUnsubscribed, kSubscribing, kSubscribed };

class Subscription;

class Client {
 public:
  Client(ClientConfig config, ClientEvents events);
  // Closes, then waits for the client's threads.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connecting event, then opens the WebSocket and sends the connect command.
  // Returns the opening's error ("error dial: ..."); a new attempt is then
  // scheduled. Does not wait for the connect reply.
  common::Status connect();
  // Where and why the latest opening failed; nullopt when none has.
  std::optional<OpenFailure> lastOpenFailure();
  // Error "client closed" when closed.
  common::Status disconnect();
  // For good; queued events still run, but this does not wait for them.
  void close();
  ClientState state();

  // nullptr with *error "duplicate subscription" for a channel already held.
  // The subscription belongs to the client and lives as long as it.
  Subscription* newSubscription(std::string channel, SubscriptionTokenSource tokens,
                                SubscriptionEvents events, std::string* error);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class Subscription {
 public:
  const std::string& channel() const { return channel_; }
  // Error "client closed" when the client is closed. Returns at once.
  common::Status subscribe();
  common::Status unsubscribe();
  // Waits for the subscription, the connection and the reply (each up to the
  // read timeout). `data` is sent as raw JSON without its line feeds.
  common::Status publish(std::string_view data);
  SubscriptionState state();

 private:
  friend class Client::Impl;
  Subscription(Client::Impl* client, std::string channel)
      : client_(client), channel_(std::move(channel)) {}
  Client::Impl* client_;
  std::string channel_;
};

}  // namespace messaging

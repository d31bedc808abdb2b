// The agent's realtime link: one client connected to the platform's realtime
// server and one subscription to the worker's private channel. Every event of
// the client and the subscription writes its line on the plain log; inbound
// publications go to the handler given to createSubscription. Each operation
// says whether it worked with a common::Status, the error's text when not.
//
// All operations are called from one thread (the driver's main thread).
// Handlers run on the client's event thread, one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"

namespace messaging {

struct LinkOptions {
  std::string endpoint;    // wss:// (or ws://) URL of the realtime server
  std::string signingKey;  // the 36-character token key
  // Client timing; the defaults are the ones the platform expects. Tests shorten them.
  std::chrono::milliseconds replyTimeout{5000};      // replies, waits for connection/subscription
  std::chrono::milliseconds writeTimeout{1000};      // one frame
  std::chrono::milliseconds openTimeout{1000};       // TCP + proxy + TLS + upgrade
  std::chrono::milliseconds lookupTimeout{5000};     // the name lookup, before the opening
  // How long a failed first opening is tried again, with the reconnect delays
  // (each attempt writes its connecting and error lines); 0: not at all.
  std::chrono::milliseconds connectRetry{0};
  std::chrono::milliseconds maxServerPingDelay{10000};
  std::chrono::milliseconds minReconnectDelay{200};
  std::chrono::milliseconds maxReconnectDelay{20000};
  // Wall clock in seconds since the epoch, for token expiries; empty means the system clock.
  std::function<int64_t()> now;
  // Observes each subscription-token request (tests); may be empty.
  std::function<void(std::string_view channel)> onSubscriptionToken;
  // Proxy variables (tests); empty means the process environment.
  std::function<std::optional<std::string>(const std::string&)> env;
};

class Client;
class Subscription;

// One link: a client and the subscription made on it, with what the client was
// opened with (the subscription tokens are made from it). A value: copies name
// the same client, which only destroyClient frees.
struct RealtimeLink {
  Client* client = nullptr;
  Subscription* subscription = nullptr;  // belongs to the client
  LinkOptions options;
  std::string tokenWorker;
  // Set when the client is dropped at its first connect: its handlers' lines
  // are then not the run's.
  std::shared_ptr<std::atomic<bool>> muted;
};

// Writes the connecting line and opens the WebSocket within the opening limit,
// again after the reconnect delay while `connectRetry` allows. On success
// `link` holds the client, which is still connecting: the server's answer comes
// later. On failure the error is the "error dial: ..." text (or why the
// client's threads could not start); the client is then freed without further
// lines and `link` keeps none.
common::Status initCentrifugoClient(RealtimeLink& link, const LinkOptions& options,
                                    const std::string& tokenWorker);

// Subscribes to the channel `tokenWorker` on the link's client; returns at
// once, with `link.subscription` set. `onPublication` receives the data bytes
// of each publication, on the event thread.
common::Status createSubscription(RealtimeLink& link, const std::string& tokenWorker,
                                  std::function<void(std::string_view)> onPublication);

// Publishes `text` with its line feeds removed on the link's subscription;
// waits for the outcome (at most three 5 s waits).
common::Status publish(const RealtimeLink& link, std::string_view text);

// Writes the failure's line on the plain log. Without a subscription: nothing.
common::Status unsubscribeFromChannel(const RealtimeLink& link);

// Writes the failure's line on the plain log. Without a client: nothing.
common::Status disconnectCentrifugoClient(const RealtimeLink& link);

// Closes the client for good and tells its threads to stop; does not wait for
// queued events. Safe to call twice. The client stays allocated.
void closeClient(const RealtimeLink& link);

// How far one opening of the link gets, without subscribing or publishing: the
// preflight's view. Writes no line.
struct LinkProbe {
  // The stage that failed; kNone when the server accepted the connection token.
  // kProxyRefused: the proxy setting names a proxy the client does not use.
  enum class Stage { kProxyRefused, kName, kTcp, kProxy, kTls, kUpgrade, kToken, kNone };
  Stage failed = Stage::kNone;
  std::string error;     // why it failed
  bool secure = false;   // wss:// (TLS was part of the opening)
  bool viaProxy = false; // through an HTTP proxy (CONNECT)
  // How long each stage that completed took (the token stage: until the server answered).
  std::map<Stage, std::chrono::microseconds> took;
};

// Connects with the worker's connection token, waits for the server's answer
// (within the reply limit), then disconnects.
LinkProbe probeLink(const LinkOptions& options, const std::string& tokenWorker);

// Closes the client, waits for its threads and frees it with its subscription;
// `link` keeps neither. For callers that outlive the client (tests, tools); the
// agent need not call it.
void destroyClient(RealtimeLink& link);

}  // namespace messaging

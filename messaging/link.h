// The agent's realtime link: one client connected to the platform's realtime
// server and one subscription to the worker's private channel. Every event of
// the client and the subscription writes its line on the plain log; inbound
// publications go to the handler given to createSubscription.
//
// All operations are called from one thread (the driver's main thread).
// Handlers run on the client's event thread, one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

// Writes the connecting line and opens the WebSocket within the opening limit,
// again after the reconnect delay while `connectRetry` allows. On failure
// returns nullptr and sets *error to the "error dial: ..." text (or why the
// client's threads could not start); the client is then freed without further
// lines. The returned client is still
// connecting: the server's answer comes later.
Client* initCentrifugoClient(const LinkOptions& options, const std::string& tokenWorker,
                             std::string* error);

// Subscribes to the channel `tokenWorker`; returns at once. `onPublication`
// receives the data bytes of each publication, on the event thread. The
// subscription belongs to the client. nullptr with *error on failure.
Subscription* createSubscription(Client* client, const std::string& tokenWorker,
                                 std::function<void(std::string_view)> onPublication,
                                 std::string* error);

// Publishes `text` with its line feeds removed; waits for the outcome (at most
// three 5 s waits). Returns the error text, or nullopt on success.
std::optional<std::string> publish(Subscription* subscription, std::string_view text);

std::optional<std::string> unsubscribeFromChannel(Subscription* subscription);

// A null client is accepted and does nothing.
std::optional<std::string> disconnectCentrifugoClient(Client* client);

// Closes the client for good and tells its threads to stop; does not wait for
// queued events. Safe to call twice. The client stays allocated.
void closeClient(Client* client);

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

// Closes the client, waits for its threads and frees it with its subscription.
// For callers that outlive the client (tests, tools); the agent need not call it.
void destroyClient(Client* client);

}  // namespace messaging

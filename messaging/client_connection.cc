// The connection state machine of Client::Impl (client_impl.h): opening a
// session, the connect command and its reply, reconnecting with backoff, and
// leaving the connected state. The connection's state changes here, in the
// moveTo... members; only connectOp (client.cc) starts the first attempt.
#include "messaging/client_impl.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "messaging/protocol.h"
#include "messaging/proxy.h"
#include "messaging/texts.h"
#include "messaging/transport.h"
#include "messaging/trust_store.h"

namespace messaging {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

}  // namespace

// Makes one attempt to open a connection, for connectOp and for the reconnect timer, which passes
// an empty done. If the client left the connecting state meanwhile, the attempt is dropped and
// counts as success.
void Client::Impl::dial(Done done) {
  if (state_ != ClientState::kConnecting) {
    if (done) done({});
    return;
  }
  ProxyChoice route = url_ ? proxyFor(*url_, proxyEnv_) : ProxyChoice{};
  if (!url_ || !route.refusal.empty()) {
    // No transport is created here. A missing URL is recorded under the name stage, a refused
    // proxy with the refusal's own text.
    lastOpenFailure_ = OpenFailure{url_ ? OpenStage::kProxyRefused : OpenStage::kName,
                                   url_ ? route.refusal : "malformed ws or wss URL"};
    std::string e = texts::dialError(lastOpenFailure_->text);
    emitSync(boundEvent(events_.onError, texts::transportError(e)), [done, e] {
      if (done) done(common::Status::failure(e));
    });
    return;
  }
  TransportOptions options;
  options.openTimeout = config_.openTimeout;
  options.lookupTimeout = config_.lookupTimeout;
  options.writeTimeout = config_.writeTimeout;
  options.onStage = config_.onOpenStage;
  auto t = Transport::create(io_, tlsContext(), *url_, route.proxy, options);
  // Kept apart from transport_ until the opening succeeds, so closeTransport can abort an opening
  // that has no session yet.
  dialing_ = t;
  t->open([this, t, done](std::optional<OpenFailure> failure) {
    std::optional<std::string> cause;
    if (failure) {
      // A later success does not clear this, so lastOpenFailure keeps telling of the latest
      // opening that failed.
      lastOpenFailure_ = failure;
      cause = failure->text;
    }
    onOpened(t, done, cause);
  });
}

void Client::Impl::onOpened(const std::shared_ptr<Transport>& t, Done done,
                            std::optional<std::string> cause) {
  // By now a disconnect and a new connect may have put another transport in dialing_, which must
  // stay.
  if (dialing_ == t) dialing_.reset();
  if (cause) {
    std::string e = texts::dialError(*cause);
    // The client was disconnected or closed during the opening, so the failure goes to the caller
    // without an error event or a retry.
    if (state_ != ClientState::kConnecting) {
      if (done) done(common::Status::failure(e));
      return;
    }
    return reportAndRetry(texts::transportError(e), e, done);
  }
  if (state_ != ClientState::kConnecting) {
    t->close({});
    if (done) done({});
    return;
  }
  // Set after the server called the token expired. The token is fixed, so sending it again would
  // not help; the client reports the error and goes to disconnected.
  if (refreshRequired_) {
    // The server wants a fresh connection token and there is no way to get one.
    t->close({});
    emitSync(boundEvent(events_.onError, std::string(texts::kNoTokenCallback)), [this, done] {
      unauthorized();
      if (done) done({});
    });
    return;
  }
  startSession(t, done);
}

void Client::Impl::startSession(const std::shared_ptr<Transport>& t, Done done) {
  // Set before the connect command, because sendCommand writes to transport_. The state stays
  // connecting until the reply is accepted.
  transport_ = t;
  frameLines_.clear();
  // The transport keeps its handlers: they must not keep the transport.
  std::weak_ptr<Transport> weak = t;
  t->setHandlers(
      [this, weak](std::string frame) {
        if (auto session = weak.lock()) onFrame(session, std::move(frame));
      },
      [this, weak](std::optional<Disconnect> d) {
        if (auto session = weak.lock()) onSessionEnded(session, d);
      });
  frameLines_.process();  // starts reading
  sendCommand([this](uint32_t id) { return encodeConnect(id, config_.token, config_.name); },
              [this, t](const Reply* r, const CommandError* e) { onConnectReply(t, r, e); },
              [this, done](bool ok) { onConnectWritten(ok, done); });
}

void Client::Impl::onSessionEnded(const std::shared_ptr<Transport>& session,
                                  std::optional<Disconnect> d) {
  Disconnect end = d ? *d
                     : Disconnect{texts::connecting::kTransportClosed,
                                  std::string(texts::kTransportClosed), true};
  frameLines_.end(session, end);
}

void Client::Impl::onConnectWritten(bool ok, Done done) {
  if (ok) {
    // This is where connect() returns success: the command is written, but its reply is still to
    // come.
    if (done) done({});
    return;
  }
  std::string e(texts::kWriteFailed);
  reportAndRetry(texts::connectError(e), e, done);
}

void Client::Impl::reportAndRetry(std::string event, std::string error, Done done) {
  emitSync(boundEvent(events_.onError, std::move(event)), [this, done, error] {
    // Checked again after the handler, since a disconnect may have been called while it ran; done
    // gets the error either way.
    if (state_ == ClientState::kConnecting) scheduleReconnect();
    if (done) done(common::Status::failure(error));
  });
}

void Client::Impl::onConnectReply(const std::shared_ptr<Transport>& t, const Reply* r,
                                  const CommandError* e) {
  if (state_ != ClientState::kConnecting) return;
  if (e && e->kind == CommandError::kWrite) return;  // reported where the write failed
  // A reply with neither an error nor a connect result also counts as a failure, with a default
  // ServerError in its place. The error is copied into err because the continuation may run after
  // r and e are gone.
  if (e || r->error || !r->connect) {
    CommandError err = e ? *e : CommandError::fromServer(r->error.value_or(ServerError{}));
    emitSync(boundEvent(events_.onError, texts::connectError(err.text())),
             [this, t, err] { afterConnectError(t, err); });
    return;
  }
  moveToConnected(t, *r->connect);
}

void Client::Impl::afterConnectError(const std::shared_ptr<Transport>& t, const CommandError& err) {
  t->close({});
  if (transport_ == t) transport_.reset();
  if (state_ != ClientState::kConnecting) return;
  // Tested before permanent(), so an expired token leads to one more opening, which onOpened then
  // ends because of refreshRequired_.
  if (err.tokenExpired()) {
    refreshRequired_ = true;
    scheduleReconnect();
  } else if (err.permanent()) {
    moveToDisconnected(err.server.code, err.server.message);
  } else {
    scheduleReconnect();
  }
}

void Client::Impl::moveToConnected(const std::shared_ptr<Transport>& t, const ConnectResult& res) {
  state_ = ClientState::kConnected;
  if (res.expires) {
    refreshTimer_ =
        OneShot::start(io_, std::chrono::seconds(res.ttl), [this] { refreshConnection(); });
  }
  // Publishes waiting for the connection are released here, before the connected event is queued.
  connectWaiters_.resolve(nullptr);
  std::function<void()> handler;
  if (events_.onConnected) {
    // The handler receives string views, so the closure keeps its own copy of the result for them
    // to point into.
    handler = [f = events_.onConnected, res] { f(res.client, res.version); };
  }
  emitSync(handler, [this, t, res] { afterConnected(t, res); });
}

void Client::Impl::afterConnected(const std::shared_ptr<Transport>& t, const ConnectResult& res) {
  reconnectAttempts_ = 0;
  // The connected handler may have taken long enough for this session to end, or for another to
  // replace it; then neither pings nor subscriptions belong to t.
  if (state_ != ClientState::kConnected || transport_ != t) return;
  if (res.ping > 0) {
    sendPong_ = res.pong;
    pings_.start(std::chrono::seconds(res.ping), [this, t] {
      endSession(t, Disconnect{texts::connecting::kNoPing, std::string(texts::kNoPing), true});
    });
  }
  for (auto& [channel, held] : subs_) held.machine->sendSubscribe();
}

void Client::Impl::refreshConnection() {
  // Connection tokens here never expire; a server that asks anyway cannot be served.
  emitSync(boundEvent(events_.onError, std::string(texts::kNoTokenCallback)), [this] {
    unauthorized();
  });
}

void Client::Impl::scheduleReconnect() {
  // Counted before the delay is computed, so the first retry after a good connection passes 1 to
  // backoffDelay. Cancelling the old timer keeps at most one attempt scheduled.
  ++reconnectAttempts_;
  cancel(reconnectTimer_);
  milliseconds delay = backoffDelay(reconnectAttempts_, config_.random(),
                                    config_.minReconnectDelay, config_.maxReconnectDelay);
  reconnectTimer_ = OneShot::start(io_, delay, [this] {
    reconnectTimer_.reset();
    dial({});
  });
}

// Posted, so callers are never re-entered by the teardown, and the transport is compared only when
// the work runs. If a failed write and a missed ping both report the same session, the first
// clears transport_ and the second is dropped.
void Client::Impl::endSession(const std::shared_ptr<Transport>& t, const Disconnect& d) {
  asio::post(io_, [this, t, d] {
    if (t != transport_) return;
    handleDisconnect(d);
  });
}

void Client::Impl::handleDisconnect(const Disconnect& d) {
  if (d.reconnect) {
    moveToConnecting(d.code, d.reason);
  } else {
    moveToDisconnected(d.code, d.reason);
  }
}

// Detaches the transport before closing it, so its late frames and errors no longer match
// transport_. The callback runs when the session's transport has closed, or is posted when there
// is none; an opening being aborted is not waited for.
void Client::Impl::closeTransport(std::function<void()> closed) {
  frameLines_.clear();
  if (dialing_) {
    dialing_->close({});
    dialing_.reset();
  }
  if (transport_) {
    auto t = std::move(transport_);
    transport_.reset();
    t->close(std::move(closed));
  } else if (closed) {
    asio::post(io_, std::move(closed));
  }
}

void Client::Impl::dropConnection(ClientState next, std::function<void()> closed) {
  closeTransport(std::move(closed));
  // Set before the requests and waiters are failed, so their callbacks see the new state. After a
  // disconnect during connecting, onConnectReply then returns without reporting an error or
  // retrying.
  state_ = next;
  ++generation_;
  cancel(reconnectTimer_);
  cancel(refreshTimer_);
  pings_.stop();
  sendPong_ = false;
  requests_.failAll();
  std::string err(texts::kClientDisconnected);
  connectWaiters_.resolve(&err);
  for (auto& [channel, held] : subs_) held.machine->connectionLost();
}

void Client::Impl::moveToConnecting(uint32_t code, const std::string& reason) {
  // A loss while still connecting is ignored here, because the failure of the connect command
  // already schedules the retry.
  if (state_ != ClientState::kConnected) return;
  dropConnection(ClientState::kConnecting, {});
  emitSync(boundEvent(events_.onConnecting, code, reason), [this] {
    if (state_ == ClientState::kConnecting) scheduleReconnect();
  });
}

void Client::Impl::moveToDisconnected(uint32_t code, const std::string& reason,
                                      std::function<void()> closed) {
  if (state_ == ClientState::kDisconnected || state_ == ClientState::kClosed) {
    // Nothing to tear down, but the callback must still run, or a second disconnect() would wait
    // forever.
    if (closed) asio::post(io_, std::move(closed));
    return;
  }
  dropConnection(ClientState::kDisconnected, std::move(closed));
  emitAsync(boundEvent(events_.onDisconnected, code, reason));
}

void Client::Impl::disconnectCalled(std::function<void()> closed) {
  moveToDisconnected(texts::disconnected::kDisconnectCalled,
                     std::string(texts::kDisconnectCalled), std::move(closed));
}

void Client::Impl::unauthorized() {
  moveToDisconnected(texts::disconnected::kUnauthorized,
                     std::string(texts::kReasonUnauthorized));
}

void Client::Impl::moveToClosed() {
  if (state_ == ClientState::kClosed) return;
  state_ = ClientState::kClosed;
  for (auto& [channel, held] : subs_) held.machine->clientClosed();
  std::string err(texts::kClientClosed);
  connectWaiters_.resolve(&err);
  // Comes last, so that events emitted during the steps before it can still enter the queue.
  queue_.stop();
}

// Calls fn at once when connected or disconnected, otherwise holds it for up to the reply timeout.
// The error pointer is valid only during the call, so fn must copy the text if it needs it later.
void Client::Impl::whenConnected(Waiter fn) {
  if (state_ == ClientState::kConnected) return fn(nullptr);
  if (state_ == ClientState::kDisconnected) {
    std::string e(texts::kClientDisconnected);
    return fn(&e);
  }
  connectWaiters_.wait(io_, config_.replyTimeout, std::move(fn));
}

std::shared_ptr<asio::ssl::context> Client::Impl::tlsContext() {
  // A plain ws URL gets no context. For wss it is obtained at the first dial and reused by later
  // reconnects; url_ must be set, which dial checks first.
  if (!url_->secure()) return nullptr;
  if (!tls_) tls_ = sharedClientTlsContext();
  return tls_;
}

}  // namespace messaging

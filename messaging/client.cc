#include "messaging/client.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <algorithm>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "messaging/event_queue.h"
#include "messaging/line_reader.h"
#include "messaging/texts.h"
#include "messaging/ping_watch.h"
#include "messaging/protocol.h"
#include "messaging/proxy.h"
#include "messaging/requests.h"
#include "messaging/subscription_machine.h"
#include "messaging/transport.h"
#include "messaging/trust_store.h"
#include "messaging/waiters.h"

namespace messaging {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// The outcome of an operation: nullopt on success, else the error text.
using Done = std::function<void(std::optional<std::string>)>;

// Added to the longest wait of a publish for the caller's own guard.
constexpr std::chrono::seconds kStalledClientSlack{5};

// How long a publish may wait before its caller gives up: the client's own
// timers end every wait of a publish (subscription, connection, reply, the
// write), so this bound only guards against a client that stopped running.
milliseconds publishGuard(const ClientConfig& c) {
  return 3 * c.replyTimeout + c.writeTimeout + kStalledClientSlack;
}

}  // namespace

// The connection state machine and the bridge between the caller's threads and
// the I/O thread. Subscriptions keep their own state (subscription_machine.h).
class Client::Impl final : private SubscriptionHost, private LineReader::Host {
 public:
  Impl(ClientConfig config, ClientEvents events)
      : config_(std::move(config)),
        events_(std::move(events)),
        work_(asio::make_work_guard(io_)),
        requests_(io_, config_.replyTimeout),
        pings_(io_, config_.maxServerPingDelay) {
    if (config_.name.empty()) config_.name = std::string(texts::kClientName);
    url_ = parseUrl(config_.endpoint);
    proxyEnv_ = config_.env ? proxyEnvFrom(config_.env) : proxyEnvFromProcess();
    if (!config_.random) {
      auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
      config_.random = [rng] { return std::uniform_real_distribution<double>(0.0, 1.0)(*rng); };
    }
    ioThread_ = std::thread([this] { io_.run(); });
  }

  ~Impl() {
    queue_.stop();
    queue_.join();
    work_.reset();
    io_.stop();
    if (ioThread_.joinable()) ioThread_.join();
  }

  // Runs `fn` on the I/O thread and returns its result.
  template <class F>
  auto call(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (std::this_thread::get_id() == ioThread_.get_id()) return fn();
    std::promise<R> p;
    auto f = p.get_future();
    asio::post(io_, [&] {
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
  std::optional<std::string> await(std::function<void(Done)> start,
                                   std::optional<milliseconds> limit = std::nullopt) {
    auto p = std::make_shared<std::promise<std::optional<std::string>>>();
    auto once = std::make_shared<bool>(false);
    auto f = p->get_future();
    asio::post(io_, [start, p, once] {
      start([p, once](std::optional<std::string> e) {
        if (*once) return;
        *once = true;
        p->set_value(std::move(e));
      });
    });
    if (limit && f.wait_for(*limit) != std::future_status::ready) {
      return std::string(texts::kTimeout);
    }
    return f.get();
  }

  // ---- operations (I/O thread)

  void connectOp(Done done) {
    if (state_ == ClientState::kClosed) return done(std::string(texts::kClientClosed));
    if (state_ == ClientState::kConnected || state_ == ClientState::kConnecting) {
      return done(std::nullopt);
    }
    state_ = ClientState::kConnecting;
    emitSync(
        boundEvent(events_.onConnecting, texts::connecting::kConnectCalled, texts::kConnectCalled),
        [this, done] { dial(done); });
  }

  void disconnectOp(Done done) {
    if (state_ == ClientState::kClosed) return done(std::string(texts::kClientClosed));
    disconnectCalled([done] { done(std::nullopt); });
  }

  void closeOp(Done done) {
    if (state_ == ClientState::kClosed) return done(std::nullopt);
    disconnectCalled([done] { done(std::nullopt); });
    moveToClosed();
  }

  Subscription* newSubscriptionOp(std::string channel, SubscriptionTokenSource tokens,
                                  SubscriptionEvents events, std::string* error) {
    if (subs_.count(channel)) {
      if (error) *error = std::string(texts::kDuplicateSubscription);
      return nullptr;
    }
    Held& held = subs_[channel];
    SubscriptionHost& host = *this;
    held.machine = std::make_unique<SubscriptionMachine>(host, io_, config_, channel,
                                                         std::move(tokens), std::move(events));
    held.handle.reset(new Subscription(this, channel));
    return held.handle.get();
  }

  std::optional<std::string> subscribeOp(const std::string& channel) {
    if (state_ == ClientState::kClosed) return std::string(texts::kClientClosed);
    if (SubscriptionMachine* s = find(channel)) s->subscribe();
    return std::nullopt;
  }

  std::optional<std::string> unsubscribeOp(const std::string& channel) {
    if (state_ == ClientState::kClosed) return std::string(texts::kClientClosed);
    if (SubscriptionMachine* s = find(channel)) {
      s->unsubscribe(texts::unsubscribed::kUnsubscribeCalled,
                     std::string(texts::kUnsubscribeCalled), true);
    }
    return std::nullopt;
  }

  // Waits for the subscription, then the connection, then the reply.
  void publishOp(const std::string& channel, std::string data, Done done) {
    SubscriptionMachine* s = find(channel);
    if (!s || s->state() == SubscriptionState::kUnsubscribed) {
      return done(std::string(texts::kSubscriptionUnsubscribed));
    }
    s->whenSubscribed([this, channel, data = std::move(data), done](const std::string* err) {
      if (err) return done(*err);
      publishWhenConnected(channel, data, done);
    });
  }

  ClientState state() const { return state_; }
  SubscriptionState subState(const std::string& channel) {
    SubscriptionMachine* s = find(channel);
    return s ? s->state() : SubscriptionState::kUnsubscribed;
  }

  const ClientConfig& config() const { return config_; }

 private:
  struct Held {
    std::unique_ptr<SubscriptionMachine> machine;
    std::unique_ptr<Subscription> handle;
  };

  SubscriptionMachine* find(const std::string& channel) {
    auto it = subs_.find(channel);
    return it == subs_.end() ? nullptr : it->second.machine.get();
  }

  void publishWhenConnected(const std::string& channel, const std::string& data, Done done) {
    whenConnected([this, channel, data, done](const std::string* err) {
      if (err) return done(*err);
      sendCommand([&](uint32_t id) { return encodePublish(id, channel, data); },
                  [done](const Reply* r, const CommandError* e) { done(outcomeError(r, e)); });
    });
  }

  // ---- what subscriptions ask of the client

  bool connected() const override { return state_ == ClientState::kConnected; }
  uint64_t generation() const override { return generation_; }

  void subscribeTimedOut() override {
    endSession(transport_, Disconnect{texts::connecting::kSubscribeTimeout,
                                      std::string(texts::kSubscribeTimeout), true});
  }

  void unsubscribeFailed() override {
    asio::post(io_, [this] {
      handleDisconnect(Disconnect{texts::connecting::kUnsubscribeError,
                                  std::string(texts::kUnsubscribeError), true});
    });
  }

  // ---- events

  // Queues a handler that this path waits for: `then` runs on the I/O thread
  // after the handler, and no further frame is processed until it has. With no
  // handler, or once the queue is stopped, `then` runs at once.
  void emitSync(std::function<void()> handler, std::function<void()> then) override {
    if (handler) {
      ++pendingSync_;
      auto cont = [this, then] {
        if (then) then();
        if (--pendingSync_ == 0) reader_.process();
      };
      if (queue_.push(std::move(handler), [this, cont] { asio::post(io_, cont); })) return;
      --pendingSync_;
    }
    if (then) then();
  }

  void emitAsync(std::function<void()> handler) override {
    if (handler) queue_.push(std::move(handler));
  }

  // ---- commands

  // Sends a command and routes its reply (or the failure) to `cb`. `written`
  // (may be empty) learns whether the frame left.
  void sendCommand(const std::function<std::string(uint32_t)>& encode, ReplyCallback cb) override {
    sendCommand(encode, std::move(cb), {});
  }

  void sendCommand(const std::function<std::string(uint32_t)>& encode, ReplyCallback cb,
                   std::function<void(bool)> written) {
    uint32_t id = requests_.newId();
    if (!transport_) {
      asio::post(io_, [cb, written] {
        CommandError e{CommandError::kNotSent, {}};
        cb(nullptr, &e);
        if (written) written(false);
      });
      return;
    }
    requests_.add(id, std::move(cb));
    auto t = transport_;
    t->write(encode(id), [this, id, t, written](bool ok) {
      requests_.written(id, ok);
      if (!ok) endSession(t, writeError());
      if (written) written(ok);
    });
  }

  void writeFrame(std::string frame) {
    if (!transport_) return;
    auto t = transport_;
    t->write(std::move(frame), [this, t](bool ok) {
      if (!ok) endSession(t, writeError());
    });
  }

  static Disconnect writeError() {
    return Disconnect{texts::connecting::kTransportClosed, std::string(texts::kWriteError), true};
  }

  // ---- connection

  // Opens a session while connecting. `done` (may be empty) learns the
  // opening's error, or nullopt once the connect command is written.
  void dial(Done done) {
    if (state_ != ClientState::kConnecting) {
      if (done) done(std::nullopt);
      return;
    }
    ProxyChoice route = url_ ? proxyFor(*url_, proxyEnv_) : ProxyChoice{};
    if (!url_ || !route.refusal.empty()) {
      std::string e = texts::dialError(url_ ? route.refusal : "malformed ws or wss URL");
      emitSync(boundEvent(events_.onError, texts::transportError(e)), [done, e] {
        if (done) done(e);
      });
      return;
    }
    TransportOptions options{config_.openTimeout, config_.writeTimeout};
    auto t = Transport::create(io_, tlsContext(), *url_, route.proxy, options);
    dialing_ = t;
    t->open([this, t, done](std::optional<std::string> cause) { onOpened(t, done, cause); });
  }

  void onOpened(const std::shared_ptr<Transport>& t, Done done, std::optional<std::string> cause) {
    if (dialing_ == t) dialing_.reset();
    if (cause) {
      std::string e = texts::dialError(*cause);
      if (state_ != ClientState::kConnecting) {
        if (done) done(e);
        return;
      }
      return reportAndRetry(texts::transportError(e), e, done);
    }
    if (state_ != ClientState::kConnecting) {
      t->close({});
      if (done) done(std::nullopt);
      return;
    }
    if (refreshRequired_) {
      // The server wants a fresh connection token and there is no way to get one.
      t->close({});
      emitSync(boundEvent(events_.onError, std::string(texts::kNoTokenCallback)), [this, done] {
        unauthorized();
        if (done) done(std::nullopt);
      });
      return;
    }
    startSession(t, done);
  }

  void startSession(const std::shared_ptr<Transport>& t, Done done) {
    transport_ = t;
    reader_.clear();
    // The transport keeps its handlers: they must not keep the transport.
    std::weak_ptr<Transport> weak = t;
    t->setHandlers(
        [this, weak](std::string frame) {
          if (auto session = weak.lock()) onFrame(session, std::move(frame));
        },
        [this, weak](std::optional<Disconnect> d) {
          if (auto session = weak.lock()) onSessionEnded(session, d);
        });
    reader_.process();  // starts reading
    sendCommand([this](uint32_t id) { return encodeConnect(id, config_.token, config_.name); },
                [this, t](const Reply* r, const CommandError* e) { onConnectReply(t, r, e); },
                [this, done](bool ok) { onConnectWritten(ok, done); });
  }

  void onSessionEnded(const std::shared_ptr<Transport>& session, std::optional<Disconnect> d) {
    Disconnect end = d ? *d
                       : Disconnect{texts::connecting::kTransportClosed,
                                    std::string(texts::kTransportClosed), true};
    reader_.end(session, end);
  }

  void onConnectWritten(bool ok, Done done) {
    if (ok) {
      if (done) done(std::nullopt);
      return;
    }
    std::string e(texts::kWriteFailed);
    reportAndRetry(texts::connectError(e), e, done);
  }

  // The error event, then the next attempt while still connecting.
  void reportAndRetry(std::string event, std::string error, Done done) {
    emitSync(boundEvent(events_.onError, std::move(event)), [this, done, error] {
      if (state_ == ClientState::kConnecting) scheduleReconnect();
      if (done) done(error);
    });
  }

  void onConnectReply(const std::shared_ptr<Transport>& t, const Reply* r, const CommandError* e) {
    if (state_ != ClientState::kConnecting) return;
    if (e && e->kind == CommandError::kWrite) return;  // reported where the write failed
    if (e || r->error || !r->connect) {
      CommandError err = e ? *e : CommandError::fromServer(r->error.value_or(ServerError{}));
      emitSync(boundEvent(events_.onError, texts::connectError(err.text())),
               [this, t, err] { afterConnectError(t, err); });
      return;
    }
    moveToConnected(t, *r->connect);
  }

  void afterConnectError(const std::shared_ptr<Transport>& t, const CommandError& err) {
    t->close({});
    if (transport_ == t) transport_.reset();
    if (state_ != ClientState::kConnecting) return;
    if (err.tokenExpired()) {
      refreshRequired_ = true;
      scheduleReconnect();
    } else if (err.permanent()) {
      moveToDisconnected(err.server.code, err.server.message);
    } else {
      scheduleReconnect();
    }
  }

  void moveToConnected(const std::shared_ptr<Transport>& t, const ConnectResult& res) {
    state_ = ClientState::kConnected;
    if (res.expires) {
      refreshTimer_ =
          OneShot::start(io_, std::chrono::seconds(res.ttl), [this] { refreshConnection(); });
    }
    connectWaiters_.resolve(nullptr);
    std::function<void()> handler;
    if (events_.onConnected) {
      handler = [f = events_.onConnected, res] { f(res.client, res.version); };
    }
    emitSync(handler, [this, t, res] { afterConnected(t, res); });
  }

  void afterConnected(const std::shared_ptr<Transport>& t, const ConnectResult& res) {
    reconnectAttempts_ = 0;
    if (state_ != ClientState::kConnected || transport_ != t) return;
    if (res.ping > 0) {
      sendPong_ = res.pong;
      pings_.start(std::chrono::seconds(res.ping), [this, t] {
        endSession(t, Disconnect{texts::connecting::kNoPing, std::string(texts::kNoPing), true});
      });
    }
    for (auto& [channel, held] : subs_) held.machine->sendSubscribe();
  }

  void refreshConnection() {
    // Connection tokens here never expire; a server that asks anyway cannot be served.
    emitSync(boundEvent(events_.onError, std::string(texts::kNoTokenCallback)), [this] {
      unauthorized();
    });
  }

  void scheduleReconnect() {
    ++reconnectAttempts_;
    cancel(reconnectTimer_);
    milliseconds delay = backoffDelay(reconnectAttempts_, config_.random(),
                                      config_.minReconnectDelay, config_.maxReconnectDelay);
    reconnectTimer_ = OneShot::start(io_, delay, [this] {
      reconnectTimer_.reset();
      dial({});
    });
  }

  // Ends the session `t` as `d` says, unless it is no longer the current one.
  void endSession(const std::shared_ptr<Transport>& t, const Disconnect& d) {
    asio::post(io_, [this, t, d] {
      if (t != transport_) return;
      handleDisconnect(d);
    });
  }

  void handleDisconnect(const Disconnect& d) {
    if (d.reconnect) {
      moveToConnecting(d.code, d.reason);
    } else {
      moveToDisconnected(d.code, d.reason);
    }
  }

  void closeTransport(std::function<void()> closed) {
    reader_.clear();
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

  // The first half of leaving the connected or connecting state: the session
  // (or opening) closes, its timers, commands and waits end, and every
  // subscription goes back to subscribing.
  void dropConnection(ClientState next, std::function<void()> closed) {
    closeTransport(std::move(closed));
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

  void moveToConnecting(uint32_t code, const std::string& reason) {
    if (state_ != ClientState::kConnected) return;
    dropConnection(ClientState::kConnecting, {});
    emitSync(boundEvent(events_.onConnecting, code, reason), [this] {
      if (state_ == ClientState::kConnecting) scheduleReconnect();
    });
  }

  void moveToDisconnected(uint32_t code, const std::string& reason,
                          std::function<void()> closed = {}) {
    if (state_ == ClientState::kDisconnected || state_ == ClientState::kClosed) {
      if (closed) asio::post(io_, std::move(closed));
      return;
    }
    dropConnection(ClientState::kDisconnected, std::move(closed));
    emitAsync(boundEvent(events_.onDisconnected, code, reason));
  }

  void disconnectCalled(std::function<void()> closed) {
    moveToDisconnected(texts::disconnected::kDisconnectCalled,
                       std::string(texts::kDisconnectCalled), std::move(closed));
  }

  // The server wants a fresh connection token, and there is no way to get one.
  void unauthorized() {
    moveToDisconnected(texts::disconnected::kUnauthorized,
                       std::string(texts::kReasonUnauthorized));
  }

  void moveToClosed() {
    if (state_ == ClientState::kClosed) return;
    state_ = ClientState::kClosed;
    for (auto& [channel, held] : subs_) held.machine->clientClosed();
    std::string err(texts::kClientClosed);
    connectWaiters_.resolve(&err);
    queue_.stop();
  }

  // `fn` learns when the client is connected (or cannot be, or the reply timeout passed).
  void whenConnected(Waiter fn) {
    if (state_ == ClientState::kConnected) return fn(nullptr);
    if (state_ == ClientState::kDisconnected) {
      std::string e(texts::kClientDisconnected);
      return fn(&e);
    }
    connectWaiters_.wait(io_, config_.replyTimeout, std::move(fn));
  }

  // ---- reading

  Transport* session() override { return transport_.get(); }
  bool handlerOut() const override { return pendingSync_ > 0; }
  void handleMalformed() override { handleDisconnect(decodeError()); }
  void handleEnd(const std::shared_ptr<Transport>& t, const Disconnect& end) override {
    endSession(t, end);
  }

  static Disconnect decodeError() {
    return Disconnect{texts::disconnected::kBadProtocol, std::string(texts::kDecodeError), false};
  }

  void onFrame(const std::shared_ptr<Transport>& t, std::string frame) {
    if (t != transport_) return;
    if (!reader_.add(frame)) return handleMalformed();
    pongSentForFrame_ = false;
    reader_.process();
  }

  void handleReply(const Reply& r) override {
    if (r.id > 0) {
      requests_.answer(r);
      return;
    }
    if (r.ping) return onPing();
    if (state_ != ClientState::kConnected || !r.push) return;
    const Push& p = *r.push;
    switch (p.kind) {
      case PushKind::kUnsubscribe:
        if (SubscriptionMachine* s = find(p.channel)) s->serverUnsubscribed(p.code, p.reason);
        break;
      case PushKind::kDisconnect:
        handleDisconnect(Disconnect{p.code, p.reason, isReconnectCode(p.code)});
        break;
      case PushKind::kPublication:  // come as runs, to deliverPublications
      case PushKind::kOther:
        break;
    }
  }

  void onPing() {
    if (state_ != ClientState::kConnected) return;
    pings_.ping();
    // One pong answers every ping of a frame.
    if (sendPong_ && !pongSentForFrame_) {
      pongSentForFrame_ = true;
      writeFrame(std::string(kPongFrame));
    }
  }

  // One synchronous event for the run: the handlers of the subscribed
  // channels run in order on the event thread.
  void deliverPublications(const std::vector<Push>& run) override {
    std::vector<std::function<void()>> handlers;
    for (const Push& p : run) {
      SubscriptionMachine* s = find(p.channel);
      if (!s) continue;
      if (auto h = s->publicationEvent(p.data)) handlers.push_back(std::move(h));
    }
    if (handlers.size() <= 1) {
      emitSync(handlers.empty() ? std::function<void()>() : std::move(handlers.front()), {});
      return;
    }
    emitSync(
        [handlers = std::move(handlers)] {
          for (const auto& h : handlers) h();
        },
        {});
  }

  // Trust material is read at the first secure connect, once for the process.
  std::shared_ptr<asio::ssl::context> tlsContext() {
    if (!url_->secure()) return nullptr;
    if (!tls_) tls_ = sharedClientTlsContext();
    return tls_;
  }

  ClientConfig config_;
  ClientEvents events_;
  std::optional<Url> url_;
  ProxyEnv proxyEnv_;
  std::shared_ptr<asio::ssl::context> tls_;

  // Before everything that holds a timer, so that it outlives them.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  EventQueue queue_;

  ClientState state_ = ClientState::kDisconnected;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Transport> dialing_;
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
  LineReader reader_{*this};
  bool pongSentForFrame_ = false;
  int pendingSync_ = 0;

  std::thread ioThread_;  // last: starts once everything above exists
};

Client::Client(ClientConfig config, ClientEvents events)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(events))) {}

Client::~Client() {
  close();
  impl_.reset();
}

std::optional<std::string> Client::connect() {
  return impl_->await([impl = impl_.get()](Done done) { impl->connectOp(std::move(done)); });
}

std::optional<std::string> Client::disconnect() {
  return impl_->await([impl = impl_.get()](Done done) { impl->disconnectOp(std::move(done)); });
}

void Client::close() {
  impl_->await([impl = impl_.get()](Done done) { impl->closeOp(std::move(done)); });
}

ClientState Client::state() {
  return impl_->call([impl = impl_.get()] { return impl->state(); });
}

Subscription* Client::newSubscription(std::string channel, SubscriptionTokenSource tokens,
                                      SubscriptionEvents events, std::string* error) {
  return impl_->call([&, impl = impl_.get()] {
    return impl->newSubscriptionOp(std::move(channel), std::move(tokens), std::move(events), error);
  });
}

std::optional<std::string> Subscription::subscribe() {
  return client_->call([this] { return client_->subscribeOp(channel_); });
}

std::optional<std::string> Subscription::unsubscribe() {
  return client_->call([this] { return client_->unsubscribeOp(channel_); });
}

std::optional<std::string> Subscription::publish(std::string_view data) {
  std::string text(data);
  return client_->await(
      [this, text](Done done) { client_->publishOp(channel_, text, std::move(done)); },
      publishGuard(client_->config()));
}

SubscriptionState Subscription::state() {
  return client_->call([this] { return client_->subState(channel_); });
}

}  // namespace messaging

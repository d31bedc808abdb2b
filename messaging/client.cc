#include "messaging/client.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <deque>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "messaging/event_queue.h"
#include "messaging/link_texts.h"
#include "messaging/protocol.h"
#include "messaging/proxy.h"
#include "messaging/transport.h"
#include "messaging/trust_store.h"

namespace messaging {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// A timer whose callback never runs once cancelled, even when it had already
// expired and was waiting to be run.
class OneShot : public std::enable_shared_from_this<OneShot> {
 public:
  static std::shared_ptr<OneShot> start(asio::io_context& io, milliseconds delay,
                                        std::function<void()> fn) {
    auto t = std::shared_ptr<OneShot>(new OneShot(io));
    t->timer_.expires_after(delay);
    t->timer_.async_wait([t, fn = std::move(fn)](boost::system::error_code ec) {
      if (ec || !t->live_) return;
      t->live_ = false;
      fn();
    });
    return t;
  }
  void cancel() {
    live_ = false;
    timer_.cancel();
  }

 private:
  explicit OneShot(asio::io_context& io) : timer_(io) {}
  asio::steady_timer timer_;
  bool live_ = true;
};
using Timer = std::shared_ptr<OneShot>;

void cancel(Timer& t) {
  if (t) t->cancel();
  t.reset();
}

// Why a command got no usable reply.
struct CommandError {
  enum Kind { kTimeout, kDisconnected, kNotSent, kWrite, kServer } kind = kTimeout;
  ServerError server;
  bool isServer() const { return kind == kServer; }
  std::string text() const {
    switch (kind) {
      case kTimeout:
        return std::string(texts::kTimeout);
      case kDisconnected:
      case kNotSent:
        return std::string(texts::kClientDisconnected);
      case kWrite:
        return std::string(texts::kWriteFailed);
      case kServer:
        return server.text();
    }
    return {};
  }
};

// Exactly one of the two is set.
using ReplyCallback = std::function<void(const Reply* reply, const CommandError* error)>;
// Null on success, else the error text.
using Waiter = std::function<void(const std::string* error)>;

}  // namespace

class Client::Impl {
 public:
  Impl(ClientConfig config, ClientEvents events)
      : config_(std::move(config)), events_(std::move(events)), work_(asio::make_work_guard(io_)) {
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
  std::optional<std::string> await(
      std::function<void(std::function<void(std::optional<std::string>)>)> start,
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

  void connectOp(std::function<void(std::optional<std::string>)> done) {
    if (state_ == ClientState::kClosed) return done(std::string(texts::kClientClosed));
    if (state_ == ClientState::kConnected || state_ == ClientState::kConnecting) {
      return done(std::nullopt);
    }
    state_ = ClientState::kConnecting;
    emitSync(clientEvent(events_.onConnecting, texts::kCodeCalled, texts::kConnectCalled),
             [this, done] { startReconnecting(done); });
  }

  void disconnectOp(std::function<void(std::optional<std::string>)> done) {
    if (state_ == ClientState::kClosed) return done(std::string(texts::kClientClosed));
    moveToDisconnected(texts::kCodeCalled, std::string(texts::kDisconnectCalled),
                       [done] { done(std::nullopt); });
  }

  void closeOp(std::function<void(std::optional<std::string>)> done) {
    if (state_ == ClientState::kClosed) return done(std::nullopt);
    moveToDisconnected(texts::kCodeCalled, std::string(texts::kDisconnectCalled),
                       [done] { done(std::nullopt); });
    moveToClosed();
  }

  Subscription* newSubscriptionOp(std::string channel, SubscriptionTokenSource tokens,
                                  SubscriptionEvents events, std::string* error) {
    if (subs_.count(channel)) {
      if (error) *error = std::string(texts::kDuplicateSubscription);
      return nullptr;
    }
    auto rec = std::make_unique<SubRecord>();
    rec->channel = channel;
    rec->tokens = std::move(tokens);
    rec->events = std::move(events);
    rec->handle.reset(new Subscription(this, channel));
    Subscription* handle = rec->handle.get();
    subs_[channel] = std::move(rec);
    return handle;
  }

  std::optional<std::string> subscribeOp(const std::string& channel) {
    SubRecord* s = find(channel);
    if (state_ == ClientState::kClosed) return std::string(texts::kClientClosed);
    if (!s || s->state != SubscriptionState::kUnsubscribed) return std::nullopt;
    s->state = SubscriptionState::kSubscribing;
    emitAsync(clientEvent(s->events.onSubscribing, texts::kCodeCalled, texts::kSubscribeCalled));
    if (state_ == ClientState::kConnected) resubscribe(*s);
    return std::nullopt;
  }

  std::optional<std::string> unsubscribeOp(const std::string& channel) {
    if (state_ == ClientState::kClosed) return std::string(texts::kClientClosed);
    if (SubRecord* s = find(channel)) {
      unsubscribeSub(*s, texts::kCodeCalled, std::string(texts::kUnsubscribeCalled), true);
    }
    return std::nullopt;
  }

  void publishOp(const std::string& channel, std::string data,
                 std::function<void(std::optional<std::string>)> done) {
    SubRecord* s = find(channel);
    if (!s || s->state == SubscriptionState::kUnsubscribed) {
      return done(std::string(texts::kSubscriptionUnsubscribed));
    }
    onSubscribed(*s, [this, channel, data = std::move(data), done](const std::string* err) {
      if (err) return done(*err);
      onConnected([this, channel, data, done](const std::string* e) {
        if (e) return done(*e);
        sendCommand([&](uint32_t id) { return encodePublish(id, channel, data); },
                    [done](const Reply* r, const CommandError* ce) {
                      if (ce) return done(ce->text());
                      if (r->error) return done(r->error->text());
                      done(std::nullopt);
                    });
      });
    });
  }

  ClientState state() const { return state_; }
  SubscriptionState subState(const std::string& channel) {
    SubRecord* s = find(channel);
    return s ? s->state : SubscriptionState::kUnsubscribed;
  }

  const ClientConfig& config() const { return config_; }

 private:
  struct Pending {
    Waiter fn;
    Timer timer;
  };
  struct Request {
    ReplyCallback cb;
    Timer timer;
  };
  struct SubRecord {
    std::unique_ptr<Subscription> handle;
    std::string channel;
    SubscriptionTokenSource tokens;
    SubscriptionEvents events;
    SubscriptionState state = SubscriptionState::kUnsubscribed;
    std::string token;  // held across reconnects; dropped when the server says it expired
    int resubscribeAttempts = 0;
    Timer resubscribeTimer;
    Timer refreshTimer;
    bool inflight = false;
    std::map<uint64_t, Pending> waiters;  // publishes waiting for subscribed
  };

  SubRecord* find(const std::string& channel) {
    auto it = subs_.find(channel);
    return it == subs_.end() ? nullptr : it->second.get();
  }

  // ---- events

  static std::function<void()> clientEvent(const std::function<void(uint32_t, std::string_view)>& f,
                                           uint32_t code, std::string_view reason) {
    if (!f) return {};
    return [f, code, r = std::string(reason)] { f(code, r); };
  }
  static std::function<void()> textEvent(const std::function<void(std::string_view)>& f,
                                         std::string text) {
    if (!f) return {};
    return [f, t = std::move(text)] { f(t); };
  }

  // Queues a handler that this path waits for: `then` runs on the I/O thread
  // after the handler, and no further frame is processed until it has. With no
  // handler, or once the queue is stopped, `then` runs at once.
  void emitSync(std::function<void()> handler, std::function<void()> then = {}) {
    if (handler) {
      ++pendingSync_;
      auto cont = [this, then] {
        if (then) then();
        if (--pendingSync_ == 0) processLines();
      };
      if (queue_.push(std::move(handler), [this, cont] { asio::post(io_, cont); })) return;
      --pendingSync_;
    }
    if (then) then();
  }

  void emitAsync(std::function<void()> handler) {
    if (handler) queue_.push(std::move(handler));
  }

  // ---- commands

  // Sends a command and routes its reply (or the failure) to `cb`.
  void sendCommand(const std::function<std::string(uint32_t)>& encode, ReplyCallback cb,
                   std::function<void(bool)> written = {}) {
    uint32_t id = ++nextId_;
    if (!transport_) {
      asio::post(io_, [cb, written] {
        CommandError e{CommandError::kNotSent, {}};
        cb(nullptr, &e);
        if (written) written(false);
      });
      return;
    }
    requests_[id] = Request{std::move(cb), nullptr};
    auto t = transport_;
    t->write(encode(id), [this, id, t, written](bool ok) {
      auto it = requests_.find(id);
      if (!ok) {
        if (it != requests_.end()) {
          ReplyCallback rc = std::move(it->second.cb);
          requests_.erase(it);
          CommandError e{CommandError::kWrite, {}};
          rc(nullptr, &e);
        }
        lost(t, Disconnect{texts::kCodeTransportClosed, std::string(texts::kWriteError), true});
        if (written) written(false);
        return;
      }
      if (it != requests_.end()) {
        it->second.timer = OneShot::start(io_, config_.readTimeout, [this, id] {
          auto r = requests_.find(id);
          if (r == requests_.end()) return;
          ReplyCallback rc = std::move(r->second.cb);
          requests_.erase(r);
          CommandError e{CommandError::kTimeout, {}};
          rc(nullptr, &e);
        });
      }
      if (written) written(true);
    });
  }

  void writeFrame(std::string frame) {
    if (!transport_) return;
    auto t = transport_;
    t->write(std::move(frame), [this, t](bool ok) {
      if (!ok)
        lost(t, Disconnect{texts::kCodeTransportClosed, std::string(texts::kWriteError), true});
    });
  }

  // ---- connection

  void startReconnecting(std::function<void(std::optional<std::string>)> done) {
    if (state_ != ClientState::kConnecting) {
      if (done) done(std::nullopt);
      return;
    }
    ProxyChoice route = url_ ? proxyFor(*url_, proxyEnv_) : ProxyChoice{};
    if (!url_ || !route.refusal.empty()) {
      std::string e = texts::dialError(url_ ? route.refusal : "malformed ws or wss URL");
      emitSync(textEvent(events_.onError, texts::transportError(e)), [done, e] {
        if (done) done(e);
      });
      return;
    }
    TransportOptions options{config_.handshakeTimeout, config_.writeTimeout};
    auto t = Transport::create(io_, tlsContext(), *url_, route.proxy, options);
    dialing_ = t;
    t->open([this, t, done](std::optional<std::string> cause) {
      if (dialing_ == t) dialing_.reset();
      if (cause) {
        std::string e = texts::dialError(*cause);
        if (state_ != ClientState::kConnecting) {
          if (done) done(e);
          return;
        }
        emitSync(textEvent(events_.onError, texts::transportError(e)), [this, done, e] {
          if (state_ == ClientState::kConnecting) scheduleReconnect();
          if (done) done(e);
        });
        return;
      }
      if (state_ != ClientState::kConnecting) {
        t->close({});
        if (done) done(std::nullopt);
        return;
      }
      if (refreshRequired_) {
        // The server wants a fresh connection token and there is no way to get one.
        t->close({});
        emitSync(textEvent(events_.onError, std::string(texts::kNoTokenCallback)), [this, done] {
          moveToDisconnected(texts::kCodeUnauthorized, std::string(texts::kReasonUnauthorized));
          if (done) done(std::nullopt);
        });
        return;
      }
      transport_ = t;
      lines_.clear();
      endAfterLines_.reset();
      // The transport keeps its handlers: they must not keep the transport.
      std::weak_ptr<Transport> weak = t;
      t->setHandlers(
          [this, weak](std::string frame) {
            if (auto session = weak.lock()) onFrame(session, std::move(frame));
          },
          [this, weak](std::optional<Disconnect> d) {
            auto session = weak.lock();
            if (!session) return;
            Disconnect end = d ? *d
                               : Disconnect{texts::kCodeTransportClosed,
                                            std::string(texts::kTransportClosed), true};
            // Read ahead of a handler: the lines before the end are handled first.
            if (pendingSync_ > 0 || !lines_.empty()) {
              endAfterLines_.emplace(session, end);
              return;
            }
            lost(session, end);
          });
      processLines();  // starts reading
      sendCommand([this](uint32_t id) { return encodeConnect(id, config_.token, config_.name); },
                  [this, t](const Reply* r, const CommandError* e) { onConnectReply(t, r, e); },
                  [this, done](bool ok) {
                    if (!ok) {
                      std::string e(texts::kWriteFailed);
                      emitSync(textEvent(events_.onError, texts::connectError(e)), [this, done, e] {
                        if (state_ == ClientState::kConnecting) scheduleReconnect();
                        if (done) done(e);
                      });
                      return;
                    }
                    if (done) done(std::nullopt);
                  });
    });
  }

  void onConnectReply(const std::shared_ptr<Transport>& t, const Reply* r, const CommandError* e) {
    if (state_ != ClientState::kConnecting) return;
    if (e && e->kind == CommandError::kWrite) return;  // reported where the write failed
    if (e || r->error || !r->connect) {
      CommandError err =
          e ? *e : CommandError{CommandError::kServer, r->error.value_or(ServerError{})};
      emitSync(textEvent(events_.onError, texts::connectError(err.text())), [this, t, err] {
        t->close({});
        if (transport_ == t) transport_.reset();
        if (state_ != ClientState::kConnecting) return;
        if (err.isServer() && err.server.code == 109) {
          refreshRequired_ = true;
          scheduleReconnect();
        } else if (err.isServer() && !err.server.temporary) {
          moveToDisconnected(err.server.code, err.server.message);
        } else {
          scheduleReconnect();
        }
      });
      return;
    }
    ConnectResult res = *r->connect;
    state_ = ClientState::kConnected;
    if (res.expires) {
      refreshTimer_ =
          OneShot::start(io_, std::chrono::seconds(res.ttl), [this] { refreshConnection(); });
    }
    resolveConnectWaiters(nullptr);
    std::function<void()> handler;
    if (events_.onConnected) {
      handler = [f = events_.onConnected, res] { f(res.client, res.version); };
    }
    emitSync(handler, [this, t, res] {
      reconnectAttempts_ = 0;
      if (state_ != ClientState::kConnected || transport_ != t) return;
      if (res.ping > 0) {
        sendPong_ = res.pong;
        pingInterval_ = res.ping;
        watchPings();
      }
      for (auto& [channel, s] : subs_) resubscribe(*s);
    });
  }

  void refreshConnection() {
    // Connection tokens here never expire; a server that asks anyway cannot be served.
    emitSync(textEvent(events_.onError, std::string(texts::kNoTokenCallback)), [this] {
      moveToDisconnected(texts::kCodeUnauthorized, std::string(texts::kReasonUnauthorized));
    });
  }

  void scheduleReconnect() {
    ++reconnectAttempts_;
    cancel(reconnectTimer_);
    milliseconds delay = backoffDelay(reconnectAttempts_, config_.random(),
                                      config_.minReconnectDelay, config_.maxReconnectDelay);
    reconnectTimer_ = OneShot::start(io_, delay, [this] {
      reconnectTimer_.reset();
      startReconnecting({});
    });
  }

  // The server must ping within its interval plus maxServerPingDelay. A ping
  // only moves the deadline (lastPing_): the one timer is re-armed when it
  // fires before the deadline, so a flood of pings costs no timers.
  void watchPings() {
    cancel(pingTimer_);
    if (pingInterval_ == 0 || state_ != ClientState::kConnected) return;
    lastPing_ = std::chrono::steady_clock::now();
    armPingDeadline();
  }

  void armPingDeadline() {
    auto t = transport_;
    const auto due =
        lastPing_ + std::chrono::seconds(pingInterval_) + config_.maxServerPingDelay;
    const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                               due - std::chrono::steady_clock::now());
    pingTimer_ = OneShot::start(io_, std::chrono::ceil<milliseconds>(left), [this, t] {
      if (t != transport_) return;
      if (std::chrono::steady_clock::now() <
          lastPing_ + std::chrono::seconds(pingInterval_) + config_.maxServerPingDelay) {
        armPingDeadline();
        return;
      }
      lost(t, Disconnect{texts::kCodeNoPing, std::string(texts::kNoPing), true});
    });
  }

  // The session `t` ended or must end; ignored when it is no longer current.
  void lost(const std::shared_ptr<Transport>& t, const Disconnect& d) {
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
    lines_.clear();
    endAfterLines_.reset();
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

  void clearConnectedState() {
    ++generation_;
    cancel(reconnectTimer_);
    cancel(refreshTimer_);
    cancel(pingTimer_);
    sendPong_ = false;
    pingInterval_ = 0;
    auto requests = std::move(requests_);
    requests_.clear();
    for (auto& [id, req] : requests) {
      cancel(req.timer);
      asio::post(io_, [cb = std::move(req.cb)] {
        CommandError e{CommandError::kDisconnected, {}};
        cb(nullptr, &e);
      });
    }
  }

  void moveToConnecting(uint32_t code, const std::string& reason) {
    if (state_ != ClientState::kConnected) return;
    closeTransport({});
    state_ = ClientState::kConnecting;
    clearConnectedState();
    std::string err(texts::kClientDisconnected);
    resolveConnectWaiters(&err);
    for (auto& [channel, s] : subs_) {
      if (s->state != SubscriptionState::kUnsubscribed) {
        moveToSubscribing(*s, texts::kCodeTransportClosed, std::string(texts::kTransportClosed));
      }
    }
    emitSync(clientEvent(events_.onConnecting, code, reason), [this] {
      if (state_ == ClientState::kConnecting) scheduleReconnect();
    });
  }

  void moveToDisconnected(uint32_t code, const std::string& reason,
                          std::function<void()> closed = {}) {
    if (state_ == ClientState::kDisconnected || state_ == ClientState::kClosed) {
      if (closed) asio::post(io_, std::move(closed));
      return;
    }
    closeTransport(std::move(closed));
    state_ = ClientState::kDisconnected;
    clearConnectedState();
    std::string err(texts::kClientDisconnected);
    resolveConnectWaiters(&err);
    for (auto& [channel, s] : subs_) {
      if (s->state != SubscriptionState::kUnsubscribed) {
        moveToSubscribing(*s, texts::kCodeTransportClosed, std::string(texts::kTransportClosed));
      }
    }
    emitAsync(clientEvent(events_.onDisconnected, code, reason));
  }

  void moveToClosed() {
    if (state_ == ClientState::kClosed) return;
    state_ = ClientState::kClosed;
    std::string err(texts::kClientClosed);
    for (auto& [channel, s] : subs_) {
      if (s->state != SubscriptionState::kUnsubscribed) {
        moveToUnsubscribed(*s, texts::kCodeClientClosed, std::string(texts::kReasonClientClosed));
      }
      resolveSubWaiters(*s, &err);
    }
    resolveConnectWaiters(&err);
    queue_.stop();
  }

  // ---- waits of a publish

  void onConnected(Waiter fn) {
    if (state_ == ClientState::kConnected) return fn(nullptr);
    if (state_ == ClientState::kDisconnected) {
      std::string e(texts::kClientDisconnected);
      return fn(&e);
    }
    uint64_t id = ++nextWaiterId_;
    auto timer = OneShot::start(io_, config_.readTimeout, [this, id] {
      auto it = connectWaiters_.find(id);
      if (it == connectWaiters_.end()) return;
      Waiter w = std::move(it->second.fn);
      connectWaiters_.erase(it);
      std::string e(texts::kTimeout);
      w(&e);
    });
    connectWaiters_[id] = Pending{std::move(fn), timer};
  }

  void resolveConnectWaiters(const std::string* err) {
    auto waiters = std::move(connectWaiters_);
    connectWaiters_.clear();
    for (auto& [id, w] : waiters) {
      cancel(w.timer);
      w.fn(err);
    }
  }

  void onSubscribed(SubRecord& s, Waiter fn) {
    if (s.state == SubscriptionState::kSubscribed) {
      asio::post(io_, [fn] { fn(nullptr); });
      return;
    }
    if (s.state == SubscriptionState::kUnsubscribed) {
      asio::post(io_, [fn] {
        std::string e(texts::kSubscriptionUnsubscribed);
        fn(&e);
      });
      return;
    }
    uint64_t id = ++nextWaiterId_;
    std::string channel = s.channel;
    auto timer = OneShot::start(io_, config_.readTimeout, [this, channel, id] {
      SubRecord* sub = find(channel);
      if (!sub) return;
      auto it = sub->waiters.find(id);
      if (it == sub->waiters.end()) return;
      Waiter w = std::move(it->second.fn);
      sub->waiters.erase(it);
      std::string e(texts::kTimeout);
      w(&e);
    });
    s.waiters[id] = Pending{std::move(fn), timer};
  }

  void resolveSubWaiters(SubRecord& s, const std::string* err) {
    auto waiters = std::move(s.waiters);
    s.waiters.clear();
    for (auto& [id, w] : waiters) {
      cancel(w.timer);
      w.fn(err);
    }
  }

  // ---- reading

  void onFrame(const std::shared_ptr<Transport>& t, std::string frame) {
    if (t != transport_) return;
    std::vector<std::string_view> parts = splitFrame(frame);
    // A server batches a handful of replies in a frame; thousands are a broken
    // or hostile peer, refused before they cost memory.
    if (parts.size() > kMaxLinesPerFrame) {
      handleDisconnect(
          Disconnect{texts::kCodeBadProtocol, std::string(texts::kDecodeError), false});
      return;
    }
    pongSentForFrame_ = false;
    for (std::string_view part : parts) lines_.emplace_back(part);
    processLines();
  }

  // Handles the lines read so far in order, pausing while a synchronous event
  // is with its handler. Publications that follow one another go to the event
  // thread in one hand-off. While a handler runs, frames are read ahead (up to
  // kReadAheadLines lines) but not handled, so that what arrives meanwhile
  // crosses in the next hand-off; otherwise the next frame is read once every
  // line is handled.
  void processLines() {
    while (pendingSync_ == 0 && !lines_.empty() && transport_) {
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      std::optional<Reply> reply = decodeReply(line);
      if (!reply) {
        handleDisconnect(
            Disconnect{texts::kCodeBadProtocol, std::string(texts::kDecodeError), false});
        return;
      }
      handleReply(*reply);
    }
    if (pendingSync_ == 0 && lines_.empty() && endAfterLines_) {
      auto [t, end] = std::move(*endAfterLines_);
      endAfterLines_.reset();
      lost(t, end);
      return;
    }
    size_t room = pendingSync_ > 0 ? kReadAheadLines : 1;
    if (transport_ && lines_.size() < room && !transport_->reading()) transport_->readNext();
  }

  void handleReply(const Reply& r) {
    if (r.id > 0) {
      auto it = requests_.find(r.id);
      if (it == requests_.end()) return;
      Request req = std::move(it->second);
      requests_.erase(it);
      cancel(req.timer);
      req.cb(&r, nullptr);
      return;
    }
    if (r.ping) {
      if (state_ == ClientState::kConnected) {
        lastPing_ = std::chrono::steady_clock::now();
        // One pong answers every ping of a frame.
        if (sendPong_ && !pongSentForFrame_) {
          pongSentForFrame_ = true;
          writeFrame(std::string(kPongFrame));
        }
      }
      return;
    }
    if (state_ != ClientState::kConnected || !r.push) return;
    const Push& p = *r.push;
    switch (p.kind) {
      case PushKind::kPublication:
        handlePublications(p);
        break;
      case PushKind::kUnsubscribe:
        if (SubRecord* s = find(p.channel)) {
          if (p.code < 2500) {
            moveToUnsubscribed(*s, p.code, p.reason);
          } else {
            moveToSubscribing(*s, p.code, p.reason);
            resubscribe(*s);
          }
        }
        break;
      case PushKind::kDisconnect:
        handleDisconnect(Disconnect{p.code, p.reason, isReconnectCode(p.code)});
        break;
      case PushKind::kOther:
        break;
    }
  }

  bool isPublication(const Reply& r) const {
    return r.id == 0 && !r.ping && r.push && r.push->kind == PushKind::kPublication &&
           state_ == ClientState::kConnected;
  }

  // `first` and the publications right behind it among the lines read, up to
  // the first line of another kind (which stays for processLines), as one
  // synchronous event: their handlers run in order on the event thread.
  void handlePublications(const Push& first) {
    std::vector<std::function<void()>> handlers;
    auto add = [&](const Push& p) {
      SubRecord* s = find(p.channel);
      if (!s || s->state != SubscriptionState::kSubscribed) return;
      if (auto h = textEvent(s->events.onPublication, p.data)) handlers.push_back(std::move(h));
    };
    add(first);
    while (!lines_.empty()) {
      std::optional<Reply> next = decodeReply(lines_.front());
      if (!next || !isPublication(*next)) break;
      lines_.pop_front();
      add(*next->push);
    }
    if (handlers.size() <= 1) {
      emitSync(handlers.empty() ? std::function<void()>() : std::move(handlers.front()));
      return;
    }
    emitSync([handlers = std::move(handlers)] {
      for (const auto& h : handlers) h();
    });
  }

  // ---- subscriptions

  void resubscribe(SubRecord& s) {
    if (s.state != SubscriptionState::kSubscribing || s.inflight) return;
    s.inflight = true;
    if (s.token.empty() && s.tokens) {
      std::optional<std::string> token = s.tokens(s.channel);
      if (!token || token->empty()) {
        s.inflight = false;
        unsubscribeSub(s, texts::kCodeUnauthorized, std::string(texts::kReasonUnauthorized), false);
        return;
      }
      s.token = *token;
    }
    uint64_t generation = generation_;
    std::string channel = s.channel;
    std::string token = s.token;
    sendCommand([&](uint32_t id) { return encodeSubscribe(id, channel, token); },
                [this, channel, generation](const Reply* r, const CommandError* e) {
                  SubRecord* sub = find(channel);
                  if (!sub) return;
                  sub->inflight = false;
                  if (e && (e->kind == CommandError::kWrite || e->kind == CommandError::kNotSent)) {
                    if (sub->state == SubscriptionState::kSubscribing) scheduleResubscribe(*sub);
                    return;
                  }
                  if (e) return subscribeFailed(*sub, *e);
                  if (r->error)
                    return subscribeFailed(*sub, CommandError{CommandError::kServer, *r->error});
                  moveToSubscribed(*sub, r->expiry.value_or(ExpiryResult{}), generation);
                });
  }

  void subscribeFailed(SubRecord& s, const CommandError& e) {
    if (s.state != SubscriptionState::kSubscribing) return;
    if (e.kind == CommandError::kTimeout) {
      auto t = transport_;
      lost(t,
           Disconnect{texts::kCodeSubscribeTimeout, std::string(texts::kSubscribeTimeout), true});
      return;
    }
    std::string channel = s.channel;
    emitSync(textEvent(s.events.onError, texts::subscribeError(e.text())), [this, channel, e] {
      SubRecord* sub = find(channel);
      if (!sub) return;
      if (e.isServer() && e.server.code == 109) {
        sub->token.clear();  // expired: mint a fresh one next time
        scheduleResubscribe(*sub);
      } else if (e.isServer() && !e.server.temporary) {
        std::string text = e.text();
        resolveSubWaiters(*sub, &text);
        unsubscribeSub(*sub, e.server.code, e.server.message, false);
      } else {
        scheduleResubscribe(*sub);
      }
    });
  }

  void scheduleResubscribe(SubRecord& s) {
    cancel(s.resubscribeTimer);
    milliseconds delay = backoffDelay(s.resubscribeAttempts, config_.random(),
                                      config_.minReconnectDelay, config_.maxReconnectDelay);
    ++s.resubscribeAttempts;
    std::string channel = s.channel;
    s.resubscribeTimer = OneShot::start(io_, delay, [this, channel] {
      SubRecord* sub = find(channel);
      if (sub && sub->state == SubscriptionState::kSubscribing) resubscribe(*sub);
    });
  }

  void moveToSubscribed(SubRecord& s, const ExpiryResult& expiry, uint64_t generation) {
    if (s.state != SubscriptionState::kSubscribing) return;
    if (generation != generation_) {
      // The reply belongs to a connection that is gone.
      scheduleResubscribe(s);
      return;
    }
    s.state = SubscriptionState::kSubscribed;
    if (expiry.expires) scheduleSubRefresh(s, expiry.ttl);
    s.resubscribeAttempts = 0;
    cancel(s.resubscribeTimer);
    resolveSubWaiters(s, nullptr);
    emitSync(textEvent(s.events.onSubscribed, s.channel));
  }

  void moveToSubscribing(SubRecord& s, uint32_t code, const std::string& reason) {
    s.resubscribeAttempts = 0;
    cancel(s.resubscribeTimer);
    cancel(s.refreshTimer);
    bool changed = s.state != SubscriptionState::kSubscribing;
    s.state = SubscriptionState::kSubscribing;
    if (changed) emitAsync(clientEvent(s.events.onSubscribing, code, reason));
  }

  void moveToUnsubscribed(SubRecord& s, uint32_t code, const std::string& reason) {
    s.resubscribeAttempts = 0;
    cancel(s.resubscribeTimer);
    cancel(s.refreshTimer);
    bool changed = s.state != SubscriptionState::kUnsubscribed;
    s.state = SubscriptionState::kUnsubscribed;
    if (changed) emitAsync(clientEvent(s.events.onUnsubscribed, code, reason));
  }

  void unsubscribeSub(SubRecord& s, uint32_t code, const std::string& reason, bool tellServer) {
    moveToUnsubscribed(s, code, reason);
    if (!tellServer || state_ != ClientState::kConnected) return;
    std::string channel = s.channel;
    sendCommand([&](uint32_t id) { return encodeUnsubscribe(id, channel); },
                [this](const Reply* r, const CommandError* e) {
                  if (!e && !r->error) return;
                  // Without the server's word the subscription state is unknown: start afresh.
                  asio::post(io_, [this] {
                    handleDisconnect(Disconnect{texts::kCodeUnsubscribeError,
                                                std::string(texts::kUnsubscribeError), true});
                  });
                });
  }

  void scheduleSubRefresh(SubRecord& s, uint32_t ttl) {
    if (s.state != SubscriptionState::kSubscribed) return;
    std::string channel = s.channel;
    cancel(s.refreshTimer);
    s.refreshTimer = OneShot::start(io_, std::chrono::seconds(ttl), [this, channel] {
      SubRecord* sub = find(channel);
      if (!sub || sub->state != SubscriptionState::kSubscribed) return;
      std::optional<std::string> token = sub->tokens ? sub->tokens(channel) : std::nullopt;
      if (!token || token->empty()) {
        unsubscribeSub(*sub, texts::kCodeUnauthorized, std::string(texts::kReasonUnauthorized),
                       true);
        return;
      }
      sub->token = *token;
      std::string tok = *token;
      sendCommand([&](uint32_t id) { return encodeSubRefresh(id, channel, tok); },
                  [this, channel](const Reply* r, const CommandError* e) {
                    SubRecord* s2 = find(channel);
                    if (!s2) return;
                    if (!e && !r->error) {
                      if (r->expiry && r->expiry->expires) scheduleSubRefresh(*s2, r->expiry->ttl);
                      return;
                    }
                    CommandError err = e ? *e : CommandError{CommandError::kServer, *r->error};
                    emitSync(textEvent(s2->events.onError, texts::subscribeError(err.text())),
                             [this, channel, err] {
                               SubRecord* s3 = find(channel);
                               if (!s3) return;
                               if (err.isServer() && !err.server.temporary) {
                                 unsubscribeSub(*s3, err.server.code, err.server.message, true);
                               } else {
                                 scheduleSubRefresh(*s3, 10);
                               }
                             });
                  });
    });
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

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  EventQueue queue_;

  ClientState state_ = ClientState::kDisconnected;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Transport> dialing_;
  uint64_t generation_ = 0;
  uint32_t nextId_ = 0;
  std::map<uint32_t, Request> requests_;
  int reconnectAttempts_ = 0;
  Timer reconnectTimer_;
  Timer refreshTimer_;
  Timer pingTimer_;
  bool sendPong_ = false;
  uint32_t pingInterval_ = 0;
  bool refreshRequired_ = false;
  uint64_t nextWaiterId_ = 0;
  std::map<uint64_t, Pending> connectWaiters_;
  std::map<std::string, std::unique_ptr<SubRecord>> subs_;
  std::deque<std::string> lines_;  // of the current session, not yet handled
  static constexpr size_t kReadAheadLines = 256;
  static constexpr size_t kMaxLinesPerFrame = 1024;
  std::chrono::steady_clock::time_point lastPing_;
  bool pongSentForFrame_ = false;
  // How the session ended, when that was read ahead of lines not yet handled.
  std::optional<std::pair<std::shared_ptr<Transport>, Disconnect>> endAfterLines_;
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
  return impl_->await([impl = impl_.get()](auto done) { impl->connectOp(std::move(done)); });
}

std::optional<std::string> Client::disconnect() {
  return impl_->await([impl = impl_.get()](auto done) { impl->disconnectOp(std::move(done)); });
}

void Client::close() {
  impl_->await([impl = impl_.get()](auto done) { impl->closeOp(std::move(done)); });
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
  const ClientConfig& c = client_->config();
  // The client's own timers end every wait; this bound only guards against a
  // client that stopped running.
  auto limit = 3 * c.readTimeout + c.writeTimeout + std::chrono::seconds(5);
  std::string text(data);
  return client_->await(
      [this, text](auto done) { client_->publishOp(channel_, text, std::move(done)); }, limit);
}

SubscriptionState Subscription::state() {
  return client_->call([this] { return client_->subState(channel_); });
}

}  // namespace messaging

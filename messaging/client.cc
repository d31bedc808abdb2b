/*
 * Runs the client's operations and turns incoming frames into events. Public calls on Client and
 * Subscription hand their work to the I/O thread through await or call and block for the outcome,
 * so the ...Op members touch state_, subs_ and transport_ without locks. Handlers run on the event
 * thread: emitSync queues one there, then posts the continuation back to the I/O thread. Commands
 * go out through sendCommand, which registers a reply callback by id; frames come in through
 * onFrame and reach handleReply or deliverPublications.
 */
#include "messaging/client.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "messaging/client_impl.h"
#include "messaging/event_queue.h"
#include "messaging/protocol.h"
#include "messaging/proxy.h"
#include "messaging/subscription_machine.h"
#include "messaging/texts.h"

namespace messaging {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// Added to the longest wait of a publish for the caller's own guard.
constexpr std::chrono::seconds kStalledClientSlack{5};

// How long a publish may wait before its caller gives up: the client's own
// timers end every wait of a publish (subscription, connection, reply, the
// write), so this bound only guards against a client that stopped running.
milliseconds publishGuard(const ClientConfig& c) {
  // With the default configuration this is 3 * 5 s + 1 s + 5 s = 21 s. The three reply timeouts
  // cover the waits for the subscription, the connection and the reply.
  return 3 * c.replyTimeout + c.writeTimeout + kStalledClientSlack;
}

}  // namespace

Client::Impl::Impl(ClientConfig config, ClientEvents events)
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
  // Started last, because the thread may use any member as soon as it runs, including the defaults
  // filled in above. The work guard keeps run() from returning while nothing is pending.
  ioThread_ = std::thread([this] { io_.run(); });
}

Client::Impl::~Impl() {
  // The event thread is joined while the I/O context still exists, since a finishing handler may
  // post its continuation there. Only then is the context stopped, which abandons whatever is
  // still pending in it.
  queue_.stop();
  queue_.join();
  work_.reset();
  io_.stop();
  if (ioThread_.joinable()) ioThread_.join();
}

// Runs start on the I/O thread and blocks the caller until Done is called or the limit passes.
// Without a limit it waits for as long as it takes, so each path of an operation must end in Done.
// Calling it from the event thread can deadlock: connectOp, for one, finishes only after a handler
// has run there.
common::Status Client::Impl::await(std::function<void(Done)> start,
                                   std::optional<milliseconds> limit) {
  auto p = std::make_shared<std::promise<common::Status>>();
  // A second set_value on the promise would throw, so later calls of Done are ignored. The promise
  // is shared because Done may come after a timed-out caller has left.
  auto once = std::make_shared<bool>(false);
  auto f = p->get_future();
  asio::post(io_, [start, p, once] {
    start([p, once](common::Status e) {
      if (*once) return;
      *once = true;
      p->set_value(std::move(e));
    });
  });
  if (limit && f.wait_for(*limit) != std::future_status::ready) {
    return common::Status::failure(std::string(texts::kTimeout));
  }
  return f.get();
}

// ---- operations (I/O thread)

void Client::Impl::connectOp(Done done) {
  if (state_ == ClientState::kClosed) return done(common::Status::failure(std::string(texts::kClientClosed)));
  if (state_ == ClientState::kConnected || state_ == ClientState::kConnecting) {
    return done({});
  }
  // Only a disconnected client gets here. The state changes before the event is queued, so a
  // second connect during the handler returns at once, and dial can tell from the state whether a
  // disconnect came in between.
  state_ = ClientState::kConnecting;
  emitSync(
      boundEvent(events_.onConnecting, texts::connecting::kConnectCalled, texts::kConnectCalled),
      [this, done] { dial(done); });
}

void Client::Impl::disconnectOp(Done done) {
  if (state_ == ClientState::kClosed) return done(common::Status::failure(std::string(texts::kClientClosed)));
  disconnectCalled([done] { done({}); });
}

void Client::Impl::closeOp(Done done) {
  if (state_ == ClientState::kClosed) return done({});
  // Must precede moveToClosed: it queues the disconnected event while the queue still accepts
  // events, and moveToDisconnected does nothing but post its callback once the state is closed.
  disconnectCalled([done] { done({}); });
  moveToClosed();
}

Subscription* Client::Impl::newSubscriptionOp(std::string channel,
                                              SubscriptionTokenSource tokens,
                                              SubscriptionEvents events, std::string* error) {
  if (subs_.count(channel)) {
    if (error) *error = std::string(texts::kDuplicateSubscription);
    return nullptr;
  }
  // Machine and handle share one entry, and the handle refers to its machine only by channel name,
  // looked up through find on each call.
  Held& held = subs_[channel];
  SubscriptionHost& host = *this;
  held.machine = std::make_unique<SubscriptionMachine>(host, io_, config_, channel,
                                                       std::move(tokens), std::move(events));
  held.handle.reset(new Subscription(this, channel));
  return held.handle.get();
}

common::Status Client::Impl::subscribeOp(const std::string& channel) {
  if (state_ == ClientState::kClosed) return common::Status::failure(std::string(texts::kClientClosed));
  if (SubscriptionMachine* s = find(channel)) s->subscribe();
  return {};
}

common::Status Client::Impl::unsubscribeOp(const std::string& channel) {
  if (state_ == ClientState::kClosed) return common::Status::failure(std::string(texts::kClientClosed));
  if (SubscriptionMachine* s = find(channel)) {
    s->unsubscribe(texts::unsubscribed::kUnsubscribeCalled,
                   std::string(texts::kUnsubscribeCalled), true);
  }
  return {};
}

// A publish passes three stages, each of which can fail it: the subscription becomes subscribed,
// the client is connected, and the reply arrives. An unknown or unsubscribed channel fails at once
// instead of waiting.
void Client::Impl::publishOp(const std::string& channel, std::string data, Done done) {
  SubscriptionMachine* s = find(channel);
  if (!s || s->state() == SubscriptionState::kUnsubscribed) {
    return done(common::Status::failure(std::string(texts::kSubscriptionUnsubscribed)));
  }
  s->whenSubscribed([this, channel, data = std::move(data), done](const std::string* err) {
    if (err) return done(common::Status::failure(*err));
    publishWhenConnected(channel, data, done);
  });
}

SubscriptionState Client::Impl::subState(const std::string& channel) {
  SubscriptionMachine* s = find(channel);
  return s ? s->state() : SubscriptionState::kUnsubscribed;
}

SubscriptionMachine* Client::Impl::find(const std::string& channel) {
  auto it = subs_.find(channel);
  return it == subs_.end() ? nullptr : it->second.machine.get();
}

void Client::Impl::publishWhenConnected(const std::string& channel, const std::string& data,
                                        Done done) {
  whenConnected([this, channel, data, done](const std::string* err) {
    if (err) return done(common::Status::failure(*err));
    // Capturing by reference is fine for the encoder, which sendCommand calls before it returns.
    // The reply callback outlives this scope and so holds its own copy of done.
    sendCommand([&](uint32_t id) { return encodePublish(id, channel, data); },
                [done](const Reply* r, const CommandError* e) { done(commandOutcome(r, e)); });
  });
}

// ---- what subscriptions ask of the client

void Client::Impl::subscribeTimedOut() {
  endSession(transport_, Disconnect{texts::connecting::kSubscribeTimeout,
                                    std::string(texts::kSubscribeTimeout), true});
}

void Client::Impl::unsubscribeFailed() {
  // Posted so that the machine that reported the failure is not re-entered through connectionLost
  // while still in its own call. If the client is no longer connected by then, moveToConnecting
  // ignores it.
  asio::post(io_, [this] {
    handleDisconnect(Disconnect{texts::connecting::kUnsubscribeError,
                                std::string(texts::kUnsubscribeError), true});
  });
}

// ---- events

void Client::Impl::emitSync(std::function<void()> handler, std::function<void()> then) {
  // Without a handler, or when the queue refuses it, the continuation runs at once in the caller's
  // stack. Callers must therefore finish their own state changes before calling this.
  if (handler) {
    // Counts continuations still owed. One that emits again raises the count from 1 to 2 before
    // its own decrement brings it back to 1, so frame processing resumes only after the last of
    // the chain.
    ++pendingSync_;
    auto cont = [this, then] {
      if (then) then();
      if (--pendingSync_ == 0) frameLines_.process();
    };
    if (queue_.push(std::move(handler), [this, cont] { asio::post(io_, cont); })) return;
    --pendingSync_;
  }
  if (then) then();
}

// ---- commands

void Client::Impl::sendCommand(const std::function<std::string(uint32_t)>& encode,
                               ReplyCallback cb) {
  sendCommand(encode, std::move(cb), {});
}

void Client::Impl::sendCommand(const std::function<std::string(uint32_t)>& encode,
                               ReplyCallback cb, std::function<void(bool)> written) {
  uint32_t id = requests_.newId();
  // The failure is posted, not delivered inline, so callers see their callbacks only after
  // sendCommand has returned, with or without a connection.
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
  // The callback holds the transport it wrote to, so a late failure ends that session and not a
  // newer one. The request learns of the failure before endSession's posted work can fail all
  // requests.
  t->write(encode(id), [this, id, t, written](bool ok) {
    requests_.written(id, ok);
    if (!ok) endSession(t, writeError());
    if (written) written(ok);
  });
}

void Client::Impl::writeFrame(std::string frame) {
  if (!transport_) return;
  auto t = transport_;
  t->write(std::move(frame), [this, t](bool ok) {
    if (!ok) endSession(t, writeError());
  });
}

Disconnect Client::Impl::writeError() {
  return Disconnect{texts::connecting::kTransportClosed, std::string(texts::kWriteError), true};
}

// ---- reading

Disconnect Client::Impl::decodeError() {
  // The false means no reconnect: handleDisconnect then moves to disconnected, whereas a write
  // error leads to a new attempt.
  return Disconnect{texts::disconnected::kBadProtocol, std::string(texts::kDecodeError), false};
}

void Client::Impl::onFrame(const std::shared_ptr<Transport>& t, std::string frame) {
  // A replaced or dropped transport may still deliver a frame, which must not reach the current
  // session.
  if (t != transport_) return;
  if (!frameLines_.add(frame)) return handleMalformed();
  pongSentForFrame_ = false;
  frameLines_.process();
}

void Client::Impl::handleReply(const Reply& r) {
  if (r.id > 0) {
    requests_.answer(r);
    return;
  }
  if (r.ping) return onPing();
  // Pushes count only once the connect reply has been accepted; replies above are matched by id in
  // any state, as the connect reply itself arrives while connecting.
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

void Client::Impl::onPing() {
  if (state_ != ClientState::kConnected) return;
  pings_.ping();
  // One pong answers every ping of a frame.
  if (sendPong_ && !pongSentForFrame_) {
    pongSentForFrame_ = true;
    writeFrame(std::string(kPongFrame));
  }
}

void Client::Impl::deliverPublications(const std::vector<Push>& run) {
  // A run of publications becomes one queued event, so the trip to the event thread and back is
  // made once per run. With five pushes, two of them for unknown channels, up to three handlers
  // run in order inside a single event.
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

Client::Client(ClientConfig config, ClientEvents events)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(events))) {}

Client::~Client() {
  // Closing needs the I/O thread, which the destructor of Impl stops, so it has to come first.
  close();
  impl_.reset();
}

common::Status Client::connect() {
  return impl_->await([impl = impl_.get()](Done done) { impl->connectOp(std::move(done)); });
}

std::optional<OpenFailure> Client::lastOpenFailure() {
  return impl_->call([impl = impl_.get()] { return impl->lastOpenFailure(); });
}

common::Status Client::disconnect() {
  return impl_->await([impl = impl_.get()](Done done) { impl->disconnectOp(std::move(done)); });
}

void Client::close() {
  (void)impl_->await([impl = impl_.get()](Done done) { impl->closeOp(std::move(done)); });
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

common::Status Subscription::subscribe() {
  return client_->call([this] { return client_->subscribeOp(channel_); });
}

common::Status Subscription::unsubscribe() {
  return client_->call([this] { return client_->unsubscribeOp(channel_); });
}

common::Status Subscription::publish(std::string_view data) {
  // Copied because the posted work can outlive this call when the guard expires, and the caller's
  // view may be gone by then. A timeout does not cancel the publish, which may still be sent.
  std::string text(data);
  return client_->await(
      [this, text](Done done) { client_->publishOp(channel_, text, std::move(done)); },
      publishGuard(client_->config()));
}

SubscriptionState Subscription::state() {
  return client_->call([this] { return client_->subState(channel_); });
}

}  // namespace messaging

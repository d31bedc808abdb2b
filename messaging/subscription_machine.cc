#include "messaging/subscription_machine.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <optional>

#include "messaging/event_queue.h"
#include "messaging/texts.h"

namespace messaging {
namespace {

// Unsubscribe pushes with a code below this are final; from it on the
// subscription subscribes again.
constexpr uint32_t kFirstResubscribeCode = 2500;
// A refresh that failed for a passing reason is tried again after this.
constexpr std::chrono::seconds kRefreshRetryDelay{10};

}  // namespace

SubscriptionMachine::SubscriptionMachine(SubscriptionHost& host, boost::asio::io_context& io,
                                         const ClientConfig& config, std::string channel,
                                         SubscriptionTokenSource tokens,
                                         SubscriptionEvents events)
    : host_(host),
      io_(io),
      config_(config),
      channel_(std::move(channel)),
      tokens_(std::move(tokens)),
      events_(std::move(events)) {}

void SubscriptionMachine::subscribe() {
  if (state_ != SubscriptionState::kUnsubscribed) return;
  state_ = SubscriptionState::kSubscribing;
  host_.emitAsync(boundEvent(events_.onSubscribing, texts::subscribing::kSubscribeCalled,
                             texts::kSubscribeCalled));
  if (host_.connected()) sendSubscribe();
}

void SubscriptionMachine::unsubscribe(uint32_t code, const std::string& reason, bool tellServer) {
  moveToUnsubscribed(code, reason);
  if (!tellServer || !host_.connected()) return;
  host_.sendCommand([this](uint32_t id) { return encodeUnsubscribe(id, channel_); },
                    [this](const Reply* r, const CommandError* e) {
                      // Without the server's word the state is unknown: start afresh.
                      if (!commandOutcome(r, e).ok()) host_.unsubscribeFailed();
                    });
}

void SubscriptionMachine::sendSubscribe() {
  // inflight_ stays set until the command's outcome arrives, even if the state changes meanwhile,
  // so two subscribe commands never wait at once.
  if (state_ != SubscriptionState::kSubscribing || inflight_) return;
  inflight_ = true;
  if (token_.empty() && tokens_) {
    std::optional<std::string> token = tokens_(channel_);
    if (!token || token->empty()) {
      // Nothing was sent, so no reply will come to clear the flag.
      inflight_ = false;
      unsubscribe(texts::unsubscribed::kUnauthorized, std::string(texts::kReasonUnauthorized),
                  false);
      return;
    }
    token_ = *token;
  }
  // Remembered at sending so that the reply can be matched to its connection: sent in generation 3
  // and handled in generation 4, a success leads to a retry instead of subscribed.
  uint64_t generation = host_.generation();
  host_.sendCommand([this](uint32_t id) { return encodeSubscribe(id, channel_, token_); },
                    [this, generation](const Reply* r, const CommandError* e) {
                      onSubscribeReply(r, e, generation);
                    });
}

void SubscriptionMachine::onSubscribeReply(const Reply* r, const CommandError* e,
                                           uint64_t generation) {
  // Cleared before any check, because even an outcome that is then ignored must let the next
  // subscribe command go.
  inflight_ = false;
  // A command that never left says nothing about the subscription, so it is retried without an
  // error event.
  if (e && e->unsent()) {
    if (state_ == SubscriptionState::kSubscribing) scheduleResubscribe();
    return;
  }
  if (e) return subscribeFailed(*e);
  if (r->error) return subscribeFailed(CommandError::fromServer(*r->error));
  moveToSubscribed(r->expiry.value_or(ExpiryResult{}), generation);
}

void SubscriptionMachine::subscribeFailed(const CommandError& e) {
  if (state_ != SubscriptionState::kSubscribing) return;
  // A timeout raises no error event here and the state stays subscribing; the host decides what
  // follows.
  if (e.kind == CommandError::kTimeout) return host_.subscribeTimedOut();
  host_.emitSync(boundEvent(events_.onError, texts::subscribeError(e.text())),
                 [this, e] { afterSubscribeError(e); });
}

void SubscriptionMachine::afterSubscribeError(const CommandError& e) {
  // Tested before permanent(): an expired-token error not marked temporary satisfies both, and
  // would otherwise end the subscription instead of getting a new token.
  if (e.tokenExpired()) {
    token_.clear();  // mint a fresh one next time
    scheduleResubscribe();
  } else if (e.permanent()) {
    std::string text = e.text();
    // Moving to unsubscribed leaves waiters_ alone, so they are given the server's error here
    // rather than left until their timeout.
    waiters_.resolve(&text);
    unsubscribe(e.server.code, e.server.message, false);
  } else {
    scheduleResubscribe();
  }
}

void SubscriptionMachine::scheduleResubscribe() {
  cancel(resubscribeTimer_);
  // The count is passed before it is raised, so the first retry uses attempt 0, the second attempt
  // 1. A success or a move through leaveSubscribed() starts again at 0.
  std::chrono::milliseconds delay = backoffDelay(
      resubscribeAttempts_, config_.random(), config_.minReconnectDelay, config_.maxReconnectDelay);
  ++resubscribeAttempts_;
  resubscribeTimer_ = OneShot::start(io_, delay, [this] { sendSubscribe(); });
}

void SubscriptionMachine::scheduleRefresh(std::chrono::seconds delay) {
  // The error handler runs before a retry gets here and the subscription may have been left by
  // then; no timer must start in that case.
  if (state_ != SubscriptionState::kSubscribed) return;
  cancel(refreshTimer_);
  refreshTimer_ = OneShot::start(io_, delay, [this] { refresh(); });
}

void SubscriptionMachine::refresh() {
  if (state_ != SubscriptionState::kSubscribed) return;
  // Unlike sendSubscribe(), this asks for a new token each time, since the held one is what is
  // about to expire.
  std::optional<std::string> token = tokens_ ? tokens_(channel_) : std::nullopt;
  if (!token || token->empty()) {
    unsubscribe(texts::unsubscribed::kUnauthorized, std::string(texts::kReasonUnauthorized), true);
    return;
  }
  token_ = *token;
  host_.sendCommand([this](uint32_t id) { return encodeSubRefresh(id, channel_, token_); },
                    [this](const Reply* r, const CommandError* e) { onRefreshReply(r, e); });
}

void SubscriptionMachine::onRefreshReply(const Reply* r, const CommandError* e) {
  if (!e && !r->error) {
    // The next refresh is counted from this reply: a ttl of 300 sets it 300 seconds from now. A
    // reply without expiry ends the refreshing.
    if (r->expiry && r->expiry->expires) scheduleRefresh(std::chrono::seconds(r->expiry->ttl));
    return;
  }
  CommandError err = e ? *e : CommandError::fromServer(*r->error);
  host_.emitSync(boundEvent(events_.onError, texts::subscribeError(err.text())),
                 [this, err] { afterRefreshError(err); });
}

void SubscriptionMachine::afterRefreshError(const CommandError& e) {
  // Timeouts and lost connections are not permanent, so they take the retry branch, which does
  // nothing once the state is no longer subscribed.
  if (e.permanent()) {
    unsubscribe(e.server.code, e.server.message, true);
  } else {
    scheduleRefresh(kRefreshRetryDelay);
  }
}

void SubscriptionMachine::connectionLost() {
  if (state_ != SubscriptionState::kUnsubscribed) {
    // Sends nothing: the host has to call sendSubscribe() once it is connected again.
    moveToSubscribing(texts::subscribing::kTransportClosed, std::string(texts::kTransportClosed));
  }
}

void SubscriptionMachine::clientClosed() {
  if (state_ != SubscriptionState::kUnsubscribed) {
    moveToUnsubscribed(texts::unsubscribed::kClientClosed, std::string(texts::kReasonClientClosed));
  }
  std::string err(texts::kClientClosed);
  waiters_.resolve(&err);
}

void SubscriptionMachine::serverUnsubscribed(uint32_t code, const std::string& reason) {
  // Code 2499 ends the subscription; 2500 puts it back to subscribing and sends the command at
  // once, without backoff.
  if (code < kFirstResubscribeCode) {
    moveToUnsubscribed(code, reason);
  } else {
    moveToSubscribing(code, reason);
    sendSubscribe();
  }
}

void SubscriptionMachine::whenSubscribed(Waiter fn) {
  if (state_ == SubscriptionState::kSubscribed) {
    // Posted, so that fn does not run inside the caller's own call.
    boost::asio::post(io_, [fn] { fn(nullptr); });
    return;
  }
  if (state_ == SubscriptionState::kUnsubscribed) {
    boost::asio::post(io_, [fn] {
      std::string e(texts::kSubscriptionUnsubscribed);
      fn(&e);
    });
    return;
  }
  waiters_.wait(io_, config_.replyTimeout, std::move(fn));
}

std::function<void()> SubscriptionMachine::publicationEvent(const std::string& data) const {
  if (state_ != SubscriptionState::kSubscribed) return {};
  return boundEvent(events_.onPublication, data);
}

void SubscriptionMachine::moveToSubscribed(const ExpiryResult& expiry, uint64_t generation) {
  // A reply that arrives after unsubscribe() must not bring the subscription back.
  if (state_ != SubscriptionState::kSubscribing) return;
  if (generation != host_.generation()) {
    // The reply belongs to a connection that is gone.
    scheduleResubscribe();
    return;
  }
  // Set before scheduleRefresh(), which starts no timer in any other state.
  state_ = SubscriptionState::kSubscribed;
  if (expiry.expires) scheduleRefresh(std::chrono::seconds(expiry.ttl));
  resubscribeAttempts_ = 0;
  cancel(resubscribeTimer_);
  waiters_.resolve(nullptr);
  host_.emitSync(boundEvent(events_.onSubscribed, channel_), {});
}

void SubscriptionMachine::moveToSubscribing(uint32_t code, const std::string& reason) {
  leaveSubscribed(SubscriptionState::kSubscribing, events_.onSubscribing, code, reason);
}

void SubscriptionMachine::moveToUnsubscribed(uint32_t code, const std::string& reason) {
  leaveSubscribed(SubscriptionState::kUnsubscribed, events_.onUnsubscribed, code, reason);
}

void SubscriptionMachine::leaveSubscribed(
    SubscriptionState next, const std::function<void(uint32_t, std::string_view)>& event,
    uint32_t code, const std::string& reason) {
  // Done even when the state stays the same: a connection lost while already subscribing raises no
  // event, but drops the pending retry and its grown backoff.
  resubscribeAttempts_ = 0;
  cancel(resubscribeTimer_);
  cancel(refreshTimer_);
  bool changed = state_ != next;
  state_ = next;
  if (changed) host_.emitAsync(boundEvent(event, code, reason));
}

}  // namespace messaging

#include "messaging/link.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "messaging/client.h"
#include "messaging/texts.h"
#include "messaging/protocol.h"
#include "messaging/proxy.h"
#include "messaging/tokens.h"

namespace messaging {
namespace {

// Subscription tokens live this long after they are minted.
constexpr int64_t kSubscriptionTokenLifetime = 360000;

// The handlers' lines, unless the client was dropped at its first connect.
void line(const std::shared_ptr<std::atomic<bool>>& muted, std::string_view text) {
  // Atomic because handlers read it on the event thread while initCentrifugoClient sets it on the
  // caller's.
  if (!muted->load()) common::plainLog(text);
}

ClientConfig clientConfig(const LinkOptions& options, const std::string& tokenWorker) {
  ClientConfig config;
  config.endpoint = options.endpoint;
  config.token = connToken(options.signingKey, tokenWorker, 0);
  config.replyTimeout = options.replyTimeout;
  config.writeTimeout = options.writeTimeout;
  config.openTimeout = options.openTimeout;
  config.lookupTimeout = options.lookupTimeout;
  config.maxServerPingDelay = options.maxServerPingDelay;
  config.minReconnectDelay = options.minReconnectDelay;
  config.maxReconnectDelay = options.maxReconnectDelay;
  config.env = options.env;
  return config;
}

LinkProbe::Stage probeStage(OpenStage stage) {
  switch (stage) {
    case OpenStage::kProxyRefused: return LinkProbe::Stage::kProxyRefused;
    case OpenStage::kName: return LinkProbe::Stage::kName;
    case OpenStage::kTcp: return LinkProbe::Stage::kTcp;
    case OpenStage::kProxy: return LinkProbe::Stage::kProxy;
    case OpenStage::kTls: return LinkProbe::Stage::kTls;
    case OpenStage::kUpgrade: return LinkProbe::Stage::kUpgrade;
  }
  return LinkProbe::Stage::kUpgrade;
}

// Whether the kernel refuses clone3 outright: a seccomp profile that answers
// EPERM (glibc goes back to clone only on ENOSYS). Without a filter the empty
// call fails with EINVAL and creates nothing.
bool clone3Refused() {
#ifdef SYS_clone3
  errno = 0;
  return ::syscall(SYS_clone3, nullptr, 0) == -1 && errno == EPERM;
#else
  return false;
#endif
}

// Why the client's threads could not start, naming the usual cause.
std::string threadRefused(const std::system_error& e) {
  std::string text = std::string(texts::kThreadRefused) + std::strerror(e.code().value());
  if (!text.empty()) {
    size_t colon = texts::kThreadRefused.size();
    if (colon < text.size() && text[colon] >= 'A' && text[colon] <= 'Z')
      text[colon] = static_cast<char>(text[colon] - 'A' + 'a');
  }
  if (e.code().value() == EPERM && clone3Refused()) text += texts::kClone3Refused;
  return text;
}

// One opening: the client in `link`, or false with *error. `retryable` tells
// a failed opening from a client that could not even start.
bool connectOnce(RealtimeLink& link, std::string* error, bool* retryable) {
  ClientConfig config = clientConfig(link.options, link.tokenWorker);

  auto muted = std::make_shared<std::atomic<bool>>(false);
  ClientEvents events;
  events.onConnected = [muted](std::string_view, std::string_view) {
    line(muted, texts::kConnected);
  };
  events.onConnecting = [muted](uint32_t, std::string_view) { line(muted, texts::kConnecting); };
  events.onDisconnected = [muted](uint32_t, std::string_view reason) {
    line(muted, texts::disconnectedLine(reason));
  };
  events.onError = [muted](std::string_view e) { line(muted, texts::errorLine(e)); };

  std::unique_ptr<Client> client;
  *retryable = false;
  try {
    client = std::make_unique<Client>(std::move(config), std::move(events));
  } catch (const std::system_error& e) {
    *error = threadRefused(e);
    return false;
  }
  *retryable = true;
  if (auto connected = client->connect(); !connected.ok()) {
    // The run ends here; the dropped client's later events are not the run's.
    muted->store(true);
    client.reset();
    *error = connected.error();
    return false;
  }
  link.client = client.release();
  link.muted = std::move(muted);
  return true;
}

}  // namespace

common::Status initCentrifugoClient(RealtimeLink& link, const LinkOptions& options,
                                    const std::string& tokenWorker) {
  link = RealtimeLink{nullptr, nullptr, options, tokenWorker, nullptr};
  const auto start = std::chrono::steady_clock::now();
  std::mt19937_64 rng(std::random_device{}());
  for (int attempt = 1;; ++attempt) {
    bool retryable = false;
    std::string failure;
    if (connectOnce(link, &failure, &retryable)) return {};
    auto delay = backoffDelay(attempt, std::uniform_real_distribution<double>(0.0, 1.0)(rng),
                              options.minReconnectDelay, options.maxReconnectDelay);
    if (!retryable || std::chrono::steady_clock::now() + delay - start > options.connectRetry)
      return common::Status::failure(failure);
    std::this_thread::sleep_for(delay);
  }
}

common::Status createSubscription(RealtimeLink& link, const std::string& tokenWorker,
                                  std::function<void(std::string_view)> onPublication) {
  if (!link.client) return common::Status::failure(std::string(texts::kClientClosed));
  auto muted = link.muted ? link.muted : std::make_shared<std::atomic<bool>>(false);
  SubscriptionEvents events;
  events.onSubscribed = [muted](std::string_view channel) {
    line(muted, texts::subscribedLine(channel));
  };
  events.onError = [muted, tokenWorker](std::string_view e) {
    line(muted, texts::subscriptionErrorLine(tokenWorker, e));
  };
  events.onUnsubscribed = [muted, tokenWorker](uint32_t, std::string_view reason) {
    line(muted, texts::unsubscribedLine(tokenWorker, reason));
  };
  events.onPublication = std::move(onPublication);

  LinkOptions options = link.options;
  std::string user = link.tokenWorker;
  SubscriptionTokenSource tokens = [options, user](std::string_view channel) {
    if (options.onSubscriptionToken) options.onSubscriptionToken(channel);
    int64_t now = options.now ? options.now() : static_cast<int64_t>(std::time(nullptr));
    return std::optional<std::string>(
        subscriptionToken(options.signingKey, channel, user, now + kSubscriptionTokenLifetime));
  };

  std::string error;
  Subscription* sub =
      link.client->newSubscription(tokenWorker, std::move(tokens), std::move(events), &error);
  if (!sub) return common::Status::failure(error);
  if (auto subscribed = sub->subscribe(); !subscribed.ok()) return subscribed;
  link.subscription = sub;
  return {};
}

common::Status publish(const RealtimeLink& link, std::string_view text) {
  if (!link.subscription) return common::Status::failure(std::string(texts::kSubscriptionUnsubscribed));
  return link.subscription->publish(text);
}

common::Status unsubscribeFromChannel(const RealtimeLink& link) {
  if (!link.subscription) return {};
  auto left = link.subscription->unsubscribe();
  if (!left.ok()) common::plainLog(texts::unsubscribeFailedLine(link.subscription->channel(), left.error()));
  return left;
}

common::Status disconnectCentrifugoClient(const RealtimeLink& link) {
  if (!link.client) return {};
  auto closed = link.client->disconnect();
  if (!closed.ok()) common::plainLog(texts::disconnectFailedLine(closed.error()));
  return closed;
}

void closeClient(const RealtimeLink& link) {
  if (link.client) link.client->close();
}

LinkProbe probeLink(const LinkOptions& options, const std::string& tokenWorker) {
  LinkProbe probe;
  auto url = parseUrl(options.endpoint);
  probe.secure = url && url->secure();
  ProxyEnv proxies = options.env ? proxyEnvFrom(options.env) : proxyEnvFromProcess();
  probe.viaProxy = url && proxyFor(*url, proxies).proxy.has_value();

  // The server's first answer: accepted, or why not.
  struct Answer {
    std::promise<common::Status> promise;
    std::atomic<bool> given{false};
    void give(common::Status status) {
      if (!given.exchange(true)) promise.set_value(std::move(status));
    }
  };
  auto answer = std::make_shared<Answer>();
  auto answered = answer->promise.get_future();
  ClientEvents events;
  events.onConnected = [answer](std::string_view, std::string_view) { answer->give({}); };
  events.onError = [answer](std::string_view e) {
    answer->give(common::Status::failure(std::string(e)));
  };
  events.onDisconnected = [answer](uint32_t, std::string_view reason) {
    answer->give(common::Status::failure(std::string(reason)));
  };
  ClientConfig config = clientConfig(options, tokenWorker);
  config.maxReconnectDelay = config.minReconnectDelay;
  struct Took {
    std::mutex mu;
    std::map<LinkProbe::Stage, std::chrono::microseconds> stages;
  };
  auto took = std::make_shared<Took>();
  config.onOpenStage = [took](OpenStage stage, std::chrono::microseconds t) {
    std::lock_guard<std::mutex> lock(took->mu);
    took->stages[probeStage(stage)] = t;
  };
  std::unique_ptr<Client> client;
  try {
    client = std::make_unique<Client>(std::move(config), std::move(events));
  } catch (const std::system_error& e) {
    probe.failed = LinkProbe::Stage::kName;
    probe.error = threadRefused(e);
    return probe;
  }
  auto opened = std::chrono::steady_clock::now();
  if (auto connected = client->connect(); !connected.ok()) {
    // The stage comes from the opening itself, never from the text.
    auto failure = client->lastOpenFailure();
    probe.failed = failure ? probeStage(failure->stage) : LinkProbe::Stage::kUpgrade;
    probe.error = connected.error();
  } else if (opened = std::chrono::steady_clock::now();
             answered.wait_for(options.replyTimeout) != std::future_status::ready) {
    probe.failed = LinkProbe::Stage::kToken;
    probe.error = std::string(texts::kTimeout);
  } else if (auto accepted = answered.get(); !accepted.ok()) {
    probe.failed = LinkProbe::Stage::kToken;
    probe.error = accepted.error();
  } else {
    probe.took[LinkProbe::Stage::kToken] = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - opened);
  }
  client->close();
  client.reset();
  std::lock_guard<std::mutex> lock(took->mu);
  for (const auto& [stage, t] : took->stages) probe.took[stage] = t;
  return probe;
}

void destroyClient(RealtimeLink& link) {
  delete link.client;
  link.client = nullptr;
  link.subscription = nullptr;
}

}  // namespace messaging

#include "messaging/link.h"

#include <atomic>
#include <ctime>
#include <future>
#include <memory>

#include "common/log.h"
#include "messaging/client.h"
#include "messaging/texts.h"
#include "messaging/proxy.h"
#include "messaging/tokens.h"

namespace messaging {
namespace {

// Subscription tokens live this long after they are minted.
constexpr int64_t kSubscriptionTokenLifetime = 360000;

// A client of the link: the client plus what its subscription-token callback needs.
struct LinkClient final : Client {
  LinkClient(ClientConfig config, ClientEvents events, const LinkOptions& o, std::string worker,
             std::shared_ptr<std::atomic<bool>> m)
      : Client(std::move(config), std::move(events)),
        options(o),
        tokenWorker(std::move(worker)),
        muted(std::move(m)) {}
  LinkOptions options;
  std::string tokenWorker;
  std::shared_ptr<std::atomic<bool>> muted;  // set when the client is dropped unseen
};

// The handlers' lines, unless the client was dropped at its first connect.
void line(const std::shared_ptr<std::atomic<bool>>& muted, std::string_view text) {
  if (!muted->load()) common::plainLog(text);
}

ClientConfig clientConfig(const LinkOptions& options, const std::string& tokenWorker) {
  ClientConfig config;
  config.endpoint = options.endpoint;
  config.token = connToken(options.signingKey, tokenWorker, 0);
  config.replyTimeout = options.replyTimeout;
  config.writeTimeout = options.writeTimeout;
  config.openTimeout = options.openTimeout;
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

}  // namespace

Client* initCentrifugoClient(const LinkOptions& options, const std::string& tokenWorker,
                             std::string* error) {
  ClientConfig config = clientConfig(options, tokenWorker);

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

  auto client = std::make_unique<LinkClient>(std::move(config), std::move(events), options,
                                             tokenWorker, muted);
  if (auto err = client->connect()) {
    // The run ends here; the dropped client's later events are not the run's.
    muted->store(true);
    client.reset();
    if (error) *error = *err;
    return nullptr;
  }
  return client.release();
}

Subscription* createSubscription(Client* client, const std::string& tokenWorker,
                                 std::function<void(std::string_view)> onPublication,
                                 std::string* error) {
  if (!client) {
    if (error) *error = std::string(texts::kClientClosed);
    return nullptr;
  }
  auto* link = static_cast<LinkClient*>(client);
  auto muted = link->muted;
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

  LinkOptions options = link->options;
  std::string user = link->tokenWorker;
  SubscriptionTokenSource tokens = [options, user](std::string_view channel) {
    if (options.onSubscriptionToken) options.onSubscriptionToken(channel);
    int64_t now = options.now ? options.now() : static_cast<int64_t>(std::time(nullptr));
    return std::optional<std::string>(
        subscriptionToken(options.signingKey, channel, user, now + kSubscriptionTokenLifetime));
  };

  Subscription* sub =
      client->newSubscription(tokenWorker, std::move(tokens), std::move(events), error);
  if (!sub) return nullptr;
  if (auto err = sub->subscribe()) {
    if (error) *error = *err;
    return nullptr;
  }
  return sub;
}

std::optional<std::string> publish(Subscription* subscription, std::string_view text) {
  if (!subscription) return std::string(texts::kSubscriptionUnsubscribed);
  return subscription->publish(text);
}

std::optional<std::string> unsubscribeFromChannel(Subscription* subscription) {
  if (!subscription) return std::nullopt;
  auto err = subscription->unsubscribe();
  if (err) common::plainLog(texts::unsubscribeFailedLine(subscription->channel(), *err));
  return err;
}

std::optional<std::string> disconnectCentrifugoClient(Client* client) {
  if (!client) return std::nullopt;
  auto err = client->disconnect();
  if (err) common::plainLog(texts::disconnectFailedLine(*err));
  return err;
}

void closeClient(Client* client) {
  if (client) client->close();
}

LinkProbe probeLink(const LinkOptions& options, const std::string& tokenWorker) {
  LinkProbe probe;
  auto url = parseUrl(options.endpoint);
  probe.secure = url && url->secure();
  ProxyEnv proxies = options.env ? proxyEnvFrom(options.env) : proxyEnvFromProcess();
  probe.viaProxy = url && proxyFor(*url, proxies).proxy.has_value();

  // The server's first answer: accepted, or why not.
  struct Answer {
    std::promise<std::optional<std::string>> promise;
    std::atomic<bool> given{false};
    void give(std::optional<std::string> error) {
      if (!given.exchange(true)) promise.set_value(std::move(error));
    }
  };
  auto answer = std::make_shared<Answer>();
  auto answered = answer->promise.get_future();
  ClientEvents events;
  events.onConnected = [answer](std::string_view, std::string_view) { answer->give(std::nullopt); };
  events.onError = [answer](std::string_view e) { answer->give(std::string(e)); };
  events.onDisconnected = [answer](uint32_t, std::string_view reason) {
    answer->give(std::string(reason));
  };
  ClientConfig config = clientConfig(options, tokenWorker);
  config.maxReconnectDelay = config.minReconnectDelay;
  Client client(std::move(config), std::move(events));
  if (auto err = client.connect()) {
    // The stage comes from the opening itself, never from the text.
    auto failure = client.lastOpenFailure();
    probe.failed = failure ? probeStage(failure->stage) : LinkProbe::Stage::kUpgrade;
    probe.error = *err;
  } else if (answered.wait_for(options.replyTimeout) != std::future_status::ready) {
    probe.failed = LinkProbe::Stage::kToken;
    probe.error = std::string(texts::kTimeout);
  } else if (auto error = answered.get()) {
    probe.failed = LinkProbe::Stage::kToken;
    probe.error = *error;
  }
  client.close();
  return probe;
}

void destroyClient(Client* client) { delete static_cast<LinkClient*>(client); }

}  // namespace messaging

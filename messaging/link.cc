#include "messaging/link.h"

namespace messaging {

class Client {};
class Subscription {};

Client* initCentrifugoClient(const LinkOptions&, const std::string&, std::string* error) {
  if (error) *error = "error dial: not implemented";
  return nullptr;
}

Subscription* createSubscription(Client*, const std::string&,
                                 std::function<void(std::string_view)>, std::string* error) {
  if (error) *error = "client closed";
  return nullptr;
}

std::optional<std::string> publish(Subscription*, std::string_view) {
  return std::string("subscription unsubscribed");
}

std::optional<std::string> unsubscribeFromChannel(Subscription*) { return std::nullopt; }

std::optional<std::string> disconnectCentrifugoClient(Client*) { return std::nullopt; }

void closeClient(Client*) {}

void destroyClient(Client* client) { delete client; }

}  // namespace messaging

// Every text of the realtime link in one place: the client's error texts and
// disconnect reasons, and the lines the link writes on the plain log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace messaging::texts {

// Errors returned by client operations.
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kClientDisconnected = "client disconnected";
inline constexpr std::string_view kClientClosed = "client closed";
inline constexpr std::string_view kSubscriptionUnsubscribed = "subscription unsubscribed";
inline constexpr std::string_view kDuplicateSubscription = "duplicate subscription";
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kWriteFailed = "EOF";  // a frame could not be written
inline constexpr std::string_view kBadHandshake = "websocket: bad handshake";
inline constexpr std::string_view kNoTokenCallback =
    "configuration error: a connection token callback is needed for an expired token";

// Wrappers of the error event.
inline std::string transportError(std::string_view e) {
  return "transport error: " + std::string(e);
}
inline std::string connectError(std::string_view e) { return "connect error: " + std::string(e); }
inline std::string subscribeError(std::string_view e) {
  return "subscribe error: " + std::string(e);
}
inline std::string dialError(std::string_view cause) { return "error dial: " + std::string(cause); }

// Reasons with their codes: client events (connecting, disconnected) ...
inline constexpr uint32_t kCodeCalled = 0;  // connect, disconnect, subscribe or unsubscribe called
inline constexpr uint32_t kCodeTransportClosed = 1;
inline constexpr uint32_t kCodeUnauthorized = 1;
inline constexpr uint32_t kCodeNoPing = 2;
inline constexpr uint32_t kCodeBadProtocol = 2;
inline constexpr uint32_t kCodeSubscribeTimeout = 3;
inline constexpr uint32_t kCodeUnsubscribeError = 4;
inline constexpr uint32_t kCodeClientClosed = 2;  // unsubscribed
inline constexpr std::string_view kConnectCalled = "connect called";
inline constexpr std::string_view kDisconnectCalled = "disconnect called";
inline constexpr std::string_view kSubscribeCalled = "subscribe called";
inline constexpr std::string_view kUnsubscribeCalled = "unsubscribe called";
inline constexpr std::string_view kReasonClientClosed = "client closed";
inline constexpr std::string_view kTransportClosed = "transport closed";
inline constexpr std::string_view kWriteError = "write error";
inline constexpr std::string_view kNoPing = "no ping";
inline constexpr std::string_view kSubscribeTimeout = "subscribe timeout";
inline constexpr std::string_view kUnsubscribeError = "unsubscribe error";
inline constexpr std::string_view kDecodeError = "decode error";
inline constexpr std::string_view kReasonUnauthorized = "unauthorized";

// The name the client gives itself in the connect command.
inline constexpr std::string_view kClientName = "go";

// Lines of the link's handlers, written on the plain log.
inline constexpr std::string_view kConnecting = "Connecting";
inline constexpr std::string_view kConnected = "Connected";
inline std::string disconnectedLine(std::string_view reason) {
  return "Disconnected " + std::string(reason);
}
inline std::string errorLine(std::string_view error) { return "Error " + std::string(error); }
inline std::string subscribedLine(std::string_view channel) {
  return "Successfully subscribed to private channel " + std::string(channel);
}
inline std::string subscriptionErrorLine(std::string_view channel, std::string_view error) {
  return "Error subscribing to private channel " + std::string(channel) + ": " + std::string(error);
}
inline std::string unsubscribedLine(std::string_view channel, std::string_view reason) {
  return "Unsubscribed from private channel " + std::string(channel) + ": " + std::string(reason);
}
inline std::string unsubscribeFailedLine(std::string_view channel, std::string_view error) {
  return "Error unsubscribing from channel " + std::string(channel) + ": " + std::string(error);
}
inline std::string disconnectFailedLine(std::string_view error) {
  return "Error disconnecting from Centrifugo: " + std::string(error);
}

}  // namespace messaging::texts

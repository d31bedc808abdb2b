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

// A failed name lookup, after "lookup <host>: ".
inline constexpr std::string_view kNoSuchHost = "no such host";
inline constexpr std::string_view kLookupTimedOut = "name lookup timed out";
inline constexpr std::string_view kTemporaryLookupFailure = "temporary failure in name resolution";

// A client whose threads cannot start: the system's error follows, then the
// cause when the kernel refuses clone3 itself.
inline constexpr std::string_view kThreadRefused = "cannot start a thread: ";
inline constexpr std::string_view kClone3Refused =
    " (clone3 is refused with EPERM, as by an older container runtime's seccomp profile: allow "
    "clone3, or have the profile answer ENOSYS)";

// Wrappers of the error event.
inline std::string transportError(std::string_view e) {
  return "transport error: " + std::string(e);
}
inline std::string connectError(std::string_view e) { return "connect error: " + std::string(e); }
inline std::string subscribeError(std::string_view e) {
  return "subscribe error: " + std::string(e);
}
inline std::string dialError(std::string_view cause) { return "error dial: " + std::string(cause); }

// The codes of the client's own events, grouped by the state they lead to:
// equal values in different groups are different causes.
namespace connecting {  // the client reconnects
inline constexpr uint32_t kConnectCalled = 0;
inline constexpr uint32_t kTransportClosed = 1;  // also a frame that could not be written
inline constexpr uint32_t kNoPing = 2;
inline constexpr uint32_t kSubscribeTimeout = 3;
inline constexpr uint32_t kUnsubscribeError = 4;
}  // namespace connecting
namespace disconnected {  // the client stays down
inline constexpr uint32_t kDisconnectCalled = 0;
inline constexpr uint32_t kUnauthorized = 1;
inline constexpr uint32_t kBadProtocol = 2;
}  // namespace disconnected
namespace subscribing {  // the subscription subscribes again
inline constexpr uint32_t kSubscribeCalled = 0;
inline constexpr uint32_t kTransportClosed = 1;
}  // namespace subscribing
namespace unsubscribed {  // the subscription stays down
inline constexpr uint32_t kUnsubscribeCalled = 0;
inline constexpr uint32_t kUnauthorized = 1;
inline constexpr uint32_t kClientClosed = 2;
}  // namespace unsubscribed

// The reasons that go with those codes.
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

// The realtime server's client protocol in its JSON form: commands out, replies
// and pushes in, disconnect codes and the reconnect delay. Pure functions; the
// session that moves the bytes is in transport.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace messaging {

// Commands: one JSON object on one line, {"id":N,"<method>":{...}}, empty fields
// omitted. Texts are written as JSON strings.
std::string encodeConnect(uint32_t id, std::string_view token, std::string_view name);
std::string encodeSubscribe(uint32_t id, std::string_view channel, std::string_view token);
// `data` is embedded as raw JSON after its line-feed bytes are removed; it is not
// checked, so data that is not JSON makes the command malformed.
std::string encodePublish(uint32_t id, std::string_view channel, std::string_view data);
std::string encodeUnsubscribe(uint32_t id, std::string_view channel);
std::string encodeRefresh(uint32_t id, std::string_view token);
std::string encodeSubRefresh(uint32_t id, std::string_view channel, std::string_view token);
// The answer to a server ping.
inline constexpr std::string_view kPongFrame = "{}";

std::string removeLineFeeds(std::string_view text);

// The non-empty '\n'-separated parts of a server frame.
std::vector<std::string_view> splitFrame(std::string_view frame);

struct ServerError {
  uint32_t code = 0;
  std::string message;
  bool temporary = false;
  std::string text() const;  // "%d: %s"
};

struct ConnectResult {
  std::string client;
  std::string version;
  uint32_t ping = 0;  // seconds; 0: the server sends no pings
  bool pong = false;  // the server wants a pong per ping
  bool expires = false;
  uint32_t ttl = 0;
};

// Result of subscribe, refresh and sub_refresh.
struct ExpiryResult {
  bool expires = false;
  uint32_t ttl = 0;
};

enum class PushKind { kPublication, kUnsubscribe, kDisconnect, kOther };

struct Push {
  PushKind kind = PushKind::kOther;
  std::string channel;
  std::string data;   // publication: the data value's bytes as the server sent them
  uint32_t code = 0;  // unsubscribe, disconnect
  std::string reason;
};

struct Reply {
  uint32_t id = 0;
  bool ping = false;  // the empty object: a server ping
  std::optional<ServerError> error;
  std::optional<ConnectResult> connect;
  std::optional<ExpiryResult> expiry;  // subscribe, refresh, sub_refresh
  std::optional<Push> push;
};

// nullopt when the line is not a JSON object of the expected shape.
std::optional<Reply> decodeReply(std::string_view line);

// How a connection ended, as the client acts on it.
struct Disconnect {
  uint32_t code = 0;
  std::string reason;
  bool reconnect = true;
};

// Codes 3500-3999 and 4500-4999 are terminal; every other code reconnects.
bool isReconnectCode(uint32_t code);
// From a WebSocket close frame. A reason holding a JSON object with code, reason
// and reconnect is used as is; codes below 3000 become 1 (3 for "message too big").
Disconnect disconnectFromClose(uint16_t closeCode, std::string_view closeReason);

// Delay before retry `attempt` (0-based for subscriptions, 1-based for the
// client): min * 2^attempt, jittered down by `uniform` in [0, 1), within [min, max].
std::chrono::milliseconds backoffDelay(
    int attempt, double uniform, std::chrono::milliseconds min = std::chrono::milliseconds(200),
    std::chrono::milliseconds max = std::chrono::seconds(20));

}  // namespace messaging

/*
 * Writes client commands as single-line JSON and reads server lines back into Reply values. The
 * encoders collect their fields in a body with addText() and wrap it with command(). Incoming
 * frames are cut by splitFrame(), and decodeReply() parses one line at a time, going back to the
 * raw text for publication data. The close-code and backoff functions at the end work out whether
 * and when to connect again. Nothing here holds state; ids, tokens and random numbers come from
 * the caller.
 */
#include "messaging/protocol.h"

#include <boost/json.hpp>
#include <cmath>

#include "common/text.h"

namespace messaging {
namespace json = boost::json;

namespace {


// The method and body are pasted in unescaped, so the body must already be valid member text. An
// empty body still gives an object: id 5 and "connect" make {"id":5,"connect":{}}.
std::string command(uint32_t id, std::string_view method, const std::string& body) {
  return "{\"id\":" + std::to_string(id) + ",\"" + std::string(method) + "\":{" + body + "}}";
}

// The comma depends on what the body already holds, not on the field's position, so a skipped
// empty field leaves no stray comma.
void addText(std::string& body, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  if (!body.empty()) body += ',';
  body += common::jsonString(key) + ":" + common::jsonString(value);
}

// Raw spans of an already validated JSON text, so publication data reaches the
// handler with the server's bytes rather than a re-encoding.
size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Returns the index just past the closing quote. A backslash skips the character after it, so an
// escaped quote does not end the string.
size_t skipString(std::string_view s, size_t i) {  // s[i] == '"'
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Returns the index just past the value that starts at i. Strings inside an object or array are
// skipped whole, so a bracket within a string does not disturb the depth count. Numbers, true,
// false and null run up to the next separator, closing bracket or white space.
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

// The raw value of member `key` of the object text `obj`.
std::optional<std::string_view> rawMember(std::string_view obj, std::string_view key) {
  size_t i = skipSpace(obj, 0);
  if (i >= obj.size() || obj[i] != '{') return std::nullopt;
  i = skipSpace(obj, i + 1);
  while (i < obj.size() && obj[i] == '"') {
    size_t keyEnd = skipString(obj, i);
    // Drops both quotes: for "id" starting at 1, keyEnd is 5, so the key is the 5 - 1 - 2 = 2
    // characters from index 2.
    std::string_view k = obj.substr(i + 1, keyEnd - i - 2);
    i = skipSpace(obj, keyEnd);
    if (i >= obj.size() || obj[i] != ':') return std::nullopt;
    i = skipSpace(obj, i + 1);
    size_t valueEnd = skipValue(obj, i);
    if (k == key) return obj.substr(i, valueEnd - i);
    i = skipSpace(obj, valueEnd);
    if (i < obj.size() && obj[i] == ',') i = skipSpace(obj, i + 1);
  }
  return std::nullopt;
}

// Field readers: false on a type mismatch, which makes the line undecodable.
bool readUint(const json::object& o, std::string_view key, uint32_t& out) {
  // A missing or null field counts as success and leaves out untouched, so the caller's default
  // stands. The other readers follow the same rule.
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  const json::value& v = it->value();
  if (v.is_uint64() && v.as_uint64() <= UINT32_MAX) {
    out = static_cast<uint32_t>(v.as_uint64());
    return true;
  }
  // Boost.JSON stores integers that fit in int64 as int64, so ordinary values arrive here.
  // Negative numbers, 4294967296 and above, and doubles such as 5.0 are rejected instead of being
  // truncated.
  if (v.is_int64() && v.as_int64() >= 0 && v.as_int64() <= UINT32_MAX) {
    out = static_cast<uint32_t>(v.as_int64());
    return true;
  }
  return false;
}

bool readBool(const json::object& o, std::string_view key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_bool()) return false;
  out = it->value().as_bool();
  return true;
}

bool readText(const json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().as_string());
  return true;
}

// The object member `key`: nullptr when absent, false when not an object.
bool readObject(const json::object& o, std::string_view key, const json::object*& out) {
  out = nullptr;
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_object()) return false;
  out = &it->value().as_object();
  return true;
}

// If a push carries more than one kind, pub wins over unsubscribe and unsubscribe over disconnect.
// A push with none of them is still valid and becomes kOther.
bool decodePush(std::string_view line, const json::object& p, Push& push) {
  if (!readText(p, "channel", push.channel)) return false;
  const json::object* pub = nullptr;
  const json::object* unsub = nullptr;
  const json::object* disc = nullptr;
  if (!readObject(p, "pub", pub) || !readObject(p, "unsubscribe", unsub) ||
      !readObject(p, "disconnect", disc)) {
    return false;
  }
  if (pub) {
    push.kind = PushKind::kPublication;
    // Walks the line itself through push, pub and data, one level per call. A missing or null data
    // leaves push.data empty and does not fail the decode.
    auto pushText = rawMember(line, "push");
    auto pubText = pushText ? rawMember(*pushText, "pub") : std::nullopt;
    auto data = pubText ? rawMember(*pubText, "data") : std::nullopt;
    if (data && *data != "null") push.data = std::string(*data);
    return true;
  }
  if (unsub) {
    push.kind = PushKind::kUnsubscribe;
    return readUint(*unsub, "code", push.code) && readText(*unsub, "reason", push.reason);
  }
  if (disc) {
    push.kind = PushKind::kDisconnect;
    return readUint(*disc, "code", push.code) && readText(*disc, "reason", push.reason);
  }
  push.kind = PushKind::kOther;
  return true;
}

}  // namespace

// A line feed separates messages within a frame, so one left in the payload would cut the command
// in two. Valid JSON strings cannot hold a raw line feed, so in valid JSON only white space is
// lost.
std::string removeLineFeeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\n') out += c;
  }
  return out;
}

std::string encodeConnect(uint32_t id, std::string_view token, std::string_view name) {
  std::string body;
  addText(body, "token", token);
  addText(body, "name", name);
  return command(id, "connect", body);
}

std::string encodeSubscribe(uint32_t id, std::string_view channel, std::string_view token) {
  std::string body;
  addText(body, "channel", channel);
  addText(body, "token", token);
  return command(id, "subscribe", body);
}

std::string encodePublish(uint32_t id, std::string_view channel, std::string_view data) {
  std::string body;
  addText(body, "channel", channel);
  std::string raw = removeLineFeeds(data);
  if (!raw.empty()) {
    if (!body.empty()) body += ',';
    body += "\"data\":" + raw;
  }
  return command(id, "publish", body);
}

std::string encodeUnsubscribe(uint32_t id, std::string_view channel) {
  std::string body;
  addText(body, "channel", channel);
  return command(id, "unsubscribe", body);
}

std::string encodeRefresh(uint32_t id, std::string_view token) {
  std::string body;
  addText(body, "token", token);
  return command(id, "refresh", body);
}

std::string encodeSubRefresh(uint32_t id, std::string_view channel, std::string_view token) {
  std::string body;
  addText(body, "channel", channel);
  addText(body, "token", token);
  return command(id, "sub_refresh", body);
}

// The parts are views into the frame and are valid only as long as its bytes are. "a\n\nb" gives
// "a" and "b": the empty stretch between the two line feeds fails the end > start test.
std::vector<std::string_view> splitFrame(std::string_view frame) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= frame.size()) {
    size_t end = frame.find('\n', start);
    if (end == std::string_view::npos) end = frame.size();
    if (end > start) parts.push_back(frame.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string ServerError::text() const { return std::to_string(code) + ": " + message; }

// One field of the wrong type rejects the whole line, so a caller never sees a half-filled reply.
// Unknown members are ignored.
std::optional<Reply> decodeReply(std::string_view line) {
  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::object& o = v.as_object();
  Reply r;
  if (!readUint(o, "id", r.id)) return std::nullopt;

  const json::object* err = nullptr;
  if (!readObject(o, "error", err)) return std::nullopt;
  if (err) {
    ServerError e;
    if (!readUint(*err, "code", e.code) || !readText(*err, "message", e.message) ||
        !readBool(*err, "temporary", e.temporary)) {
      return std::nullopt;
    }
    r.error = e;
  }

  const json::object* push = nullptr;
  if (!readObject(o, "push", push)) return std::nullopt;
  if (push) {
    Push p;
    if (!decodePush(line, *push, p)) return std::nullopt;
    r.push = std::move(p);
  }

  const json::object* connect = nullptr;
  if (!readObject(o, "connect", connect)) return std::nullopt;
  if (connect) {
    ConnectResult c;
    if (!readText(*connect, "client", c.client) || !readText(*connect, "version", c.version) ||
        !readUint(*connect, "ping", c.ping) || !readBool(*connect, "pong", c.pong) ||
        !readBool(*connect, "expires", c.expires) || !readUint(*connect, "ttl", c.ttl)) {
      return std::nullopt;
    }
    r.connect = std::move(c);
  }

  // These three results have the same fields and share r.expiry. The reply does not record which
  // one it was, so the caller has to know that from the id of its command.
  for (std::string_view key : {"subscribe", "refresh", "sub_refresh"}) {
    const json::object* res = nullptr;
    if (!readObject(o, key, res)) return std::nullopt;
    if (res) {
      ExpiryResult e;
      if (!readBool(*res, "expires", e.expires) || !readUint(*res, "ttl", e.ttl))
        return std::nullopt;
      r.expiry = e;
    }
  }

  // Runs after the push is decoded because a push has no id either. Both {} and {"id":0} count as
  // a ping.
  r.ping = r.id == 0 && !r.push;
  return r;
}

bool isReconnectCode(uint32_t code) {
  return code < 3500 || code >= 5000 || (code >= 4000 && code < 4500);
}

Disconnect disconnectFromClose(uint16_t closeCode, std::string_view closeReason) {
  // Older servers put a JSON object in the close reason.
  boost::system::error_code ec;
  // An ordinary text reason fails to parse and falls through to the close code. So does an object
  // with a mistyped field, and a fresh Disconnect below discards whatever was read from it.
  json::value v = json::parse(closeReason, ec);
  if (!ec && v.is_object()) {
    const json::object& o = v.as_object();
    Disconnect d;
    // The struct defaults to true, but an object that leaves out "reconnect" means no reconnect.
    d.reconnect = false;
    if (readUint(o, "code", d.code) && readText(o, "reason", d.reason) &&
        readBool(o, "reconnect", d.reconnect)) {
      return d;
    }
  }
  Disconnect d;
  d.code = closeCode;
  d.reason = std::string(closeReason);
  // Decided on the original close code, before the mapping below replaces it. Code 1006 becomes 1
  // and 1009 becomes 3, and both reconnect because they are below 3500.
  d.reconnect = isReconnectCode(closeCode);
  if (closeCode < 3000) {
    // Transport-level codes are not the protocol's; 1009 is "message too big".
    d.code = closeCode == 1009 ? 3 : 1;
  }
  return d;
}

std::chrono::milliseconds backoffDelay(int attempt, double uniform, std::chrono::milliseconds min,
                                       std::chrono::milliseconds max) {
  if (min >= max) return max;
  double minf = static_cast<double>(min.count());
  double d = minf * std::pow(2.0, attempt);
  // Picks a point between min and the full exponential delay. With min 200, attempt 3 and uniform
  // 0.5, d is 1600 and the result is 0.5 * 1400 + 200 = 900 ms.
  d = uniform * (d - minf) + minf;
  // Written as a negated comparison so that NaN also ends at max. A huge attempt makes d infinite,
  // and a uniform of 0 times infinity is NaN; casting either to an integer would be undefined.
  if (!(d < static_cast<double>(max.count()))) return max;
  auto out = std::chrono::milliseconds(static_cast<int64_t>(d));
  if (out < min) return min;
  return out;
}

}  // namespace messaging

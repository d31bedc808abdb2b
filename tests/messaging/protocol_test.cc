// The protocol layer without sockets: commands as the server parses them,
// frames and replies as the server sends them, close codes and the backoff.
#include "messaging/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace messaging {
namespace {

using std::chrono::milliseconds;

// Line feeds separate messages within a frame, so a command that contained one would be read as
// two.
TEST(ProtocolTest, CommandsAreSingleLines) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // An empty token leaves its member out instead of sending an empty string. Published data goes
  // in as it is, minus line feeds: the "\r\n" in the fourth publish byte sequence keeps its
  // carriage return, and text that is not JSON is passed on unchecked. The id 4294967295 is the
  // largest 32-bit value and must not turn negative.
  const Case cases[] = {
      {"connect", encodeConnect(1, "a.b.c", "go"), R"({"id":1,"connect":{"token":"a.b.c","name":"go"}})"},
      {"connect without token", encodeConnect(1, "", "go"), R"({"id":1,"connect":{"name":"go"}})"},
      {"subscribe", encodeSubscribe(2, "w1", "t"), R"({"id":2,"subscribe":{"channel":"w1","token":"t"}})"},
      {"subscribe without token", encodeSubscribe(2, "w1", ""), R"({"id":2,"subscribe":{"channel":"w1"}})"},
      {"publish embeds raw json", encodePublish(3, "w1", R"({"type":"IP_ADDRESS","data":"10.0.0.7"})"),
       R"({"id":3,"publish":{"channel":"w1","data":{"type":"IP_ADDRESS","data":"10.0.0.7"}}})"},
      {"publish drops line feeds only", encodePublish(4, "w1", "{\n\t\"a\" : \"b\",\r\n \"c\":[1,\n2]\n}\n"),
       "{\"id\":4,\"publish\":{\"channel\":\"w1\",\"data\":{\t\"a\" : \"b\",\r \"c\":[1,2]}}}"},
      {"publish keeps other bytes unchecked", encodePublish(5, "w1", "not json \x01"),
       "{\"id\":5,\"publish\":{\"channel\":\"w1\",\"data\":not json \x01}}"},
      {"unsubscribe", encodeUnsubscribe(6, "w1"), R"({"id":6,"unsubscribe":{"channel":"w1"}})"},
      {"refresh", encodeRefresh(7, "t2"), R"({"id":7,"refresh":{"token":"t2"}})"},
      {"sub_refresh", encodeSubRefresh(8, "w1", "t3"), R"({"id":8,"sub_refresh":{"channel":"w1","token":"t3"}})"},
      {"texts are escaped", encodeSubscribe(4294967295u, "a\"b\\c\n\x01", "t"),
       R"({"id":4294967295,"subscribe":{"channel":"a\"b\\c\n\u0001","token":"t"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
    // In the escaped channel the line feed has become a backslash and an n, two ordinary
    // characters, so this holds for that case too.
    EXPECT_EQ(c.got.find('\n'), std::string::npos);
  }
}

TEST(ProtocolTest, RemoveLineFeeds) {
  EXPECT_EQ(removeLineFeeds(""), "");
  EXPECT_EQ(removeLineFeeds("\n\n"), "");
  // Both line feeds go, while the carriage return, tab, vertical tab and form feed stay, so this
  // is not general whitespace removal.
  EXPECT_EQ(removeLineFeeds("a\nb\r\n\tc \x0b\x0c"), "ab\r\tc \x0b\x0c");
}

// Empty pieces are dropped, so leading, doubled and trailing line feeds add no messages:
// "\n{}\n\n{}\n" gives two.
TEST(ProtocolTest, SplitFrame) {
  struct Case {
    const char* frame;
    // Views suffice for the expected pieces because they point into string literals, which live as
    // long as the program.
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {}},
      {"{}", {"{}"}},
      {"{\"id\":1}\n{}\n{\"id\":2}", {"{\"id\":1}", "{}", "{\"id\":2}"}},
      {"\n{}\n\n{}\n", {"{}", "{}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(splitFrame(c.frame), c.want);
  }
}

// Each reply is asserted before its parts are read, since decodeReply yields nothing for a line it
// cannot decode and reading through that would be undefined.
TEST(ProtocolTest, DecodeReplies) {
  // Ping.
  auto ping = decodeReply("{}");
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->ping);
  // A ping carries no id, which is reported as 0; the commands above count from 1.
  EXPECT_EQ(ping->id, 0u);

  auto connect = decodeReply(
      R"({"id":1,"connect":{"client":"c-1","version":"6.9.1 OSS","expires":true,"ttl":60,"ping":25,"pong":true,"session":"s","node":"n"}})");
  // Tests the reply first and its connect part second, so the short circuit keeps an empty reply
  // from being read.
  ASSERT_TRUE(connect && connect->connect);
  EXPECT_FALSE(connect->ping);
  EXPECT_EQ(connect->id, 1u);
  EXPECT_EQ(connect->connect->client, "c-1");
  EXPECT_EQ(connect->connect->version, "6.9.1 OSS");
  EXPECT_EQ(connect->connect->ping, 25u);
  EXPECT_TRUE(connect->connect->pong);
  EXPECT_TRUE(connect->connect->expires);
  EXPECT_EQ(connect->connect->ttl, 60u);

  // Members that are absent take defaults: an interval of 0 and no pong expected. A member with
  // the wrong type is a different matter and makes the whole line undecodable.
  auto quiet = decodeReply(R"({"id":1,"connect":{"client":"c"}})");
  ASSERT_TRUE(quiet && quiet->connect);
  EXPECT_EQ(quiet->connect->ping, 0u);
  EXPECT_FALSE(quiet->connect->pong);

  auto sub = decodeReply(R"({"id":2,"subscribe":{}})");
  // The expiry part is set even for an empty subscribe result, so its presence marks the kind of
  // reply and its expires flag says whether a ttl matters.
  ASSERT_TRUE(sub && sub->expiry);
  EXPECT_FALSE(sub->expiry->expires);
  auto expiring = decodeReply(R"({"id":2,"subscribe":{"expires":true,"ttl":360000}})");
  ASSERT_TRUE(expiring && expiring->expiry);
  EXPECT_TRUE(expiring->expiry->expires);
  EXPECT_EQ(expiring->expiry->ttl, 360000u);

  // An empty publish result still counts as an answer to command 3 and must not be taken for a
  // ping, although it holds no further data.
  auto published = decodeReply(R"({"id":3,"publish":{}})");
  ASSERT_TRUE(published);
  EXPECT_EQ(published->id, 3u);
  EXPECT_FALSE(published->error);
  EXPECT_FALSE(published->ping);

  auto refused = decodeReply(R"({"id":3,"error":{"code":103,"message":"permission denied"}})");
  ASSERT_TRUE(refused && refused->error);
  EXPECT_EQ(refused->error->text(), "103: permission denied");
  // With no temporary member in the error, the refusal counts as permanent.
  EXPECT_FALSE(refused->error->temporary);
  auto busy = decodeReply(R"({"id":4,"error":{"code":111,"message":"too many requests","temporary":true}})");
  ASSERT_TRUE(busy && busy->error);
  EXPECT_TRUE(busy->error->temporary);
}

// A push has one flat shape for every kind, so each case also checks that the fields its kind does
// not use stay empty or 0.
TEST(ProtocolTest, DecodePushes) {
  struct Case {
    const char* name;
    const char* line;
    PushKind kind;
    std::string channel, data;
    uint32_t code;
    std::string reason;
  };
  const Case cases[] = {
      // Publication data is handed on with the server's bytes, not re-encoded.
      {"publication",
       R"({"push":{"channel":"w1","pub":{"data":{"b":1, "a":"\u003c}{\"","c":[{}]},"info":{"user":"u"},"offset":7}}})",
       PushKind::kPublication, "w1", R"({"b":1, "a":"\u003c}{\"","c":[{}]})", 0, ""},
      {"publication members in another order",
       R"({"push":{"pub":{"offset":7,"data":"text"},"channel":"w1"}})", PushKind::kPublication, "w1",
       R"("text")", 0, ""},
      {"publication without data", R"({"push":{"channel":"w1","pub":{"offset":1}}})",
       PushKind::kPublication, "w1", "", 0, ""},
      {"unsubscribe", R"({"push":{"channel":"w1","unsubscribe":{"code":2000,"reason":"server unsubscribe"}}})",
       PushKind::kUnsubscribe, "w1", "", 2000, "server unsubscribe"},
      {"disconnect", R"({"push":{"disconnect":{"code":3503,"reason":"force disconnect"}}})",
       PushKind::kDisconnect, "", "", 3503, "force disconnect"},
      {"join is of no interest", R"({"push":{"channel":"w1","join":{"info":{"user":"u"}}}})",
       PushKind::kOther, "w1", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeReply(c.line);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->push);
    // A push has no id either, so the missing id alone does not make a line a ping.
    EXPECT_FALSE(r->ping);
    EXPECT_EQ(r->push->kind, c.kind);
    EXPECT_EQ(r->push->channel, c.channel);
    EXPECT_EQ(r->push->data, c.data);
    EXPECT_EQ(r->push->code, c.code);
    EXPECT_EQ(r->push->reason, c.reason);
  }
}

TEST(ProtocolTest, UndecodableLines) {
  // Being valid JSON is not enough: the line must be an object and the members read must have the
  // right type and range. The id 4294967296 is one more than 32 bits can hold and is refused, not
  // wrapped to 0.
  const char* lines[] = {
      "",
      "not json",
      "[]",
      "\"{}\"",
      "{\"id\":1",
      R"({"id":-1,"publish":{}})",
      R"({"id":"1","publish":{}})",
      R"({"id":4294967296,"publish":{}})",
      R"({"id":1,"error":"bad"})",
      R"({"id":1,"error":{"code":"103"}})",
      R"({"id":1,"connect":{"ping":"25"}})",
      R"({"id":1,"connect":{"pong":1}})",
      R"({"id":2,"subscribe":[]})",
      R"({"push":{"channel":5}})",
      R"({"push":{"channel":"w1","pub":3}})",
      R"({"push":{"channel":"w1","unsubscribe":{"code":-1}}})",
      "{}\n{}",  // two messages are two lines, never one
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(decodeReply(line));
  }
}

TEST(ProtocolTest, CloseCodes) {
  struct Case {
    uint32_t code;
    bool reconnect;
  };
  // The cases sit on both sides of each boundary. Codes 3500 to 3999 and 4500 to 4999 are final;
  // those below 3500, from 4000 to 4499, and from 5000 up allow a reconnect.
  const Case cases[] = {
      {0, true},     {1000, true},  {2999, true},  {3000, true},  {3001, true},  {3012, true},
      {3499, true},  {3500, false}, {3501, false}, {3503, false}, {3999, false}, {4000, true},
      {4499, true},  {4500, false}, {4999, false}, {5000, true},  {65535, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(isReconnectCode(c.code), c.reconnect);
  }
}

// Close codes from 3000 up in these cases pass through unchanged, and the reconnect flag follows
// from their range. Lower transport codes are mapped to small ones: 1006 and 1001 become 1, 1009
// becomes 3, and each allows a reconnect.
TEST(ProtocolTest, DisconnectFromCloseFrame) {
  struct Case {
    const char* name;
    uint16_t code;
    std::string reason;
    uint32_t wantCode;
    std::string wantReason;
    bool reconnect;
  };
  // When the reason holds a JSON object, its code and reason replace those of the frame: 1000 with
  // an inner 3500 ends as 3500. That case names no reconnect member and gets false, the same
  // answer isReconnectCode gives for 3500.
  const Case cases[] = {
      {"server asks to come back", 4000, "maintenance", 4000, "maintenance", true},
      {"no pong", 3012, "no pong", 3012, "no pong", true},
      {"invalid token", 3500, "invalid token", 3500, "invalid token", false},
      {"force disconnect", 3503, "force disconnect", 3503, "force disconnect", false},
      {"custom terminal", 4500, "bye", 4500, "bye", false},
      {"transport level", 1006, "", 1, "", true},
      {"going away", 1001, "going away", 1, "going away", true},
      {"message too big", 1009, "too big", 3, "too big", true},
      {"json in the reason", 1000, R"({"code":3001,"reason":"shutdown","reconnect":true})", 3001,
       "shutdown", true},
      {"json without reconnect", 1000, R"({"code":3500,"reason":"invalid token"})", 3500,
       "invalid token", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disconnect d = disconnectFromClose(c.code, c.reason);
    EXPECT_EQ(d.code, c.wantCode);
    EXPECT_EQ(d.reason, c.wantReason);
    EXPECT_EQ(d.reconnect, c.reconnect);
  }
}

TEST(ProtocolTest, Backoff) {
  struct Case {
    int attempt;
    // Passing the random fraction in, instead of drawing it inside, is what makes exact expected
    // delays possible.
    double uniform;
    int64_t wantMs;
  };
  // The values fit min(20000, 200 + uniform * 200 * (2^attempt - 1)), cut to whole milliseconds.
  // Attempt 3 with 0.25 gives 200 + 0.25 * 1400 = 550; attempt 7 with 0.8 gives 20520 and is
  // capped at 20000. Attempt 2000 checks that a power too large for a double still ends at the
  // cap.
  const Case cases[] = {
      {0, 0.0, 200},       {0, 0.999, 200},     {1, 0.0, 200},      {1, 0.5, 300},
      {1, 0.999, 399},     {2, 0.5, 500},       {3, 0.25, 550},     {6, 0.999, 12787},
      {7, 0.7, 17980},     {7, 0.8, 20000},     {30, 0.0, 200},     {30, 0.5, 20000},
      {2000, 0.5, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.attempt) + " " + std::to_string(c.uniform));
    EXPECT_EQ(backoffDelay(c.attempt, c.uniform).count(), c.wantMs);
  }
  // Other bounds, as tests pass them.
  EXPECT_EQ(backoffDelay(1, 0.5, milliseconds(10), milliseconds(100)), milliseconds(15));
  // 10 + 0.5 * 310 would be 165, so the upper bound applies.
  EXPECT_EQ(backoffDelay(5, 0.5, milliseconds(10), milliseconds(100)), milliseconds(100));
  // With equal bounds the random part has no room and the delay is constant.
  EXPECT_EQ(backoffDelay(1, 0.5, milliseconds(100), milliseconds(100)), milliseconds(100));
}

}  // namespace
}  // namespace messaging

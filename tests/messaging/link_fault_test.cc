// The realtime link against a scripted server, for what a correct server never
// does: nothing listening, a refused or stalled opening, missing or bundled
// replies, undecodable frames, a dropped connection; and the exact bytes the
// client sends, directly and through a CONNECT proxy.
#include "messaging/link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "messaging/tokens.h"
#include "tests/support/support.h"
#include "tests/messaging/fault_server.h"
#include "tests/messaging/link_harness.h"

namespace messaging {
namespace {

using messaging_test::Command;
using messaging_test::ConnectProxy;
using messaging_test::FaultServer;
using messaging_test::Inbox;
using messaging_test::Link;
using messaging_test::LogCapture;
using messaging_test::upLines;
using namespace std::chrono_literals;

const std::string kKey = "6a1d2f3e-4b5c-4d6e-8f90-a1b2c3d4e5f6";

LinkOptions optionsFor(const std::string& endpoint) {
  LinkOptions o;
  o.endpoint = endpoint;
  o.signingKey = kKey;
  o.env = [](const std::string&) { return std::nullopt; };
  return o;
}

// The answer a correct server gives, except for commands of `method`, which
// get `frames` (with "ID" replaced by the command's id).
FaultServer::Responder except(const std::string& method, std::vector<std::string> frames) {
  return [method, frames](const Command& c) {
    if (c.method != method) return FaultServer::correctReply(c);
    std::vector<std::string> out;
    for (std::string f : frames) {
      for (size_t at = f.find("ID"); at != std::string::npos; at = f.find("ID")) {
        f.replace(at, 2, std::to_string(c.id));
      }
      out.push_back(f);
    }
    return out;
  };
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(LinkFaultTest, NothingListening) {
  test_support::ClosedPort closed;
  LogCapture log;
  RealtimeLink link;
  auto opened = initCentrifugoClient(
      link, optionsFor("wss://127.0.0.1:" + std::to_string(closed.port()) + "/centrifugo/connection/websocket"), "w");
  EXPECT_EQ(link.client, nullptr);
  const std::string cause = "dial tcp 127.0.0.1:" + std::to_string(closed.port()) + ": connect: connection refused";
  EXPECT_EQ(opened.error(), "error dial: " + cause);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Connecting", "Error transport error: error dial: " + cause}));
}

TEST(LinkFaultTest, UpgradeNotAnswered101) {
  const std::pair<const char*, const char*> answers[] = {
      {"forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
      {"plain ok", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"},
      {"101 with a wrong accept key",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: d3Jvbmc=\r\n\r\n"},
  };
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    FaultServer server(FaultServer::Mode::kAnswer, answer);
    LogCapture log;
    RealtimeLink link;
    EXPECT_EQ(initCentrifugoClient(link, optionsFor(server.url()), "w").error(),
              "error dial: websocket: bad handshake");
    EXPECT_EQ(link.client, nullptr);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Connecting", "Error transport error: error dial: websocket: bad handshake"}));
  }
}

TEST(LinkFaultTest, OpeningThatStallsFailsAtTheLimit) {
  FaultServer server(FaultServer::Mode::kStall);
  const std::string port = std::to_string(server.port());
  for (const std::string scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    LogCapture log;
    RealtimeLink link;
    const std::string error =
        initCentrifugoClient(link, optionsFor(scheme + "://127.0.0.1:" + port + "/centrifugo/connection/websocket"),
                             "w")
            .error();
    EXPECT_EQ(link.client, nullptr);
    EXPECT_EQ(error.rfind("error dial: ", 0), 0u) << error;
    EXPECT_TRUE(contains(error, "i/o timeout")) << error;
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Connecting", "Error transport error: " + error}));
  }
}

TEST(LinkFaultTest, BytesOnTheWire) {
  FaultServer server;
  LogCapture log;
  Link link;
  LinkOptions o = optionsFor(server.url());
  o.now = [] { return int64_t{1700000000}; };
  const std::string worker = "worker-7";
  ASSERT_EQ(link.open(o, worker), "");
  EXPECT_EQ(publish(link, "{\n\t\"type\": \"IP_ADDRESS\",\n\t\"data\": \"10.0.0.7\"\n}\n").error(), "");

  auto frames = server.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], R"({"id":1,"connect":{"token":")" + connToken(kKey, worker, 0) + R"(","name":"go"}})");
  EXPECT_EQ(frames[1], R"({"id":2,"subscribe":{"channel":"worker-7","token":")" +
                           subscriptionToken(kKey, worker, worker, 1700000000 + 360000) + R"("}})");
  EXPECT_EQ(frames[2],
            "{\"id\":3,\"publish\":{\"channel\":\"worker-7\",\"data\":{\t\"type\": \"IP_ADDRESS\",\t\"data\": "
            "\"10.0.0.7\"}}}");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& req = requests[0];
  EXPECT_EQ(req.rfind("GET /centrifugo/connection/websocket HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_TRUE(contains(req, "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n")) << req;
  for (const char* absent : {"Origin", "Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions"}) {
    EXPECT_FALSE(contains(req, absent)) << req;
  }
}

TEST(LinkFaultTest, NoSubscribeReply) {
  FaultServer server;
  server.setResponder(except("subscribe", {}));
  LogCapture log;
  Link link;
  ASSERT_EQ(link.open(optionsFor(server.url()), "w"), "");
  // Waits the full reply limit for the subscription.
  EXPECT_EQ(publish(link, R"({"type":"IP_ADDRESS"})").error(), "timeout");
  auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Connecting");
  EXPECT_EQ(lines[1], "Connected");
  EXPECT_EQ(log.count("Successfully subscribed to private channel w"), 0);
}

TEST(LinkFaultTest, SeveralMessagesInOneFrame) {
  FaultServer server;
  server.setResponder(except("subscribe", {"{\"id\":ID,\"subscribe\":{}}\n"
                                           "{\"push\":{\"channel\":\"w\",\"pub\":{\"data\":{\"n\": 1}}}}\n"
                                           "{}\n"
                                           "{\"push\":{\"channel\":\"w\",\"pub\":{\"offset\":2,\"data\":[2]}}}"}));
  LogCapture log;
  Inbox inbox;
  Link link;
  ASSERT_EQ(link.open(optionsFor(server.url()), "w", inbox.handler()), "");
  ASSERT_TRUE(inbox.waitForCount(2));
  EXPECT_EQ(inbox.data(), (std::vector<std::string>{R"({"n": 1})", "[2]"}));
  // The ping in the middle was answered.
  ASSERT_TRUE(server.waitForFrames(3));
  EXPECT_EQ(server.frames()[2], "{}");
  EXPECT_EQ(publish(link, R"({"type":"GPU"})").error(), "");
  EXPECT_EQ(log.lines(), upLines("w"));
}

// Publications that share a frame reach the handler together, but whatever
// follows them in the frame still takes effect in its place: the publication
// behind an unsubscribe push is dropped, the one before an undecodable line
// is delivered.
TEST(LinkFaultTest, PublicationsKeepTheirPlaceInTheFrame) {
  const std::string pub1 = R"({"push":{"channel":"w","pub":{"data":{"n":1}}}})";
  const std::string pub2 = R"({"push":{"channel":"w","pub":{"data":{"n":2}}}})";
  const std::string pub3 = R"({"push":{"channel":"w","pub":{"data":{"n":3}}}})";
  struct Case {
    const char* name;
    std::string frame;
    std::vector<std::string> delivered;
    std::string lastLine;
  };
  const Case cases[] = {
      {"unsubscribe between",
       pub1 + "\n" + pub2 + "\n" +
           R"({"push":{"channel":"w","unsubscribe":{"code":2000,"reason":"server unsubscribe"}}})" +
           "\n" + pub3,
       {R"({"n":1})", R"({"n":2})"}, "Unsubscribed from private channel w: server unsubscribe"},
      {"undecodable line behind", pub1 + "\n" + pub2 + "\n{\"id\":", {R"({"n":1})", R"({"n":2})"},
       "Disconnected decode error"},
      {"reply between", pub1 + "\n{\"id\":99,\"publish\":{}}\n" + pub2 + "\n" + pub3,
       {R"({"n":1})", R"({"n":2})", R"({"n":3})"}, upLines("w").back()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    LogCapture log;
    Inbox inbox;
    Link link;
    ASSERT_EQ(link.open(optionsFor(server.url()), "w", inbox.handler()), "");
    ASSERT_TRUE(log.waitForLine(upLines("w").back()));
    server.send(c.frame);
    ASSERT_TRUE(log.waitForLine(c.lastLine));
    ASSERT_TRUE(inbox.waitForCount(c.delivered.size()));
    // A publish round trip after the frame: everything in it has been handled.
    if (c.lastLine == upLines("w").back()) {
      EXPECT_EQ(publish(link, R"({"type":"GPU"})").error(), "");
    } else {
      link.reset();
    }
    EXPECT_EQ(inbox.data(), c.delivered);
  }
}

// While a handler runs the client reads ahead; a close read that way still
// takes effect only after the publications that came before it.
TEST(LinkFaultTest, CloseReadAheadComesAfterThePublicationsBeforeIt) {
  FaultServer server;
  LogCapture log;
  Inbox inbox;
  auto record = inbox.handler();
  std::atomic<bool> readAhead{false};
  Link link;
  ASSERT_EQ(link.open(optionsFor(server.url()), "w",
                      [&](std::string_view data) {
                        // Held on the first one until the client has read the
                        // rest and answered the close.
                        if (data == R"({"n":1})") readAhead = server.waitForCloseAnswer();
                        record(data);
                      }),
            "");
  ASSERT_TRUE(log.waitForLine(upLines("w").back()));
  server.send(R"({"push":{"channel":"w","pub":{"data":{"n":1}}}})");
  server.send(R"({"push":{"channel":"w","pub":{"data":{"n":2}}}})" "\n"
              R"({"push":{"channel":"w","pub":{"data":{"n":3}}}})");
  server.closeAndReset(4500, "bye");
  ASSERT_TRUE(log.waitForLine("Disconnected bye")) << testing::PrintToString(log.lines());
  EXPECT_TRUE(readAhead.load());
  EXPECT_EQ(inbox.data(), (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})"}));
}

TEST(LinkFaultTest, UndecodableFrameEndsTheLink) {
  const std::pair<const char*, const char*> frames[] = {
      {"not json", "this is not json"},
      {"bad line after a ping", "{}\n{\"id\":"},
      {"wrong type", R"({"id":"3","publish":{}})"},
  };
  for (const auto& [name, frame] : frames) {
    SCOPED_TRACE(name);
    FaultServer server;
    LogCapture log;
    Link link;
    LinkOptions o = optionsFor(server.url());
    // The publish below only needs to outlast a first reconnect attempt (under 400 ms).
    o.replyTimeout = 1500ms;
    ASSERT_EQ(link.open(o, "w"), "");
    ASSERT_TRUE(log.waitForLine(upLines("w").back()));
    server.send(frame);
    ASSERT_TRUE(log.waitForLine("Disconnected decode error")) << testing::PrintToString(log.lines());
    EXPECT_EQ(publish(link, R"({"type":"GPU"})").error(), "timeout");
    std::vector<std::string> want = upLines("w");
    want.push_back("Disconnected decode error");
    EXPECT_EQ(log.lines(), want);
    EXPECT_EQ(server.connections(), 1);  // no new attempt
  }
}

// Servers close with a code and drop the connection without waiting for the
// client's close frame: the code still decides.
TEST(LinkFaultTest, TerminalCloseFollowedByReset) {
  struct Case {
    const char* name;
    bool onConnect;  // close in answer to the connect command, else once subscribed
    uint16_t code;
    std::string reason;
  };
  const Case cases[] = {
      {"refused at connect", true, 3500, "invalid token"},
      {"sent away later", false, 4500, "not welcome"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    if (c.onConnect) {
      server.setResponder([&server, &c](const Command&) -> std::vector<std::string> {
        server.closeAndReset(c.code, c.reason);
        return {};
      });
    }
    LogCapture log;
    Link link;
    LinkOptions o = optionsFor(server.url());
    // The publish below only needs to outlast a first reconnect attempt (under 400 ms).
    o.replyTimeout = 1500ms;
    ASSERT_EQ(link.open(o, "w"), "");
    std::vector<std::string> want = {"Connecting"};
    if (!c.onConnect) {
      ASSERT_TRUE(log.waitForLine(upLines("w").back()));
      want = upLines("w");
      server.closeAndReset(c.code, c.reason);
    }
    ASSERT_TRUE(log.waitForLine("Disconnected " + c.reason)) << testing::PrintToString(log.lines());
    EXPECT_EQ(publish(link, R"({"type":"GPU"})").error(), "timeout");
    want.push_back("Disconnected " + c.reason);
    EXPECT_EQ(log.lines(), want);
    EXPECT_EQ(server.connections(), 1);  // no new attempt
  }
}

// What the server pushes besides publications: unsubscribe and disconnect.
TEST(LinkFaultTest, ServerPushes) {
  struct Case {
    const char* name;
    std::string push;
    std::vector<std::string> after;  // the lines after the link came up
    int connections;
  };
  const Case cases[] = {
      {"unsubscribe, come back", R"({"push":{"channel":"w","unsubscribe":{"code":2500,"reason":"resubscribe"}}})",
       {"Successfully subscribed to private channel w"}, 1},
      {"unsubscribe for good", R"({"push":{"channel":"w","unsubscribe":{"code":2000,"reason":"server unsubscribe"}}})",
       {"Unsubscribed from private channel w: server unsubscribe"}, 1},
      {"disconnect, come back", R"({"push":{"disconnect":{"code":3001,"reason":"shutdown"}}})",
       upLines("w"), 2},
      {"disconnect for good", R"({"push":{"disconnect":{"code":4500,"reason":"bye"}}})",
       {"Disconnected bye"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    LogCapture log;
    Link link;
    ASSERT_EQ(link.open(optionsFor(server.url()), "w"), "");
    ASSERT_TRUE(log.waitForLine(upLines("w").back()));
    server.send(c.push);
    std::vector<std::string> want = upLines("w");
    want.insert(want.end(), c.after.begin(), c.after.end());
    ASSERT_TRUE(log.waitFor([&](const std::vector<std::string>& l) { return l.size() >= want.size(); }));
    EXPECT_EQ(log.lines(), want);
    EXPECT_EQ(server.connections(), c.connections);
  }
}

TEST(LinkFaultTest, ServerThatStopsPinging) {
  FaultServer server;
  // Announces a ping every second and never sends one.
  server.setResponder(except("connect", {R"({"id":ID,"connect":{"client":"c","ping":1,"pong":true}})"}));
  LogCapture log;
  Link link;
  LinkOptions o = optionsFor(server.url());
  o.maxServerPingDelay = 500ms;  // the missing pings, not the tolerance, are the point here
  ASSERT_EQ(link.open(o, "w"), "");
  ASSERT_TRUE(log.waitForLine(upLines("w").back(), 2)) << testing::PrintToString(log.lines());
  std::vector<std::string> twice = upLines("w");
  for (const auto& l : upLines("w")) twice.push_back(l);
  std::vector<std::string> lines = log.lines();
  lines.resize(std::min(lines.size(), twice.size()));
  EXPECT_EQ(lines, twice);
}

// A server that pings while it sends: each ping moves the deadline, and the
// link stays up for as long as they keep coming.
TEST(LinkFaultTest, PingsKeepTheLinkUp) {
  FaultServer server;
  server.setResponder(except("connect", {R"({"id":ID,"connect":{"client":"c","ping":1,"pong":true}})"}));
  LogCapture log;
  Link link;
  LinkOptions o = optionsFor(server.url());
  o.maxServerPingDelay = 500ms;
  ASSERT_EQ(link.open(o, "w"), "");
  for (int i = 0; i < 12; ++i) {  // three deadlines' worth of pings
    std::this_thread::sleep_for(250ms);
    server.send("{}");
  }
  EXPECT_EQ(publish(link, R"({"type":"GPU"})").error(), "");
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(log.lines(), upLines("w"));
}

// One frame of `n` pings.
std::string pings(int n) {
  std::string frame = "{}";
  for (int i = 1; i < n; ++i) frame += "\n{}";
  return frame;
}

// A flood of pings in one frame gets one pong, not one each: the pongs would
// queue up faster than they could be written.
TEST(LinkFaultTest, OnePongAnswersAFrameOfPings) {
  FaultServer server;
  LogCapture log;
  Link link;
  ASSERT_EQ(link.open(optionsFor(server.url()), "w"), "");
  ASSERT_TRUE(log.waitForLine(upLines("w").back()));
  server.send(pings(1000));
  server.send("{}");
  EXPECT_EQ(publish(link, R"({"type":"GPU"})").error(), "");  // both frames handled by now
  // Connect, subscribe, publish and a pong: the pong left before the publish
  // reply was handled, but may reach the server after it.
  ASSERT_TRUE(server.waitForFrames(4));
  // One pong for each frame at most; two frames read together (the client
  // reads ahead while a handler runs) may share one.
  auto frames = server.frames();
  auto pongs = std::count(frames.begin(), frames.end(), "{}");
  EXPECT_GE(pongs, 1);
  EXPECT_LE(pongs, 2) << frames.size() << " frames";
  EXPECT_EQ(log.lines(), upLines("w"));
}

// More lines in a frame than any server batches, or a frame past the size
// cap: refused before it costs memory.
TEST(LinkFaultTest, OversizedFramesEndTheSession) {
  {
    SCOPED_TRACE("too many lines");
    FaultServer server;
    LogCapture log;
    Link link;
    ASSERT_EQ(link.open(optionsFor(server.url()), "w"), "");
    ASSERT_TRUE(log.waitForLine(upLines("w").back()));
    server.send(pings(5000));
    ASSERT_TRUE(log.waitForLine("Disconnected decode error")) << testing::PrintToString(log.lines());
    EXPECT_EQ(server.connections(), 1);
  }
  {
    SCOPED_TRACE("too many bytes");
    FaultServer server;
    LogCapture log;
    Link link;
    ASSERT_EQ(link.open(optionsFor(server.url()), "w"), "");
    ASSERT_TRUE(log.waitForLine(upLines("w").back()));
    server.send(R"({"push":{"channel":"w","pub":{"data":")" + std::string(2u << 20, 'x') + "\"}}}");
    // The session ends and the client connects again.
    ASSERT_TRUE(log.waitForLine(upLines("w").back(), 2)) << testing::PrintToString(log.lines());
    EXPECT_EQ(server.connections(), 2);
  }
}

TEST(LinkFaultTest, ConnectionLostWhilePublishing) {
  FaultServer server;
  server.setResponder([&server](const Command& c) -> std::vector<std::string> {
    if (c.method != "publish") return FaultServer::correctReply(c);
    server.drop();
    return {};
  });
  LogCapture log;
  Link link;
  std::atomic<int> tokenRequests{0};
  LinkOptions o = optionsFor(server.url());
  o.onSubscriptionToken = [&tokenRequests](std::string_view) { ++tokenRequests; };
  ASSERT_EQ(link.open(o, "w"), "");
  EXPECT_EQ(publish(link, R"({"type":"GPU"})").error(), "client disconnected");

  // Back with the held token.
  ASSERT_TRUE(log.waitForLine(upLines("w").back(), 2)) << testing::PrintToString(log.lines());
  std::vector<std::string> twice = upLines("w");
  for (const auto& l : upLines("w")) twice.push_back(l);
  EXPECT_EQ(log.lines(), twice);
  EXPECT_EQ(tokenRequests.load(), 1);
  std::vector<std::string> subscribes;
  for (const auto& f : server.frames()) {
    if (contains(f, "\"subscribe\"")) subscribes.push_back(f.substr(f.find(",")));
  }
  ASSERT_EQ(subscribes.size(), 2u);
  EXPECT_EQ(subscribes[0], subscribes[1]);

  server.setResponder(FaultServer::correctReply);
  EXPECT_EQ(publish(link, R"({"type":"GPU"})").error(), "");
  EXPECT_EQ(server.connections(), 2);
}

TEST(LinkFaultTest, FrameThatCannotBeWrittenInTime) {
  FaultServer server;
  server.stopReadingAfter("subscribe");
  LogCapture log;
  Link link;
  ASSERT_EQ(link.open(optionsFor(server.url()), "w"), "");
  // Far more than the socket buffers hold while the server reads nothing.
  const std::string big = "\"" + std::string(16 << 20, 'x') + "\"";
  EXPECT_EQ(publish(link, big).error(), "EOF");
  // The client starts afresh on a new connection.
  ASSERT_TRUE(log.waitForLine(upLines("w").back(), 2)) << testing::PrintToString(log.lines());
  std::vector<std::string> twice = upLines("w");
  for (const auto& l : upLines("w")) twice.push_back(l);
  EXPECT_EQ(log.lines(), twice);
  EXPECT_EQ(publish(link, R"({"type":"GPU"})").error(), "");
}

TEST(LinkFaultTest, ConnectReplyOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> firstAnswer;  // to the first connect command only
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no reply: a new attempt", {}, {"Connecting", "Error connect error: timeout", "Connected"}},
      {"temporary error: a new attempt",
       {R"({"id":ID,"error":{"code":100,"message":"internal server error","temporary":true}})"},
       {"Connecting", "Error connect error: 100: internal server error", "Connected"}},
      {"permanent error: disconnected",
       {R"({"id":ID,"error":{"code":103,"message":"permission denied"}})"},
       {"Connecting", "Error connect error: 103: permission denied", "Disconnected permission denied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    auto first = std::make_shared<std::atomic<bool>>(true);
    auto scripted = except("connect", c.firstAnswer);
    server.setResponder([first, scripted](const Command& cmd) {
      if (cmd.method == "connect" && first->exchange(false)) return scripted(cmd);
      return FaultServer::correctReply(cmd);
    });
    LogCapture log;
    Link link;
    LinkOptions o = optionsFor(server.url());
    o.replyTimeout = 1s;  // the missing reply, not its limit, is the point here
    auto opened = initCentrifugoClient(link, o, "w");
    ASSERT_NE(link.client, nullptr) << opened.error();
    ASSERT_TRUE(log.waitForLine(c.lines.back())) << testing::PrintToString(log.lines());
    EXPECT_EQ(log.lines(), c.lines);
  }
}

TEST(LinkFaultTest, ServerRefusals) {
  FaultServer server;
  server.setResponder(except("publish", {R"({"id":ID,"error":{"code":103,"message":"permission denied"}})"}));
  LogCapture log;
  Link link;
  ASSERT_EQ(link.open(optionsFor(server.url()), "w"), "");
  EXPECT_EQ(publish(link, R"({"type":"GPU"})").error(), "103: permission denied");

  // A subscription refused for good while a publish waits for it: the publish
  // gets the server's error. The refusal is held back until the publish waits.
  std::atomic<uint32_t> subscribeId{0};
  messaging_test::Tally subscribes;
  server.setResponder([&subscribeId, &subscribes](const Command& c) -> std::vector<std::string> {
    if (c.method != "subscribe") return FaultServer::correctReply(c);
    subscribeId = c.id;
    subscribes.add();
    return {};
  });
  RealtimeLink other = link;
  auto made = createSubscription(other, "v", [](std::string_view) {});
  ASSERT_TRUE(made.ok()) << made.error();
  std::promise<int> publisher;
  auto waiting = std::async(std::launch::async, [other, &publisher] {
    publisher.set_value(messaging_test::threadId());
    return publish(other, R"({"type":"GPU"})");
  });
  ASSERT_TRUE(subscribes.waitFor(1));
  // The publish waits once its thread sleeps.
  ASSERT_TRUE(messaging_test::waitUntilAsleep(publisher.get_future().get()));
  server.send(R"({"id":)" + std::to_string(subscribeId.load()) +
              R"(,"error":{"code":103,"message":"permission denied"}})");
  EXPECT_EQ(waiting.get().error(), "103: permission denied");
  ASSERT_TRUE(log.waitForLine("Unsubscribed from private channel v: permission denied"));
  std::vector<std::string> want = upLines("w");
  want.push_back("Error subscribing to private channel v: subscribe error: 103: permission denied");
  want.push_back("Unsubscribed from private channel v: permission denied");
  EXPECT_EQ(log.lines(), want);
}

TEST(LinkFaultTest, ThroughConnectProxy) {
  FaultServer server;
  ConnectProxy proxy(server.port());
  test_support::ClosedPort unused;
  const std::map<std::string, std::string> env = {
      {"http_proxy", "agent:s%40cret@127.0.0.1:" + std::to_string(proxy.port())},
      {"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(unused.port())},  // lower case wins
      {"no_proxy", "other.test"},
  };
  // A name that only the proxy knows: loopback addresses are never proxied.
  LinkOptions o = optionsFor(server.url("realtime.test"));
  o.env = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  LogCapture log;
  Link link;
  ASSERT_EQ(link.open(o, "w"), "");
  EXPECT_EQ(publish(link, R"({"type":"GPU"})").error(), "");

  const std::string target = "realtime.test:" + std::to_string(server.port());
  auto connects = proxy.requests();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].rfind("CONNECT " + target + " HTTP/1.1\r\n", 0), 0u) << connects[0];
  EXPECT_TRUE(contains(connects[0], "Proxy-Authorization: Basic YWdlbnQ6c0BjcmV0\r\n")) << connects[0];
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(contains(server.requests()[0], "Host: " + target + "\r\n")) << server.requests()[0];
}

// The connection token is minted once, without expiry, and nothing can mint
// another: a server that calls it expired, at once or after a while, gets an
// error line and a client that stays disconnected ("unauthorized").
TEST(LinkFaultTest, ConnectionTokenExpired) {
  const std::string noCallback =
      "Error configuration error: a connection token callback is needed for an expired token";
  struct Case {
    const char* name;
    std::string connectReply;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"expired at connect", R"({"id":ID,"error":{"code":109,"message":"token expired"}})",
       {"Connecting", "Error connect error: 109: token expired", noCallback, "Disconnected unauthorized"}},
      {"connection expiring", R"({"id":ID,"connect":{"client":"c","expires":true,"ttl":1}})",
       {"Connecting", "Connected", "Successfully subscribed to private channel w", noCallback,
        "Disconnected unauthorized"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    server.setResponder(except("connect", {c.connectReply}));
    LogCapture log;
    Link link;
    LinkOptions o = optionsFor(server.url());
    o.replyTimeout = 1s;  // the publish below waits that long, for nothing
    ASSERT_EQ(link.open(o, "w"), "");
    ASSERT_TRUE(log.waitForLine("Disconnected unauthorized")) << testing::PrintToString(log.lines());
    const int connections = server.connections();
    EXPECT_EQ(publish(link, R"({"type":"GPU"})").error(), "timeout");
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_EQ(server.connections(), connections);  // no new attempt
  }
}

// A subscribe command without reply ends the connection; the client connects
// again and subscribes with the token it holds.
TEST(LinkFaultTest, SubscribeTimeoutStartsANewConnection) {
  FaultServer server;
  auto first = std::make_shared<std::atomic<bool>>(true);
  server.setResponder([first](const Command& c) -> std::vector<std::string> {
    if (c.method == "subscribe" && first->exchange(false)) return {};
    return FaultServer::correctReply(c);
  });
  LogCapture log;
  Link link;
  std::atomic<int> tokenRequests{0};
  LinkOptions o = optionsFor(server.url());
  o.replyTimeout = 1s;  // the missing reply, not its limit, is the point here
  o.onSubscriptionToken = [&tokenRequests](std::string_view) { ++tokenRequests; };
  ASSERT_EQ(link.open(o, "w"), "");
  ASSERT_TRUE(log.waitForLine(upLines("w").back())) << testing::PrintToString(log.lines());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"Connecting", "Connected", "Connecting", "Connected",
                                      "Successfully subscribed to private channel w"}));
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(tokenRequests.load(), 1);
  EXPECT_EQ(publish(link, R"({"type":"GPU"})").error(), "");
}

// A proxy that cannot open the tunnel: the opening fails, the server is never reached.
TEST(LinkFaultTest, ProxyThatCannotTunnel) {
  FaultServer server;
  test_support::ClosedPort closed;
  test_support::ClosedPort unreachableTarget;
  ConnectProxy badGateway(unreachableTarget.port());
  FaultServer refusing(FaultServer::Mode::kAnswer,
                       "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  struct Case {
    const char* name;
    std::string proxy;
    std::string error;
  };
  const Case cases[] = {
      {"nothing listening", "127.0.0.1:" + std::to_string(closed.port()),
       "error dial: dial tcp 127.0.0.1:" + std::to_string(closed.port()) + ": connect: connection refused"},
      {"target unreachable", "127.0.0.1:" + std::to_string(badGateway.port()),
       "error dial: proxy: 502 Bad Gateway"},
      {"credentials wanted", "127.0.0.1:" + std::to_string(refusing.port()),
       "error dial: proxy: 407 Proxy Authentication Required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkOptions o = optionsFor(server.url("realtime.test"));
    o.env = [proxy = c.proxy](const std::string& name) -> std::optional<std::string> {
      if (name == "http_proxy") return proxy;
      return std::nullopt;
    };
    LogCapture log;
    RealtimeLink link;
    const std::string error = initCentrifugoClient(link, o, "w").error();
    EXPECT_EQ(link.client, nullptr);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Connecting", "Error transport error: " + c.error}));
  }
  EXPECT_EQ(badGateway.requests().size(), 1u);
  EXPECT_EQ(refusing.requests().size(), 1u);
  EXPECT_EQ(server.connections(), 0);
}

TEST(LinkFaultTest, AfterClose) {
  FaultServer server;
  LogCapture log;
  Link link;
  ASSERT_EQ(link.open(optionsFor(server.url()), "w"), "");
  ASSERT_TRUE(log.waitForLine(upLines("w").back()));

  // Disconnected with the subscription waiting to come back: close leaves it unsubscribed.
  EXPECT_EQ(disconnectCentrifugoClient(link).error(), "");
  closeClient(link);
  closeClient(link);
  ASSERT_TRUE(log.waitForLine("Unsubscribed from private channel w: client closed"));
  EXPECT_EQ(publish(link, R"({"type":"GPU"})").error(), "subscription unsubscribed");
  EXPECT_EQ(unsubscribeFromChannel(link).error(), "client closed");
  EXPECT_EQ(disconnectCentrifugoClient(link).error(), "client closed");
  RealtimeLink other = link;
  EXPECT_EQ(createSubscription(other, "v", [](std::string_view) {}).error(), "client closed");
  EXPECT_EQ(other.subscription, link.subscription);
  link.reset();
  std::vector<std::string> want = upLines("w");
  want.push_back("Disconnected disconnect called");
  want.push_back("Unsubscribed from private channel w: client closed");
  want.push_back("Error unsubscribing from channel w: client closed");
  want.push_back("Error disconnecting from Centrifugo: client closed");
  EXPECT_EQ(log.lines(), want);
}

}  // namespace
}  // namespace messaging

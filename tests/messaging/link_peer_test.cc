// The realtime link against the real server (the shared test peer, and one of
// its own with fast pings): the lines it writes, what reaches the channel, and
// how it lives through the server's disconnects and unsubscribes.
#include "messaging/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/process.h"
#include "messaging/protocol.h"
#include "tests/messaging/link_harness.h"

namespace messaging {
namespace {

using linktest::compactJson;
using linktest::Inbox;
using linktest::Link;
using linktest::LogCapture;
using linktest::Peer;
using linktest::uniqueWorker;
using linktest::upLines;
using namespace std::chrono_literals;

class PeerLinkTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = Peer::load(AGENT_BINARY_DIR "/peer/env");
    // The test CA, through the trust store's usual variable.
    if (peer_.valid()) setenv("SSL_CERT_FILE", peer_.ca.c_str(), 1);
  }

  void SetUp() override {
    ASSERT_TRUE(peer_.valid()) << "no test peer: run through ctest (fixture centrifugo)";
  }

  LinkOptions options() const {
    LinkOptions o;
    o.endpoint = peer_.url;
    o.signingKey = peer_.hmacKey;
    o.env = [](const std::string&) { return std::nullopt; };
    return o;
  }

  // A link that is connected and subscribed.
  void open(Link& link, const LinkOptions& o, const std::string& worker, LogCapture& log,
            Inbox* inbox = nullptr) {
    ASSERT_EQ(link.open(o, worker, inbox ? inbox->handler() : nullptr), "");
    ASSERT_TRUE(log.waitForLine(upLines(worker).back())) << testing::PrintToString(log.lines());
  }

  static Peer peer_;
};
Peer PeerLinkTest::peer_;

TEST_F(PeerLinkTest, RegistrationLink) {
  LogCapture log;
  Inbox inbox;
  Link link;
  const std::string worker = uniqueWorker("registration");
  ASSERT_EQ(link.open(options(), worker, inbox.handler()), "");

  // Published right away: goes out once the subscription is active. Line feeds
  // go, tabs and spaces stay.
  const std::string text = "{\n\t\"type\": \"IP_ADDRESS\",\n\t\"data\": \"203.0.113.9\"\n}\n";
  EXPECT_EQ(publish(link.sub, text), std::nullopt);
  auto history = peer_.history(worker);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0], compactJson(removeLineFeeds(text)));

  // The platform's answer reaches the publication handler (after our own).
  peer_.call("publish", R"({"channel":")" + worker + R"(","data":{"type":"CONFIRM_RESET","data":"yes"}})");
  ASSERT_TRUE(inbox.waitForCount(2));
  EXPECT_EQ(compactJson(inbox.data()[0]), compactJson(removeLineFeeds(text)));
  EXPECT_EQ(compactJson(inbox.data()[1]), R"({"type":"CONFIRM_RESET","data":"yes"})");

  EXPECT_EQ(unsubscribeFromChannel(link.sub), std::nullopt);
  EXPECT_EQ(disconnectCentrifugoClient(link.client), std::nullopt);
  ASSERT_TRUE(log.waitForLine("Disconnected disconnect called"));
  link.reset();  // the close at the end of a run adds nothing for an unsubscribed channel
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Connecting",
                             "Connected",
                             "Successfully subscribed to private channel " + worker,
                             "Unsubscribed from private channel " + worker + ": unsubscribe called",
                             "Disconnected disconnect called",
                         }));
}

TEST_F(PeerLinkTest, ComesBackAfterServerDisconnectWithReconnectCode) {
  LogCapture log;
  Link link;
  const std::string worker = uniqueWorker("reconnect");
  std::atomic<int> tokenRequests{0};
  LinkOptions o = options();
  o.onSubscriptionToken = [&tokenRequests](std::string_view) { ++tokenRequests; };
  ASSERT_NO_FATAL_FAILURE(open(link, o, worker, log));
  ASSERT_EQ(tokenRequests.load(), 1);

  peer_.call("disconnect",
             R"({"user":")" + worker + R"(","disconnect":{"code":4000,"reason":"come back later"}})");
  const std::string subscribed = "Successfully subscribed to private channel " + worker;
  ASSERT_TRUE(log.waitForLine(subscribed, 2)) << testing::PrintToString(log.lines());
  std::vector<std::string> twice = upLines(worker);
  for (const auto& l : upLines(worker)) twice.push_back(l);
  EXPECT_EQ(log.lines(), twice);
  // The held subscription token was sent again; none was minted.
  EXPECT_EQ(tokenRequests.load(), 1);

  EXPECT_EQ(publish(link.sub, R"({"type":"GPU","data":[]})"), std::nullopt);
  auto history = peer_.history(worker);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0], R"({"type":"GPU","data":[]})");
}

TEST_F(PeerLinkTest, StaysDownAfterServerDisconnectWithTerminalCode) {
  struct Case {
    int code;
    std::string reason;
  };
  const Case cases[] = {{3503, "force disconnect"}, {4500, "not welcome"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    LogCapture log;
    Link link;
    const std::string worker = uniqueWorker("terminal");
    LinkOptions o = options();
    // The publish below only needs to outlast a first reconnect attempt (under 400 ms).
    o.replyTimeout = 1500ms;
    ASSERT_NO_FATAL_FAILURE(open(link, o, worker, log));
    peer_.call("disconnect", R"({"user":")" + worker + R"(","disconnect":{"code":)" +
                                 std::to_string(c.code) + R"(,"reason":")" + c.reason + R"("}})");
    ASSERT_TRUE(log.waitForLine("Disconnected " + c.reason)) << testing::PrintToString(log.lines());
    EXPECT_EQ(publish(link.sub, R"({"type":"DOCKER"})"), std::string("timeout"));
    std::vector<std::string> want = upLines(worker);
    want.push_back("Disconnected " + c.reason);
    EXPECT_EQ(log.lines(), want);  // no new attempt
  }
}

TEST_F(PeerLinkTest, ServerSideUnsubscribe) {
  LogCapture log;
  Link link;
  const std::string worker = uniqueWorker("unsubscribed");
  ASSERT_NO_FATAL_FAILURE(open(link, options(), worker, log));
  peer_.call("unsubscribe", R"({"channel":")" + worker + R"(","user":")" + worker + R"("})");
  const std::string line = "Unsubscribed from private channel " + worker + ": server unsubscribe";
  ASSERT_TRUE(log.waitForLine(line)) << testing::PrintToString(log.lines());
  EXPECT_EQ(publish(link.sub, R"({"type":"DOCKER"})"), std::string("subscription unsubscribed"));
  EXPECT_TRUE(peer_.history(worker).empty());
}

TEST_F(PeerLinkTest, WrongSigningKey) {
  LogCapture log;
  Link link;
  const std::string worker = uniqueWorker("wrongkey");
  LinkOptions o = options();
  o.signingKey = "00000000-1111-2222-3333-444444444444";
  ASSERT_EQ(link.open(o, worker), "");
  ASSERT_TRUE(log.waitForLine("Disconnected invalid token")) << testing::PrintToString(log.lines());
  // Waits the full reply limit for a subscription that never comes.
  EXPECT_EQ(publish(link.sub, R"({"type":"DOCKER"})"), std::string("timeout"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Connecting", "Disconnected invalid token"}));
}

// A server of its own that pings every 2 s and wants the pong within 1 s.
class FastPingLinkTest : public PeerLinkTest {
 protected:
  static void SetUpTestSuite() {
    peer_ = Peer{};
    common::ProcessRequest start;
    start.argv = {AGENT_SOURCE_DIR "/tests/peer/start-centrifugo", kDir, "2s", "1s"};
    start.timeout = 60s;
    auto r = common::runProcess(start);
    ASSERT_TRUE(r.ok()) << r.errorText() << r.err;
    peer_ = Peer::load(std::string(kDir) + "/env");
    if (peer_.valid()) setenv("SSL_CERT_FILE", peer_.ca.c_str(), 1);
  }
  static void TearDownTestSuite() {
    common::ProcessRequest stop;
    stop.argv = {AGENT_SOURCE_DIR "/tests/peer/stop-centrifugo", kDir};
    stop.timeout = 30s;
    common::runProcess(stop);
  }
  static constexpr const char* kDir = AGENT_BINARY_DIR "/peer-fast-ping";
};

TEST_F(FastPingLinkTest, StaysUpForFifteenSeconds) {
  LogCapture log;
  Link link;
  const std::string worker = uniqueWorker("fastping");
  ASSERT_NO_FATAL_FAILURE(open(link, options(), worker, log));
  // A missing pong would end the connection within 3 s (3012), pings that the
  // client did not see within 12 s ("no ping"): either shows as a new line.
  std::this_thread::sleep_for(15s);
  EXPECT_EQ(log.lines(), upLines(worker));
  EXPECT_EQ(publish(link.sub, R"({"type":"DOCKER"})"), std::nullopt);
  EXPECT_EQ(peer_.history(worker).size(), 1u);
}

}  // namespace
}  // namespace messaging

// The realtime link against the real server (the shared test peer, and one of
// its own with fast pings): the lines it writes, what reaches the channel, and
// how it lives through the server's disconnects and unsubscribes.
#include "messaging/link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>

#include "common/process.h"
#include "messaging/protocol.h"
#include "tests/messaging/fault_server.h"
#include "tests/messaging/link_harness.h"
#include "tests/support/support.h"

namespace messaging {
namespace {

using messaging_test::compactJson;
using messaging_test::ConnectProxy;
using messaging_test::Inbox;
using messaging_test::Link;
using messaging_test::LogCapture;
using messaging_test::Peer;
using messaging_test::portOf;
using messaging_test::uniqueWorker;
using messaging_test::upLines;
using namespace std::chrono_literals;

// A server of the test's own, run from `dir` by the peer scripts; stopped
// when the object goes.
class OwnPeer {
 public:
  explicit OwnPeer(std::string dir) : dir_(std::move(dir)) {}
  ~OwnPeer() { stop(); }
  OwnPeer(const OwnPeer&) = delete;
  OwnPeer& operator=(const OwnPeer&) = delete;

  // Starts the server with `settings` (NAME=VALUE, see start-centrifugo), or
  // starts it again: a server already running from the directory stops first.
  testing::AssertionResult start(std::vector<std::string> args = {},
                                 const std::vector<std::string>& settings = {}) {
    common::ProcessRequest r;
    r.argv = {"env"};
    r.argv.insert(r.argv.end(), settings.begin(), settings.end());
    r.argv.push_back(test_support::kSourceDir + "/tests/peer/start-centrifugo");
    r.argv.push_back(dir_);
    r.argv.insert(r.argv.end(), args.begin(), args.end());
    r.timeout = 60s;
    auto result = common::runProcess(r);
    if (!result.ok()) return testing::AssertionFailure() << result.errorText() << result.out << result.err;
    peer = Peer::load(dir_ + "/env");
    if (!peer.valid()) return testing::AssertionFailure() << "no env file in " << dir_;
    return testing::AssertionSuccess();
  }
  void stop() {
    common::ProcessRequest r;
    r.argv = {test_support::kSourceDir + "/tests/peer/stop-centrifugo", dir_};
    r.timeout = 30s;
    common::runProcess(r);
  }

  Peer peer;

 private:
  std::string dir_;
};

class PeerLinkTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = Peer::load(test_support::kBinaryDir + "/peer/env");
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

  // Options that count the subscription tokens in `minted` and move the clock
  // of the n-th (counted from 1) by shift(n) seconds.
  LinkOptions countingTokens(messaging_test::Tally& minted, std::function<int64_t(int)> shift = {}) const {
    LinkOptions o = options();
    o.onSubscriptionToken = [&minted](std::string_view) { minted.add(); };
    o.now = [&minted, shift] {
      return static_cast<int64_t>(std::time(nullptr)) + (shift ? shift(minted.count()) : 0);
    };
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
  EXPECT_EQ(publish(link, text).error(), "");
  auto history = peer_.history(worker);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0], compactJson(removeLineFeeds(text)));

  // The platform's answer reaches the publication handler (after our own).
  peer_.call("publish", R"({"channel":")" + worker + R"(","data":{"type":"CONFIRM_RESET","data":"yes"}})");
  ASSERT_TRUE(inbox.waitForCount(2));
  EXPECT_EQ(compactJson(inbox.data()[0]), compactJson(removeLineFeeds(text)));
  EXPECT_EQ(compactJson(inbox.data()[1]), R"({"type":"CONFIRM_RESET","data":"yes"})");

  EXPECT_EQ(unsubscribeFromChannel(link).error(), "");
  EXPECT_EQ(disconnectCentrifugoClient(link).error(), "");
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

  EXPECT_EQ(publish(link, R"({"type":"GPU","data":[]})").error(), "");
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
    EXPECT_EQ(publish(link, R"({"type":"DOCKER"})").error(), "timeout");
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
  EXPECT_EQ(publish(link, R"({"type":"DOCKER"})").error(), "subscription unsubscribed");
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
  EXPECT_EQ(publish(link, R"({"type":"DOCKER"})").error(), "timeout");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Connecting", "Disconnected invalid token"}));
}

// The link opens only to a server whose certificate an authority it trusts
// issued for the host it dialled; nothing else reaches the upgrade.
TEST_F(PeerLinkTest, RefusesServersItCannotVerify) {
  // A server with an authority of its own, which this process does not trust.
  OwnPeer stranger(test_support::kBinaryDir + "/peer-stranger");
  ASSERT_TRUE(stranger.start());
  // The shared server under other names, through a proxy: loopback addresses
  // are never proxied.
  const std::string port = portOf(peer_.url);
  ConnectProxy proxy(static_cast<uint16_t>(std::stoi(port)));
  const std::string path = "/centrifugo/connection/websocket";
  const std::string failed = "error dial: tls: failed to verify certificate: ";
  struct Case {
    const char* name;
    std::string endpoint;
    std::string error;  // "" for a link that comes up
  };
  const Case cases[] = {
      {"untrusted authority", stranger.peer.url, failed + "unable to get local issuer certificate"},
      {"name not in the certificate", "wss://other.test:" + port + path, failed + "hostname mismatch"},
      {"address not in the certificate", "wss://192.0.2.1:" + port + path, failed + "IP address mismatch"},
      {"name in the certificate", "wss://realtime.test:" + port + path, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Link link;
    const std::string worker = uniqueWorker("verify");
    LinkOptions o = options();
    o.endpoint = c.endpoint;
    o.env = [&proxy](const std::string& name) -> std::optional<std::string> {
      if (name == "https_proxy") return "127.0.0.1:" + std::to_string(proxy.port());
      return std::nullopt;
    };
    if (c.error.empty()) {
      ASSERT_NO_FATAL_FAILURE(open(link, o, worker, log));
      EXPECT_EQ(publish(link, R"({"type":"GPU"})").error(), "");
      EXPECT_EQ(log.lines(), upLines(worker));
      continue;
    }
    const std::string error = initCentrifugoClient(link, o, worker).error();
    EXPECT_EQ(link.client, nullptr);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Connecting", "Error transport error: " + c.error}));
  }
  EXPECT_EQ(proxy.requests().size(), 3u);  // every row under another name went through it
}

// The server refuses an expired subscription token (109): the client drops
// it, mints a fresh one and subscribes with that.
TEST_F(PeerLinkTest, ExpiredSubscriptionTokenIsReplaced) {
  LogCapture log;
  Link link;
  const std::string worker = uniqueWorker("expired");
  messaging_test::Tally minted;
  // The first token is minted a day late: it expired before it was sent.
  LinkOptions o = countingTokens(minted, [](int n) { return n == 1 ? -360000 - 86400 : 0; });
  ASSERT_EQ(link.open(o, worker), "");
  const std::string subscribed = "Successfully subscribed to private channel " + worker;
  ASSERT_TRUE(log.waitForLine(subscribed)) << testing::PrintToString(log.lines());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "Connecting", "Connected",
                "Error subscribing to private channel " + worker + ": subscribe error: 109: token expired",
                subscribed}));
  EXPECT_EQ(minted.count(), 2);
  EXPECT_EQ(publish(link, R"({"type":"GPU"})").error(), "");
}

// A subscription token that runs out is replaced in place: the subscribe reply
// says when it expires, and then the client mints a fresh token and sends it
// in a subscription refresh, without leaving the channel.
TEST_F(PeerLinkTest, SubscriptionRefreshedBeforeItsTokenExpires) {
  LogCapture log;
  Link link;
  const std::string worker = uniqueWorker("refresh");
  messaging_test::Tally minted;
  // The first two tokens live for 3 s, the ones after for the usual 100 hours.
  LinkOptions o = countingTokens(minted, [](int n) { return n <= 2 ? -360000 + 3 : 0; });
  ASSERT_NO_FATAL_FAILURE(open(link, o, worker, log));
  // A third token is asked for only when the server took the second in a
  // refresh and said when that one expires.
  ASSERT_TRUE(minted.waitFor(3)) << testing::PrintToString(log.lines());
  EXPECT_EQ(publish(link, R"({"type":"GPU"})").error(), "");
  EXPECT_EQ(log.lines(), upLines(worker));
  EXPECT_EQ(peer_.history(worker).size(), 1u);
}

// The server goes away and a new one comes up on the same port: the link
// connects to it by itself and subscribes again with the token it holds.
TEST_F(PeerLinkTest, ServerRestartedOnTheSamePort) {
  OwnPeer own(test_support::kBinaryDir + "/peer-restart");
  // The shared server's keys and authority, so this process trusts it too.
  const std::string share = "PEER_SHARE=" + test_support::kBinaryDir + "/peer";
  ASSERT_TRUE(own.start({}, {share}));
  const std::string port = portOf(own.peer.url);
  const std::string ports = "PEER_PORTS=" + port + " " + portOf(own.peer.api);
  LogCapture log;
  Link link;
  const std::string worker = uniqueWorker("restart");
  messaging_test::Tally minted;
  LinkOptions o = countingTokens(minted);
  o.endpoint = own.peer.url;
  o.maxReconnectDelay = 1s;
  ASSERT_NO_FATAL_FAILURE(open(link, o, worker, log));

  ASSERT_TRUE(own.start({}, {share, ports}));
  const std::string subscribed = "Successfully subscribed to private channel " + worker;
  ASSERT_TRUE(log.waitForLine(subscribed, 2)) << testing::PrintToString(log.lines());
  // Attempts while nothing listened each add an error line.
  const std::string refused =
      "Error transport error: error dial: dial tcp 127.0.0.1:" + port + ": connect: connection refused";
  std::vector<std::string> lines = log.lines();
  lines.erase(std::remove(lines.begin(), lines.end(), refused), lines.end());
  std::vector<std::string> twice = upLines(worker);
  for (const auto& l : upLines(worker)) twice.push_back(l);
  EXPECT_EQ(lines, twice) << testing::PrintToString(log.lines());
  EXPECT_EQ(minted.count(), 1);

  EXPECT_EQ(publish(link, R"({"type":"GPU"})").error(), "");
  EXPECT_EQ(own.peer.history(worker).size(), 1u);  // on the new server
}

// A server of its own that pings every 2 s and wants the pong within 1 s.
class FastPingLinkTest : public PeerLinkTest {
 protected:
  static void SetUpTestSuite() {
    own_ = std::make_unique<OwnPeer>(test_support::kBinaryDir + "/peer-fast-ping");
    ASSERT_TRUE(own_->start({"2s", "1s"}));
    peer_ = own_->peer;
    setenv("SSL_CERT_FILE", peer_.ca.c_str(), 1);
  }
  static void TearDownTestSuite() { own_.reset(); }
  static std::unique_ptr<OwnPeer> own_;
};
std::unique_ptr<OwnPeer> FastPingLinkTest::own_;

TEST_F(FastPingLinkTest, StaysUpForFifteenSeconds) {
  LogCapture log;
  Link link;
  const std::string worker = uniqueWorker("fastping");
  ASSERT_NO_FATAL_FAILURE(open(link, options(), worker, log));
  // A missing pong would end the connection within 3 s (3012), pings that the
  // client did not see within 12 s ("no ping"): either shows as a new line.
  std::this_thread::sleep_for(15s);
  EXPECT_EQ(log.lines(), upLines(worker));
  EXPECT_EQ(publish(link, R"({"type":"DOCKER"})").error(), "");
  EXPECT_EQ(peer_.history(worker).size(), 1u);
}

}  // namespace
}  // namespace messaging

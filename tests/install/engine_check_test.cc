#include "install/engine_check.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>

#include "tests/install/engine_standin.h"
#include "tests/support/support.h"

namespace {

using install::EngineCheckSettings;
using install::EngineTlsFiles;
using install_test::Standin;
using install_test::standinTls;
using test_support::TempDir;

// Two independent node CAs for 127.0.0.1, and one whose server certificate
// names "localhost".
class EngineCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    node_ = install_test::makeMaterial(*dir_ / "node", "127.0.0.1");
    other_ = install_test::makeMaterial(*dir_ / "other", "127.0.0.1");
    named_ = install_test::makeMaterial(*dir_ / "named", "localhost");
  }
  static void TearDownTestSuite() { delete dir_; }

  static EngineCheckSettings on(uint16_t port) {
    EngineCheckSettings s;
    s.port = port;
    s.connectTimeout = std::chrono::seconds(10);
    s.answerTimeout = std::chrono::seconds(10);
    return s;
  }

  static inline TempDir* dir_;
  static inline EngineTlsFiles node_, other_, named_;
};

TEST_F(EngineCheckTest, OnlyStatus200FromAVerifiedEnginePasses) {
  struct Case {
    const char* name;
    std::vector<std::string> standin;  // the stand-in's options
    std::string address;               // the address the check uses
    const EngineTlsFiles* client;      // CA, client certificate and key of the check
    bool ok;
    int status;                        // 0: no response expected
    std::string cause = "";            // how the error ends: the cause the result file gets
  };
  const Case cases[] = {
      {"200", standinTls(node_, node_), "127.0.0.1", &node_, true, 200},
      {"404", [] { auto a = standinTls(node_, node_); a.insert(a.end(), {"--status", "404"}); return a; }(),
       "127.0.0.1", &node_, false, 404, "/info: response: status 404"},
      {"500", [] { auto a = standinTls(node_, node_); a.insert(a.end(), {"--status", "500"}); return a; }(),
       "127.0.0.1", &node_, false, 500, "/info: response: status 500"},
      // The engine's certificate comes from a CA the check does not trust.
      {"server from another CA", standinTls(other_, node_), "127.0.0.1", &node_, false, 0,
       "/info: TLS handshake: certificate verify failed (SSL routines): unable to get local issuer certificate"},
      // Right CA, but the certificate names 127.0.0.1, not the address used.
      {"certificate for another address", standinTls(node_, node_), "localhost", &node_, false, 0,
       "/info: TLS handshake: certificate verify failed (SSL routines): hostname mismatch"},
      {"certificate for the host name used", standinTls(named_, named_), "localhost", &named_, true, 200},
      {"plain HTTP", {"--plain"}, "127.0.0.1", &node_, false, 0, "/info: TLS handshake: wrong version number (SSL routines)"},
      // Addresses that leave nothing to check the certificate against: the
      // empty one reaches loopback, the zone one reaches 127.0.0.1 as well.
      {"empty address", standinTls(node_, node_), "", &node_, false, 0},
      {"address with a zone", standinTls(node_, node_), "::ffff:127.0.0.1%lo", &node_, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin engine(c.standin);
    ASSERT_TRUE(engine.ready());
    auto result = install::checkEnginePort(c.address, *c.client, on(engine.port()));
    EXPECT_EQ(result.ok, c.ok) << result.error;
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.error.empty(), c.ok) << result.error;
    if (!c.cause.empty()) {
      EXPECT_EQ(result.error.rfind("GET https://", 0), 0u) << result.error;
      EXPECT_TRUE(result.error.size() >= c.cause.size() &&
                  result.error.compare(result.error.size() - c.cause.size(), c.cause.size(), c.cause) == 0)
          << result.error;
    }
    if (c.ok) {
      EXPECT_TRUE(result.response.isOpen());
      result.response.close();
      EXPECT_FALSE(result.response.isOpen());
    }
  }
}

TEST_F(EngineCheckTest, ErrorNamesTheRequestAndTheCause) {
  Standin engine(standinTls(other_, node_));
  ASSERT_TRUE(engine.ready());
  auto result = install::checkEnginePort("127.0.0.1", node_, on(engine.port()));
  ASSERT_FALSE(result.ok);
  const std::string url = "GET https://127.0.0.1:" + std::to_string(engine.port()) + "/info: ";
  EXPECT_EQ(result.error.rfind(url + "TLS handshake: ", 0), 0u) << result.error;
  EXPECT_NE(result.error.find("certificate"), std::string::npos) << result.error;
}

TEST_F(EngineCheckTest, ClosedPortFailsOnTheRefusalNotTheLimit) {
  // A limit far beyond the suite's own: the check ends on the refusal itself.
  test_support::ClosedPort closed;
  const uint16_t port = closed.port();
  ASSERT_NE(port, 0);
  auto settings = on(port);
  settings.connectTimeout = std::chrono::hours(1);
  auto result = install::checkEnginePort("127.0.0.1", node_, settings);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.status, 0);
  const std::string prefix = "GET https://127.0.0.1:" + std::to_string(port) + "/info: connect: ";
  ASSERT_EQ(result.error.rfind(prefix, 0), 0u) << result.error;
  // The cause, whatever the case of its first letter.
  std::string cause = result.error.substr(prefix.size());
  if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  EXPECT_EQ(cause, "connection refused") << result.error;
}

TEST_F(EngineCheckTest, LimitsEndAStalledEngine) {
  // A plain listener that never speaks TLS stalls the handshake: the
  // connection limit ends it. A TLS engine that never answers: the answer limit.
  {
    Standin silent({"--plain", "--stall"});
    ASSERT_TRUE(silent.ready());
    auto settings = on(silent.port());
    settings.connectTimeout = std::chrono::milliseconds(300);
    auto result = install::checkEnginePort("127.0.0.1", node_, settings);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("TLS handshake"), std::string::npos) << result.error;
  }
  {
    auto args = standinTls(node_, node_);
    args.push_back("--stall");
    Standin stalled(args);
    ASSERT_TRUE(stalled.ready());
    auto settings = on(stalled.port());
    settings.answerTimeout = std::chrono::milliseconds(300);
    auto result = install::checkEnginePort("127.0.0.1", node_, settings);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.error.find(": response: "), std::string::npos) << result.error;
  }
}

TEST_F(EngineCheckTest, UnreadableClientMaterialFailsBeforeConnecting) {
  EngineTlsFiles missingKey = node_;
  missingKey.clientKey = *dir_ / "absent-key.pem";
  EngineTlsFiles wrongKey = node_;
  wrongKey.clientKey = other_.clientKey;
  test_support::ClosedPort closed;
  for (const auto* files : {&missingKey, &wrongKey}) {
    auto result = install::checkEnginePort("127.0.0.1", *files, on(closed.port()));
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("client key"), std::string::npos) << result.error;
  }
}

}  // namespace

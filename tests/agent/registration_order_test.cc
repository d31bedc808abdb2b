// The registration phase's order against a server that answers in an order the
// real one only shows under load: the platform's COMPUTE_EXISTED arrives before
// the reply to the IP_ADDRESS publish. The agent binary runs in the sandbox and
// its input ends at the first question, so the run stops before installing.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/process.h"
#include "tests/install/test_support.h"
#include "tests/messaging/fault_server.h"

namespace {

const std::string kSource = AGENT_SOURCE_DIR;
const std::string kBinary = AGENT_BINARY_DIR;
constexpr const char* kKey = "0f8c2d4e-1a2b-4c3d-8e9f-0123456789ab";
constexpr const char* kResetQuestion = "\nDo you want to reset your data? (yes/no): ";

// Runs agent__w with the endpoint `url`, answering nothing (input at its end).
common::ProcessResult runAgent(const install_test::TempDir& scratch, const std::string& url) {
  std::filesystem::path work = scratch / "work";
  std::filesystem::create_directories(work);
  std::filesystem::copy_file(kBinary + "/agent", work / "agent__w");
  common::ProcessRequest request;
  request.argv = {kSource + "/tests/sandbox/run",
                  "--scratch",
                  scratch.path(),
                  "--",
                  "env",
                  "-C",
                  work,
                  "AGENT_SETTINGS_FILE=/dev/null",
                  std::string("AGENT_TOKEN_SIGNING_KEY=") + kKey,
                  "AGENT_REALTIME_ENDPOINT=" + url,
                  "AGENT_WAIT_SCALE=0.01",
                  (work / "agent__w").string(),
                  "",
                  "127.0.0.1"};
  request.input = "";
  request.timeout = std::chrono::seconds(60);
  return common::runProcess(request);
}

TEST(RegistrationOrder, ComputeExistedBeforeTheAddressReplyAsksTheResetQuestion) {
  const std::string kPush =
      R"({"push":{"channel":"w","pub":{"data":{"type":"COMPUTE_EXISTED","data":"true"}}}})";
  linktest::FaultServer server;
  server.setResponder([&](const linktest::Command& c) {
    auto frames = linktest::FaultServer::correctReply(c);
    if (c.method == "publish") frames.insert(frames.begin(), kPush);
    return frames;
  });
  install_test::TempDir scratch;
  common::ProcessResult run = runAgent(scratch, server.url());
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_EQ(run.out, kResetQuestion) << run.err;
  EXPECT_NE(run.err.find("Error reading input: EOF"), std::string::npos) << run.err;
}

}  // namespace

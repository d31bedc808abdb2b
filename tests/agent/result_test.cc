/*
 * Checks the JSON record of a run and the file replacement that puts such text on disk. The first
 * test turns filled records into text and parses it back, so it compares values, not layout. The
 * second works on a real file in a scratch directory and looks at content, mode, leftovers and
 * error text.
 */
#include "agent/result.h"

#include "common/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/support.h"

namespace {

TEST(Result, JsonHoldsTheRun) {
  agent::RunRecord r;
  r.outcome = agent::RunEnd::kInstallerFailed;
  r.exitStatus = 1;
  r.message = "Failed to run install-system.sh: exit status 1";
  // Written unescaped, the inner quote would end the JSON string early and the parse below would
  // fail.
  r.tokenWorker = "w\"1";
  r.ipAddress = "10.0.0.5";
  r.osFamily = "ubuntu";
  r.verifyType = 1;
  r.acknowledged = {"IP_ADDRESS"};
  r.logFile = "/root/install-system.log";
  r.cudaProbe = "CUDA probe killed: its output passed 16 MiB; no CUDA report";
  r.startedAt = 0;
  // Seconds since the epoch: 90 reads back as 00:01:30 on 1970-01-01.
  r.endedAt = 90;
  r.phaseSeconds = {{"identity", 0.25}, {"registration", 21.5}};
  auto v = boost::json::parse(agent::resultJson(r)).as_object();
  EXPECT_EQ(v["outcome"], "installer_failed");
  EXPECT_EQ(v["exit_status"], 1);
  EXPECT_EQ(v["message"], boost::json::value(r.message));
  EXPECT_EQ(v["token_worker"], "w\"1");
  EXPECT_EQ(v["ip_address"], "10.0.0.5");
  EXPECT_EQ(v["os_family"], "ubuntu");
  EXPECT_EQ(v["verify_type"], 1);
  EXPECT_TRUE(v["compute_type"].is_null());
  EXPECT_EQ(v["acknowledged"], boost::json::array({"IP_ADDRESS"}));
  EXPECT_EQ(v["log_file"], "/root/install-system.log");
  EXPECT_EQ(v["cuda_probe"], "CUDA probe killed: its output passed 16 MiB; no CUDA report");
  EXPECT_EQ(v["started_at"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(v["ended_at"], "1970-01-01T00:01:30Z");
  EXPECT_EQ(v["phase_seconds"].as_object()["registration"].as_double(), 21.5);

  // The text fields stay unset here and must read back as null, not as empty strings.
  agent::RunRecord complete;
  complete.outcome = agent::RunEnd::kComplete;
  complete.computeType = 2;
  auto c = boost::json::parse(agent::resultJson(complete)).as_object();
  EXPECT_TRUE(c["message"].is_null());
  EXPECT_TRUE(c["os_family"].is_null());
  EXPECT_TRUE(c["log_file"].is_null());
  EXPECT_TRUE(c["cuda_probe"].is_null());
  EXPECT_EQ(c["compute_type"], 2);
}

// Other nodes at the name (links, devices, FIFOs) are in settings_test's
// table of hostile files.
TEST(Result, ReplacesARegularFileWithItsOwnMode) {
  test_support::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  const auto path = dir / "agent-result.json";
  // A tail of this text would remain if the three new bytes were written over it without
  // truncation.
  test_support::writeFile(path, "an older run's result, longer than the new one\n");
  ::chmod(path.c_str(), 0644);
  ::umask(0);
  // With the umask at 0 and the old file at 0644, mode 0600 can come only from the argument.
  EXPECT_TRUE(common::replaceFile(path, "{}\n", 0600).ok());
  ::umask(022);
  EXPECT_EQ(test_support::readFile(path), "{}\n");
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "agent-result.json.tmp"));
  // The error names the .tmp path because that file is created first, beside the target.
  common::Status missingDir = common::replaceFile((dir / "absent" / "x.json").string(), "{}", 0600);
  EXPECT_EQ(missingDir.error(), "create " + (dir / "absent" / "x.json.tmp").string() +
                                    ": no such file or directory");
}

}  // namespace

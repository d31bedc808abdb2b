/*
 * Checks how os-release text is mapped to an OS family and how the detection reports its result.
 * The first tests call the text function directly; the DetectOsFamily tests go through a file in a
 * temporary directory and collect log lines in memory. A known family goes on and logs one line,
 * while an unknown family or a read error ends in an orderly way, with the reason in stopLine()
 * and nothing logged.
 */
#include "inspect/os_family.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/log.h"
#include "tests/support/support.h"

namespace {

using inspect::osFamilyFromOsRelease;
using test_support::fixture;

TEST(OsFamily, RealOsReleaseFiles) {
  struct Case {
    const char* file;
    const char* family;
  };
  const Case cases[] = {
      {"almalinux-9.1.txt", "centos"},
      {"centos-7-python-distro.txt", "centos"},
      {"centos-7.txt", "centos"},
      {"centos-stream-9.txt", "centos"},
      {"debian-10.txt", "debian"},
      {"debian-11.txt", "debian"},
      {"debian-12.txt", "debian"},  // no final line feed
      {"opensuse-leap-15.2.txt", "centos"},
      // Red Hat names only its ID_LIKE "fedora".
      {"rhel-9-go-sysinfo.txt", "fedora"},
      {"rhel-9.6.txt", "fedora"},
      {"rocky-9.3.txt", "centos"},
      {"ubuntu-18.04.txt", "ubuntu"},
      {"ubuntu-20.04.txt", "ubuntu"},
      {"ubuntu-22.04.txt", "ubuntu"},
      {"ubuntu-24.04.txt", "ubuntu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The family is a group, not the distribution's name: AlmaLinux, Rocky and openSUSE all come
    // out as "centos".
    EXPECT_EQ(osFamilyFromOsRelease(fixture(std::string("os-release/") + c.file)), c.family);
  }
}

TEST(OsFamily, OrderedWordsAnywhereInAnyCase) {
  struct Case {
    const char* name;
    const char* text;
    const char* family;
  };
  const Case cases[] = {
      {"ubuntu before debian", "ID=ubuntu\nID_LIKE=debian\n", "ubuntu"},
      {"centos before fedora", "ID=\"fedora\"\nNAME=\"CentOS\"\n", "centos"},
      {"almalinux in capitals", "NAME=\"ALMALINUX\"\n", "centos"},
      {"opensuse only", "ID=\"opensuse-tumbleweed\"\n", "centos"},
      {"opencloudos", "NAME=\"OpenCloudOS\"\n", "centos"},
      {"tencentos", "NAME=\"TencentOS Server\"\n", "centos"},
      {"debian in capitals", "NAME=DEBIAN\n", "debian"},
      {"a word in a URL decides", "ID=mint\nHOME_URL=\"https://fedoraproject.org/\"\n", "fedora"},
      {"none of the words", "ID=arch\nNAME=\"Arch Linux\"\n", "unsupported"},
      {"empty file", "", "unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order of the words decides, not their place in the text: "fedora" stands first in the
    // second case, yet "centos" wins. The search ignores case and word boundaries, so "TencentOS"
    // matches through the "centos" inside it.
    EXPECT_EQ(osFamilyFromOsRelease(c.text), c.family);
  }
}

class DetectOsFamily : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lines are copied, since a string_view need not outlive the call.
    common::setLogWriterForTesting([this](std::string_view line) { lines_.emplace_back(line); });
    common::setLeveledTerminalForTesting(false);
  }
  void TearDown() override {
    // The writer holds `this` and must be gone before the fixture is destroyed.
    common::setLogWriterForTesting(nullptr);
  }
  std::string write(const std::string& text) {
    const auto path = dir_ / "os-release";
    test_support::writeFile(path, text);
    return path;
  }

  test_support::TempDir dir_;
  std::vector<std::string> lines_;
};

TEST_F(DetectOsFamily, SupportedFamilyLogsItsLine) {
  auto d = inspect::detectOsFamilyFrom(write(fixture("os-release/ubuntu-22.04.txt")));
  EXPECT_EQ(d.outcome(), common::Outcome::kGoOn);
  EXPECT_EQ(d.family, "ubuntu");
  EXPECT_EQ(d.stopLine(), "");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("msg=\"osType: ubuntu\""), std::string::npos) << lines_[0];
}

TEST_F(DetectOsFamily, UnsupportedStopsWithoutLogging) {
  auto d = inspect::detectOsFamilyFrom(write("ID=arch\n"));
  EXPECT_EQ(d.outcome(), common::Outcome::kOrderlyEnd);
  EXPECT_EQ(d.family, "unsupported");
  // The family and the line to show differ: "unsupported" is the value, "Unsupported OS" the
  // message.
  EXPECT_EQ(d.stopLine(), "Unsupported OS");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(DetectOsFamily, ReadErrorsCarryOperationPathAndReason) {
  const std::string missing = dir_ / "absent";
  auto d = inspect::detectOsFamilyFrom(missing);
  EXPECT_EQ(d.outcome(), common::Outcome::kOrderlyEnd);
  // The message is built as operation, path and a lower-case reason, unlike the capitalised text
  // of strerror.
  EXPECT_EQ(d.error, "open " + missing + ": no such file or directory");
  EXPECT_EQ(d.stopLine(), d.error);

  // A directory opens but cannot be read.
  auto dirResult = inspect::detectOsFamilyFrom(dir_.path());
  EXPECT_EQ(dirResult.error, "read " + dir_.path() + ": is a directory");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(DetectOsFamily, UnreadableFile) {
  // The agent's user other than root: the file's own permissions stop it.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_exec);
  const std::string path = write("ID=ubuntu\n");
  // Taken away after writing, as the file could not be filled otherwise. The directory stays
  // passable for others, so the refusal comes from the file itself.
  std::filesystem::permissions(path, std::filesystem::perms::none);
  // Root passes over permission bits, so the read has to run as another user to fail.
  EXPECT_EQ(test_support::asUnprivileged([&] { return inspect::detectOsFamilyFrom(path).error; }),
            "open " + path + ": permission denied");
}

// The real detection reads /etc/os-release and nothing else.
TEST_F(DetectOsFamily, ThisMachineReadsEtcOsRelease) {
  // The expected values come from this machine's own file, so the test holds on any distribution,
  // and also where the file is missing and both calls report the same error.
  auto fromFile = inspect::detectOsFamilyFrom("/etc/os-release");
  auto linesFromFile = lines_;
  // Cleared so that the second run's lines are compared on their own.
  lines_.clear();
  auto d = inspect::detectOsFamily();
  EXPECT_EQ(d.family, fromFile.family);
  EXPECT_EQ(d.error, fromFile.error);
  EXPECT_EQ(lines_, linesFromFile);
  if (fromFile.error.empty()) {
    EXPECT_EQ(d.family, osFamilyFromOsRelease(test_support::readFile("/etc/os-release")));
  }
}

}  // namespace

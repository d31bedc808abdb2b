/*
 * Pins down three small helpers: the text for an errno value, a whole-file read that returns an
 * optional and can explain a failure, and a parser for literal IP addresses. The read test uses
 * real files in a directory named after the process id, which it makes first and removes last. The
 * address test walks a table and compares each parsed row's flags.
 */
#include "common/file_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/ip.h"

namespace {

TEST(FileIo, ErrnoTextLowersOnlyAWordsCapital) {
  EXPECT_EQ(common::errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(common::errnoText(EIO), "input/output error");
  EXPECT_EQ(common::errnoText(EISDIR), "is a directory");
}

TEST(FileIo, ReadFileNamesTheStepThatFailed) {
  const auto dir = std::filesystem::temp_directory_path() / ("file_io_test." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "f").string();
  std::ofstream(file, std::ios::binary) << std::string(20000, 'x') << '\n';

  // A marker value: success must leave the caller's string alone, not clear it.
  std::string error = "untouched";
  auto text = common::readFile(file, &error);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 20001u);
  EXPECT_EQ(error, "untouched");

  EXPECT_FALSE(common::readFile(dir.string() + "/absent", &error));
  EXPECT_EQ(error, "open " + dir.string() + "/absent: no such file or directory");
  // On Linux a directory opens for reading and only the read fails, with EISDIR, so the message
  // names "read", not "open".
  EXPECT_FALSE(common::readFile(dir.string(), &error));
  EXPECT_EQ(error, "read " + dir.string() + ": is a directory");
  EXPECT_FALSE(common::readFile(dir.string()));  // no error wanted
  std::filesystem::remove_all(dir);
}

TEST(Ip, LiteralAddressesOnly) {
  struct Case {
    const char* text;
    bool parsed, v4, writtenAsV4, loopback;
  } cases[] = {
      {"203.0.113.9", true, true, true, false},
      {"127.0.0.2", true, true, true, true},
      {"::1", true, false, false, true},
      {"::ffff:127.0.0.1", true, true, false, true},
      {"2001:db8::1", true, false, false, false},
      {"[::1]", false, false, false, false},
      {"localhost", false, false, false, false},
      {"1.2.3", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = common::parseIp(c.text);
    ASSERT_EQ(ip.has_value(), c.parsed);
    if (!ip) continue;
    EXPECT_EQ(ip->v4, c.v4);
    EXPECT_EQ(ip->writtenAsV4, c.writtenAsV4);
    EXPECT_EQ(ip->isLoopback(), c.loopback);
  }
  // Both spellings of one IPv4 address are the same address.
  EXPECT_EQ(common::parseIp("192.0.2.1")->bytes, common::parseIp("::ffff:192.0.2.1")->bytes);
}

}  // namespace

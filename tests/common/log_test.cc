/*
 * Checks two log line formats, a plain one with a date prefix and a leveled one that has a
 * coloured terminal form and a key=value text form. The formatters take the time or elapsed
 * seconds as arguments, so whole lines can be compared exactly. The last test goes through the
 * real logging calls instead, with a writer that collects the lines, and so checks only the parts
 * that do not depend on the clock.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::tm at(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0: March 2026 is stored as 126 and 2.
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return t;
}

TEST(PlainLog, DateTimePrefixAndOneLineFeed) {
  auto t = at(2026, 3, 4, 5, 6, 7);
  EXPECT_EQ(common::formatPlainLine("Connecting", t), "2026/03/04 05:06:07 Connecting\n");
  // The message's own final line feed is not doubled: "done\n" ends just as "done" would.
  EXPECT_EQ(common::formatPlainLine("done\n", t), "2026/03/04 05:06:07 done\n");
  EXPECT_EQ(common::formatPlainLine("", t), "2026/03/04 05:06:07 \n");
  // Outside text (a server's close reason) can neither drive the terminal nor
  // forge a second line.
  EXPECT_EQ(common::formatPlainLine("Disconnected: \x1b]0;pwned\x07\n2026/01/01 00:00:00 ok\n", t),
            "2026/03/04 05:06:07 Disconnected: \\x1b]0;pwned\\x07\\n2026/01/01 00:00:00 ok\n");
}

TEST(LeveledLog, TerminalFormPadsTo44) {
  const std::string esc = "\x1b";
  // The message has 16 characters, so 28 spaces bring it to 44; the space before the line feed
  // comes on top. In the escape case below, the width counts the text as shown: \x1b takes four
  // places and the inner line feed one, 14 in all, leaving 30.
  EXPECT_EQ(common::formatLeveledTerminal("token_worker abc", 0),
            esc + "[36mINFO" + esc + "[0m[0000] token_worker abc" + std::string(28, ' ') + " \n");
  // One trailing line feed is dropped before padding.
  EXPECT_EQ(common::formatLeveledTerminal("x\n", 12),
            esc + "[36mINFO" + esc + "[0m[0012] x" + std::string(43, ' ') + " \n");
  // Control characters are shown, not sent; a message's own line feeds stay.
  EXPECT_EQ(common::formatLeveledTerminal("\nDOCKER\x1b[2J", 1),
            esc + "[36mINFO" + esc + "[0m[0001] \nDOCKER\\x1b[2J" + std::string(30, ' ') + " \n");
  // Long messages are not cut; seconds grow past four digits.
  std::string longMsg(50, 'a');
  EXPECT_EQ(common::formatLeveledTerminal(longMsg, 12345),
            esc + "[36mINFO" + esc + "[0m[12345] " + longMsg + " \n");
}

TEST(LeveledLog, TextFormQuotingRule) {
  struct Case {
    std::string message, value;
  } cases[] = {
      {"abc", "abc"},
      {"a-b.c_d/e@f^g+h09", "a-b.c_d/e@f^g+h09"},
      {"token_worker abc", "\"token_worker abc\""},
      {"ip_address: 1.2.3.4", "\"ip_address: 1.2.3.4\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"tab\there", "\"tab\\there\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Quotes appear as soon as one character falls outside the plain set. Valid UTF-8 is quoted
    // but kept readable, an invalid byte becomes \xff, and the empty message stays unquoted.
    EXPECT_EQ(common::leveledValue(c.message), c.value);
  }
}

TEST(LeveledLog, TextFormLine) {
  auto t = at(2026, 12, 15, 9, 8, 7);
  EXPECT_EQ(common::formatLeveledText("Hello", t, 0),
            "time=\"2026-12-15T09:08:07Z\" level=info msg=Hello\n");
  // 5400 seconds east of UTC print as +01:30. The offset is only appended; the clock fields stay
  // as given.
  EXPECT_EQ(common::formatLeveledText("ip_address: ", t, 3600 + 1800),
            "time=\"2026-12-15T09:08:07+01:30\" level=info msg=\"ip_address: \"\n");
  EXPECT_EQ(common::formatLeveledText("x", t, -5 * 3600),
            "time=\"2026-12-15T09:08:07-05:00\" level=info msg=x\n");
  // An empty message drops the msg field entirely, with no trailing space.
  EXPECT_EQ(common::formatLeveledText("", t, 0), "time=\"2026-12-15T09:08:07Z\" level=info\n");
}

TEST(Logs, WriterSeesWholeLines) {
  std::vector<std::string> lines;
  common::setLogWriterForTesting([&](std::string_view l) { lines.emplace_back(l); });
  common::setLeveledTerminalForTesting(false);
  common::plainLog("one");
  common::logInfo("two words");
  // Removed before the assertions: a failing ASSERT returns at once, and the writer refers to the
  // local vector.
  common::setLogWriterForTesting({});
  ASSERT_EQ(lines.size(), 2u);
  // "YYYY/MM/DD HH:MM:SS" is 19 characters; skipping them leaves the part that does not change
  // with the time.
  EXPECT_EQ(lines[0].substr(19), " one\n");
  EXPECT_NE(lines[1].find(" level=info msg=\"two words\"\n"), std::string::npos);
}

}  // namespace

/*
 * Table-driven checks of the string helpers: JSON escaping and compacting, base64, template
 * filling, splitting, trimming, and two ways to make control bytes visible. The expected values
 * are written out byte by byte, since the helpers differ mainly in how they treat invalid UTF-8,
 * separators that touch, and characters that look like spaces.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Text, JsonStringBody) {
  struct Case {
    std::string in, plain, htmlSafe;
  } cases[] = {
      {"abc", "abc", "abc"},
      {"a\"b\\c", "a\\\"b\\\\c", "a\\\"b\\\\c"},
      {"\n\r\t\x01", "\\n\\r\\t\\u0001", "\\n\\r\\t\\u0001"},
      {"<a&b>", "<a&b>", "\\u003ca\\u0026b\\u003e"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"x\xffy", "x\xef\xbf\xbdy", "x\xef\xbf\xbdy"},
      {"\xe2\x80\xa8", "\xe2\x80\xa8", "\\u2028"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // An invalid byte such as \xff is replaced by U+FFFD in both modes, while U+2028 is escaped
    // only in the HTML-safe one.
    EXPECT_EQ(common::jsonStringBody(c.in), c.plain);
    EXPECT_EQ(common::jsonStringBody(c.in, true), c.htmlSafe);
  }
}

TEST(Text, Base64PadsAndBase64UrlDoesNot) {
  struct Case {
    std::string in, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"user:p@ss", "dXNlcjpwQHNz", "dXNlcjpwQHNz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The bytes fb ff split into the six-bit values 62, 63 and 60, giving "+/8" and one pad; the
    // URL alphabet writes 62 and 63 as "-" and "_".
    EXPECT_EQ(common::base64(c.in), c.standard);
    EXPECT_EQ(common::base64url(c.in), c.url);
  }
}

TEST(Text, FillTemplateLeftToRight) {
  // Inserted text is not scanned again: the %d inside "x%d" survives, and 7 goes to the template's
  // own %d.
  EXPECT_EQ(common::fillTemplate(R"({"a":"%s","n":%d})", {"x%d", "7"}), R"({"a":"x%d","n":7})");
  // Once the values run out, later placeholders stay as they are.
  EXPECT_EQ(common::fillTemplate("%s and %s", {"one"}), "one and %s");
  EXPECT_EQ(common::fillTemplate("100% %x", {"v"}), "100% %x");
  EXPECT_EQ(common::replaceAll("a--b--", "--", "-"), "a-b-");
}

TEST(Text, SplitAllIsLeftmostNonOverlapping) {
  struct Case {
    std::string in;
    std::vector<std::string> pieces;
  } cases[] = {
      {"agent__abc", {"agent", "abc"}},
      {"a___b", {"a", "_b"}},
      {"__abc", {"", "abc"}},
      {"agent__", {"agent", ""}},
      {"agent", {"agent"}},
      {"a____b", {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Matching resumes after each separator, so "a___b" leaves "_b" and four underscores enclose
    // an empty piece.
    auto got = common::splitAll(c.in, "__");
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.pieces);
  }
}

TEST(Text, TrimUnicodeSpace) {
  EXPECT_EQ(common::trimUnicodeSpace(" \t yes \r\n"), "yes");
  EXPECT_EQ(common::trimUnicodeSpace("\xc2\xa0yes\xe3\x80\x80"), "yes");  // NBSP, ideographic
  EXPECT_EQ(common::trimUnicodeSpace("\xe2\x80\x8byes"), "\xe2\x80\x8byes");  // ZWSP is not space
  EXPECT_EQ(common::trimUnicodeSpace("   "), "");
}

TEST(Text, EscapeControls) {
  const struct {
    const char* in;
    const char* out;
    const char* outKeepingLineFeeds;
  } cases[] = {
      {"plain text, UTF-8 kept: \xc3\xa9", "plain text, UTF-8 kept: \xc3\xa9", "plain text, UTF-8 kept: \xc3\xa9"},
      {"\x1b[2J\x1b]0;title\x07red", "\\x1b[2J\\x1b]0;title\\x07red", "\\x1b[2J\\x1b]0;title\\x07red"},
      {"a\nb\r\tc", "a\\nb\\r\\tc", "a\nb\\r\\tc"},
      {"del\x7f c1\xc2\x9b invalid\x9b\xff", "del\\x7f c1\\xc2\\x9b invalid\\x9b\\xff",
       "del\\x7f c1\\xc2\\x9b invalid\\x9b\\xff"},
  };
  for (const auto& c : cases) {
    // The pair c2 9b is valid UTF-8 but encodes a C1 control, so both bytes are escaped, unlike
    // those of é.
    EXPECT_EQ(common::escapeControls(c.in), c.out);
    // The flag spares line feeds alone; carriage returns and tabs are still escaped.
    EXPECT_EQ(common::escapeControls(c.in, true), c.outKeepingLineFeeds);
  }
}

TEST(Text, CompactJson) {
  // Spaces go only outside strings. The escaped quote does not end its string, so the space after
  // the brace stays, and 1.50 keeps its digits.
  EXPECT_EQ(common::compactJson("[\n  {\"a\" : \"x  y\\\" }\" ,\t\"b\": 1.50 }\r\n]\n"),
            "[{\"a\":\"x  y\\\" }\",\"b\":1.50}]");
}

TEST(Text, GoQuote) {
  EXPECT_EQ(common::goQuote("a b"), "\"a b\"");
  EXPECT_EQ(common::goQuote("\x07\x1b"), "\"\\a\\x1b\"");
  // A lead byte without its continuation is shown in hex, not replaced.
  EXPECT_EQ(common::goQuote("\xc3"), "\"\\xc3\"");
}

}  // namespace

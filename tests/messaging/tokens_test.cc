// Tokens are checked against Python's hmac and base64 over hand-written claims,
// so a fault in our serializer or encoder cannot hide behind itself.
#include "messaging/tokens.h"

#include <gtest/gtest.h>

#include <string>

#include "common/process.h"
#include "common/text.h"

namespace {

const std::string kKey = "3f0c6d9e-5b1a-4c2e-9d7f-0a1b2c3d4e5f";

// Python computes HS256 over the given claims text (passed as hex to keep bytes intact).
std::string pythonToken(const std::string& key, const std::string& claims) {
  auto hex = [](const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned so that bytes above 0x7f give valid indexes: 0xc3 yields d[12]
    // and d[3], which is "c3", while a signed char would shift to a negative index.
    for (unsigned char c : s) {
      out += d[c >> 4];
      out += d[c & 15];
    }
    return out;
  };
  common::ProcessRequest request;
  request.argv = {"python3", "-c",
               "import sys,hmac,hashlib,base64\n"
               "b=lambda x: base64.urlsafe_b64encode(x).rstrip(b'=').decode()\n"
               "key=bytes.fromhex(sys.argv[1]); claims=bytes.fromhex(sys.argv[2])\n"
               "inp=b(b'{\"alg\":\"HS256\",\"typ\":\"JWT\"}')+'.'+b(claims)\n"
               "sig=hmac.new(key,inp.encode(),hashlib.sha256).digest()\n"
               "sys.stdout.write(inp+'.'+b(sig))\n",
               hex(key), hex(claims)};
  auto r = common::runProcess(request);
  // EXPECT rather than ASSERT, since the ASSERT macros need a function that returns void; after a
  // failed run the caller still compares against whatever was printed.
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

TEST(Tokens, ConnectionTokenMatchesIndependentSigner) {
  struct Case {
    std::string name, user;
    int64_t exp;
    std::string claims;
  } cases[] = {
      {"plain", "abc", 0, R"({"sub":"abc"})"},
      {"negative expiry adds nothing", "abc", -5, R"({"sub":"abc"})"},
      {"expiry", "abc", 1700000000, R"({"exp":1700000000,"sub":"abc"})"},
      {"empty user", "", 0, R"({"sub":""})"},
      {"escapes", "a\"b\\c\n<>&\x01", 0, R"({"sub":"a\"b\\c\n\u003c\u003e\u0026\u0001"})"},
      {"utf-8 kept, invalid replaced", "caf\xc3\xa9\xff", 0, "{\"sub\":\"caf\xc3\xa9\xef\xbf\xbd\"}"},
      {"max expiry", "w", INT64_MAX, R"({"exp":9223372036854775807,"sub":"w"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(messaging::connToken(kKey, c.user, c.exp), pythonToken(kKey, c.claims));
  }
}

// Members are expected in name order (channel, exp, sub), and an expiry of 0 leaves exp out. The
// first call passes the same text twice, so only the second one, with "chan" and "user", can show
// swapped arguments.
TEST(Tokens, SubscriptionTokenMembersSorted) {
  EXPECT_EQ(messaging::subscriptionToken(kKey, "tok", "tok", 0),
            pythonToken(kKey, R"({"channel":"tok","sub":"tok"})"));
  EXPECT_EQ(messaging::subscriptionToken(kKey, "chan", "user", 1700360000),
            pythonToken(kKey, R"({"channel":"chan","exp":1700360000,"sub":"user"})"));
}

TEST(Tokens, ShapeAndKeyUse) {
  std::string t = messaging::connToken(kKey, "abc", 0);
  EXPECT_EQ(t.substr(0, t.find('.')), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
  // The signature has 32 bytes, or 256 bits; at six bits a character that takes 43 characters, the
  // last one only partly filled.
  EXPECT_EQ(t.size() - t.rfind('.') - 1, 43u);
  EXPECT_EQ(t.find('='), std::string::npos);
  // The key is the 36 characters as written, not the 16 bytes the digits spell.
  std::string decoded(16, '\0');
  for (size_t i = 0, j = 0; i < kKey.size(); ++i) {
    if (kKey[i] == '-') continue;
    // Two digits share a byte: "3f" first stores 3, then 3 * 16 + 15 = 63, which is 0x3f. Since
    // dashes don't advance j, the 32 digits fill exactly 16 bytes.
    decoded[j / 2] = static_cast<char>(decoded[j / 2] * 16 + std::stoi(kKey.substr(i, 1), nullptr, 16));
    ++j;
  }
  EXPECT_NE(t, pythonToken(decoded, R"({"sub":"abc"})"));
  EXPECT_NE(t, messaging::connToken("00000000-0000-0000-0000-000000000000", "abc", 0));
  EXPECT_EQ(t, messaging::connToken(kKey, "abc", 0));
}

TEST(Tokens, Base64Url) {
  EXPECT_EQ(common::base64url(""), "");
  EXPECT_EQ(common::base64url("f"), "Zg");
  EXPECT_EQ(common::base64url("fo"), "Zm8");
  EXPECT_EQ(common::base64url("foo"), "Zm9v");
  // These bits split into 62, 63 and 60. The first two are where the URL alphabet differs, so
  // plain base64 would give "+/8=".
  EXPECT_EQ(common::base64url("\xfb\xff"), "-_8");
}

}  // namespace

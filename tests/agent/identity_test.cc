/*
 * Checks how the agent's token and address are worked out, using tables of cases and no real host
 * or network. The file name parser and the address picker are tested alone first, then
 * resolveIdentity() as a whole, with lambdas standing in for the executable path, the interface
 * list and the public address lookup. The log lines are part of what is checked, so a LogCapture
 * has to exist before the call under test.
 */
#include "agent/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"

namespace {

using agent::InterfaceAddress;

// Collects the leveled lines' messages (text form) while alive.
class LogCapture {
 public:
  LogCapture() {
    common::setLeveledTerminalForTesting(false);
    // The writer holds `this`, so the destructor has to put an empty one back before `messages`
    // goes away.
    common::setLogWriterForTesting([this](std::string_view line) {
      std::string l(line);
      size_t at = l.find(" msg=");
      // Skips the five characters of " msg=" and drops the line's last character, its newline: for
      // " msg=abc\n" the size is 9 and `at` is 0, which leaves 3 characters, "abc". This works
      // only while msg is the last field.
      std::string msg = at == std::string::npos ? "" : l.substr(at + 5, l.size() - at - 6);
      // Only the outer quotes go; escapes inside a quoted message stay as logged.
      if (msg.size() >= 2 && msg.front() == '"') msg = msg.substr(1, msg.size() - 2);
      messages.push_back(msg);
    });
  }
  ~LogCapture() { common::setLogWriterForTesting({}); }
  std::vector<std::string> messages;
};

InterfaceAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {{a, b, c, d}}; }
// An IPv4 address in its 16-byte IPv6 form: ten zero bytes, two 0xff, then the four IPv4 bytes.
InterfaceAddress mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}};
}
InterfaceAddress v6loopback() { return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}; }
InterfaceAddress v6(uint8_t first) {
  InterfaceAddress a{std::vector<uint8_t>(16, 0)};
  a.bytes[0] = first;
  // A last byte of 7 keeps the address distinct from v6loopback() whatever `first` is.
  a.bytes[15] = 7;
  return a;
}

// The token starts after the first "__" of the last path component and stops at the next "__" or
// at " (deleted)". In "a___b" the first pair is found at index 1, so the third underscore belongs
// to the token, "_b".
TEST(Identity, TokenFromFileName) {
  struct Case {
    std::string path, token;
    bool formatLine;
  } cases[] = {
      {"/usr/local/bin/agent__abc", "abc", false},
      {"/x/agent__abc__x", "abc", false},
      {"/x/__abc", "abc", false},
      {"/x/a___b", "_b", false},
      {"/x/agent", "", true},
      {"/x/agent__", "", false},
      {"/x/agent__abc (deleted)", "abc", false},
      {"/dir__no/agent", "", true},
      {"/x/agent__a b.exe", "a b.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture log;
    EXPECT_EQ(agent::extractTokenFromFilename(c.path), c.token);
    // "agent" and "agent__" both give an empty token; only the log line tells a missing separator
    // from an empty token.
    if (c.formatLine)
      EXPECT_EQ(log.messages, std::vector<std::string>{"Filename does not contain expected token format"});
    else
      EXPECT_TRUE(log.messages.empty());
  }
}

// The first IPv4 address in list order that is not loopback wins, with mapped ones counted as
// IPv4. An unreadable list and one without a usable entry both give an empty string.
TEST(Identity, HostAddressSelection) {
  using List = std::vector<InterfaceAddress>;
  struct Case {
    std::string name;
    std::optional<List> list;
    std::string address;
  } cases[] = {
      {"unreadable list", std::nullopt, ""},
      {"empty list", List{}, ""},
      {"loopback skipped", List{v4(127, 0, 0, 1), v4(10, 0, 0, 5)}, "10.0.0.5"},
      {"any 127/8 skipped", List{v4(127, 9, 9, 9)}, ""},
      {"first wins, even link-local", List{v6(0xfe), v4(169, 254, 1, 2), v4(203, 0, 113, 7)}, "169.254.1.2"},
      {"IPv4-mapped", List{v6loopback(), mapped(198, 51, 100, 4)}, "198.51.100.4"},
      {"mapped loopback skipped", List{mapped(127, 0, 0, 1), v4(192, 168, 1, 1)}, "192.168.1.1"},
      {"IPv6 only", List{v6loopback(), v6(0x20), v6(0xfe)}, ""},
      {"odd length skipped", List{InterfaceAddress{{1, 2, 3}}, v4(8, 8, 8, 8)}, "8.8.8.8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent::resolveHostIp(c.list), c.address);
  }
}

// One run of resolveIdentity(). `lines` is the complete log in order and `serviceCalls` an exact
// count. `token` and `address` are compared only when `stopStatus` is 0, so rows that stop leave
// them empty.
struct Scenario {
  std::string name;
  std::string exe;
  std::vector<InterfaceAddress> interfaces;
  std::optional<std::string> serviceAnswer;  // nullopt: curl fails or is missing
  std::vector<std::string> args;
  int serviceCalls;
  std::vector<std::string> lines;
  int stopStatus;
  std::string token, address;
};

// The "token_worker" line shows the file name's token, even when empty, while "tokenWorker:" shows
// the one finally chosen, so a run with argument "xyz" logs both forms. A second argument replaces
// the address even when it is empty, yet the lookup for a private host address still happens
// first.
TEST(Identity, ResolveIdentityRules) {
  const std::vector<Scenario> scenarios = {
      {"public host address, no lookup", "/a/agent__abc", {v4(127, 0, 0, 1), v4(203, 0, 113, 7)},
       "1.1.1.1\n", {}, 0,
       {"token_worker abc", "ip_address: 203.0.113.7", "tokenWorker: abc"}, 0, "abc", "203.0.113.7"},
      {"private host address asks once", "/a/agent__abc", {v4(127, 0, 0, 1), v4(10, 0, 0, 5)},
       " 198.51.100.9 \n", {}, 1,
       {"token_worker abc", "ip_address: 198.51.100.9", "tokenWorker: abc"}, 0, "abc", "198.51.100.9"},
      {"172.16/12 and multicast are looked up", "/a/agent__t", {v4(172, 31, 0, 1)}, "5.5.5.5", {}, 1,
       {"token_worker t", "ip_address: 5.5.5.5", "tokenWorker: t"}, 0, "t", "5.5.5.5"},
      {"100.64/10 counts as public", "/a/agent__t", {v4(100, 64, 0, 1)}, "5.5.5.5", {}, 0,
       {"token_worker t", "ip_address: 100.64.0.1", "tokenWorker: t"}, 0, "t", "100.64.0.1"},
      {"IPv6 only asks once", "/a/agent__t", {v6loopback(), v6(0x20)}, "9.9.9.9", {}, 1,
       {"token_worker t", "ip_address: 9.9.9.9", "tokenWorker: t"}, 0, "t", "9.9.9.9"},
      {"file token wins over argument", "/a/agent__abc", {v4(8, 8, 8, 8)}, std::nullopt, {"xyz"}, 0,
       {"token_worker abc", "ip_address: 8.8.8.8", "tokenWorker: abc"}, 0, "abc", "8.8.8.8"},
      {"argument token when the name has none", "/a/agent", {v4(8, 8, 8, 8)}, std::nullopt, {"xyz"}, 0,
       {"Filename does not contain expected token format", "token_worker ", "ip_address: 8.8.8.8",
        "tokenWorker: xyz"},
       0, "xyz", "8.8.8.8"},
      {"empty second argument still asks the service", "/a/agent__abc", {v4(192, 168, 0, 2)},
       "7.7.7.7", {"", ""}, 1, {"token_worker abc", "ip_address: ", "tokenWorker: abc"}, 0, "abc", ""},
      {"curl missing: empty address, no error", "/a/agent__abc", {v4(10, 1, 1, 1)}, std::nullopt, {},
       1, {"token_worker abc", "ip_address: ", "tokenWorker: abc"}, 0, "abc", ""},
      {"service answer not validated", "/a/agent__abc", {}, "<html>err</html>", {}, 1,
       {"token_worker abc", "ip_address: <html>err</html>", "tokenWorker: abc"}, 0, "abc",
       "<html>err</html>"},
      {"no token anywhere stops with 2", "/a/agent", {v4(8, 8, 8, 8)}, std::nullopt, {}, 0,
       {"Filename does not contain expected token format", "token_worker ", "ip_address: 8.8.8.8"}, 2,
       "", ""},
      {"empty first argument stops with 2", "/a/agent__", {v4(8, 8, 8, 8)}, std::nullopt, {""}, 0,
       {"token_worker ", "ip_address: 8.8.8.8"}, 2, "", ""},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    int calls = 0;
    agent::IdentityEnv env;
    env.executablePath = [&](std::string*) { return std::optional<std::string>(s.exe); };
    // An empty list here means the interfaces were read and none was found, which leads to the
    // lookup.
    env.interfaceAddresses = [&] { return std::optional<std::vector<InterfaceAddress>>(s.interfaces); };
    env.askPublicAddress = [&](const std::string& service) {
      EXPECT_EQ(service, "whoami.example");
      ++calls;
      return s.serviceAnswer;
    };
    // A new capture for every scenario, so lines from the previous one cannot leak into the
    // comparison.
    LogCapture log;
    auto r = agent::resolveIdentity(s.args, "whoami.example", env);
    EXPECT_EQ(log.messages, s.lines);
    EXPECT_EQ(calls, s.serviceCalls);
    EXPECT_EQ(common::exitStatus(r.outcome), s.stopStatus);
    if (s.stopStatus == 0) {
      EXPECT_EQ(r.identity.tokenWorker, s.token);
      EXPECT_EQ(r.identity.ip_address, s.address);
    } else {
      EXPECT_EQ(r.stopMessage, "please input tokenWorker");
    }
  }
}

// A token given as an argument does not rescue a run whose executable path cannot be read: it
// stops before anything is logged, and the reader's error text ends up in the stop message.
TEST(Identity, UnknownExecutablePathStops) {
  agent::IdentityEnv env;
  env.executablePath = [](std::string* error) {
    *error = "readlink /proc/self/exe: no such file";
    return std::optional<std::string>();
  };
  env.interfaceAddresses = [] { return std::optional<std::vector<InterfaceAddress>>(); };
  env.askPublicAddress = [](const std::string&) { return std::optional<std::string>(); };
  LogCapture log;
  auto r = agent::resolveIdentity({"tok"}, "svc", env);
  EXPECT_EQ(r.outcome, common::Outcome::kStop);
  EXPECT_NE(r.stopMessage.find("no such file"), std::string::npos);
  EXPECT_TRUE(log.messages.empty());
}

}  // namespace

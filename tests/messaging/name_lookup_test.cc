// How the realtime link finds and reaches its server: the name it looks up,
// the name servers it falls back to, and the race of the
// addresses (on loopback sockets, one of them silent). The lookups themselves
// are tested against real name servers in tests/network.
#include "messaging/name_lookup.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "messaging/happy_eyeballs.h"

namespace messaging {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

// Both functions run on the same host. lookupName drops one trailing dot and keeps the case, so
// "LocalHost." becomes "LocalHost"; a lone "." stays, since dropping its dot would leave no name.
// isLocalhostName ignores case and the trailing dot, and matches whole labels at the end:
// "api.localhost" counts, "notlocalhost" and "localhost.example.net" do not.
TEST(NameLookupTest, Names) {
  struct Case {
    const char* host;
    const char* lookup;
    bool localhost;
  };
  const Case cases[] = {
      {"rt.example.net", "rt.example.net", false},
      {"rt.example.net.", "rt.example.net", false},
      {"rt.example.net..", "rt.example.net.", false},  // one dot only
      {".", ".", false},
      {"localhost", "localhost", true},
      {"LocalHost.", "LocalHost", true},
      {"api.localhost", "api.localhost", true},
      {"localhost.example.net", "localhost.example.net", false},
      {"notlocalhost", "notlocalhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(lookupName(c.host), c.lookup);
    EXPECT_EQ(isLocalhostName(c.host), c.localhost);
  }
}

TEST(NameLookupTest, FallbackNameServers) {
  using List = std::vector<std::string>;
  const List loopback = {"127.0.0.1", "::1"};
  const List resolved = {"127.0.0.53"};
  struct Case {
    const char* name;
    // nullopt stands for a configuration file that is not there, as opposed to one that is there
    // but names no server. Both must end in a fallback.
    std::optional<std::string> conf;
    bool resolvedRuns;
    List expected;
  };
  // An empty expected list means no fallback: the file names a server itself, whether or not
  // resolved runs. A commented-out line or a bare "nameserver" does not count as naming one, so
  // those rows get the same answer as a missing file.
  const Case cases[] = {
      {"named server", "nameserver 10.0.0.2\n", false, {}},
      {"named server, resolved runs", "search x\nnameserver 127.0.0.53\n", true, {}},
      {"no file", std::nullopt, false, loopback},
      {"no file, resolved runs", std::nullopt, true, resolved},
      {"file without servers", "search example.net\noptions ndots:2\n", false, loopback},
      {"commented-out server", "# nameserver 10.0.0.2\n; nameserver 10.0.0.3\n", true, resolved},
      {"keyword alone", "nameserver\n", false, loopback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fallbackNameServers(c.conf, c.resolvedRuns), c.expected);
  }
}

TEST(NameLookupTest, LiteralsAndLocalhostAskNobody) {
  asio::io_context io;
  struct Case {
    const char* host;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"192.0.2.7", {"192.0.2.7"}},
      {"2001:db8::7", {"2001:db8::7"}},
      {"localhost", {"127.0.0.1", "::1"}},
      {"localhost.", {"127.0.0.1", "::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::vector<std::string> got;
    std::optional<std::string> error;
    bool called = false;
    // The handler writes to locals of this iteration by reference, so the run below has to finish
    // before they go out of scope. The handle is kept in a variable for just as long.
    auto lookup = NameLookup::start(io, c.host, std::chrono::steady_clock::now() + milliseconds(10),
                                    [&](std::vector<asio::ip::address> a, std::optional<std::string> e) {
                                      called = true;
                                      for (const auto& x : a) got.push_back(x.to_string());
                                      error = e;
                                    });
    // The answer is known without asking anyone, yet it must still arrive through the io_context:
    // a caller can then finish its own setup after start() returns before the handler runs.
    EXPECT_FALSE(called) << "answered inside start()";
    // run() leaves the context stopped once it is out of work. Without restart() the second row's
    // run() would return at once and its handler would never be called.
    io.restart();
    io.run();
    EXPECT_TRUE(called);
    EXPECT_FALSE(error);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ConnectRaceTest, AttemptOrderInterleavesFamilies) {
  auto ep = [](const char* a) { return tcp::endpoint(asio::ip::make_address(a), 443); };
  // Three IPv6 and two IPv4 addresses: the families alternate beginning with that of the first
  // address, each keeps its own order, and the surplus third IPv6 address goes last.
  std::vector<tcp::endpoint> given = {ep("2001:db8::1"), ep("2001:db8::2"), ep("2001:db8::3"),
                                      ep("192.0.2.1"), ep("192.0.2.2")};
  std::vector<tcp::endpoint> expected = {ep("2001:db8::1"), ep("192.0.2.1"), ep("2001:db8::2"),
                                         ep("192.0.2.2"), ep("2001:db8::3")};
  EXPECT_EQ(attemptOrder(given), expected);
  // A list that begins with IPv4 keeps IPv4 in front, so the order follows the input and not a
  // fixed preference for IPv6. This one alternates already and comes back unchanged.
  std::vector<tcp::endpoint> v4first = {ep("192.0.2.1"), ep("2001:db8::1"), ep("192.0.2.2")};
  std::vector<tcp::endpoint> v4expected = {ep("192.0.2.1"), ep("2001:db8::1"), ep("192.0.2.2")};
  EXPECT_EQ(attemptOrder(v4first), v4expected);
  EXPECT_TRUE(attemptOrder({}).empty());
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// connection attempt to it hangs like one to a dead route.
struct SilentListener {
  explicit SilentListener(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    // The acceptor's constructor already listens with the default backlog; listening again with 0
    // shrinks the queue. Linux still admits one connection at backlog 0, so three fillers are more
    // than enough to fill it.
    acceptor.listen(0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Port 0 above lets the kernel choose, so the real port has to be read back from the bound
    // socket.
    to.sin_port = htons(acceptor.local_endpoint().port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int& fd : fillers) {
      // Non-blocking, because a filler that finds the queue full gets no answer, and a blocking
      // connect would hang the constructor.
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
  ~SilentListener() {
    for (int fd : fillers) ::close(fd);
  }
  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
  tcp::acceptor acceptor;
  int fillers[3];
};

struct Outcome {
  // Tells a handler that never ran from one that reported success, since a default error code also
  // reads as success.
  bool done = false;
  boost::system::error_code ec;
  std::optional<tcp::endpoint> peer;
};

// Runs one race to its end and returns what the handler reported. The loop gets two seconds more
// than the race, so with a limit of 300 ms it may run for 2300 ms: a timeout then has to come from
// the race itself, not from the loop being cut off.
Outcome race(asio::io_context& io, std::vector<tcp::endpoint> endpoints, milliseconds limit) {
  Outcome out;
  auto r = ConnectRace::start(io, std::move(endpoints), std::chrono::steady_clock::now() + limit,
                              [&](boost::system::error_code ec, tcp::socket s) {
                                out.done = true;
                                out.ec = ec;
                                // The peer is read here because the socket closes when the handler
                                // returns. The overload with an error code keeps a failing call
                                // from throwing out of the loop.
                                boost::system::error_code ignored;
                                if (!ec) out.peer = s.remote_endpoint(ignored);
                              });
  io.restart();
  io.run_for(limit + milliseconds(2000));
  return out;
}

TEST(ConnectRaceTest, FirstHandshakeWins) {
  asio::io_context io;
  SilentListener silent(io);
  // Nothing ever accepts on this listener; the kernel completes the handshake from the backlog,
  // which is all the race needs to win.
  tcp::acceptor good(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  good.listen();
  // The acceptor is closed at the end of the block, which leaves a loopback port that was just
  // free and where a connection is refused.
  tcp::endpoint closed;
  {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed = a.local_endpoint();
  }

  // The silent address first: the next one starts after the delay and wins.
  Outcome afterSilent = race(io, {silent.endpoint(), good.local_endpoint()}, milliseconds(3000));
  ASSERT_TRUE(afterSilent.done);
  EXPECT_FALSE(afterSilent.ec) << afterSilent.ec.message();
  EXPECT_EQ(afterSilent.peer, good.local_endpoint());

  // A refused address: the next one starts at once.
  Outcome afterRefused = race(io, {closed, good.local_endpoint()}, milliseconds(3000));
  ASSERT_TRUE(afterRefused.done);
  EXPECT_FALSE(afterRefused.ec);
  EXPECT_EQ(afterRefused.peer, good.local_endpoint());

  // Every address refused: the first error.
  Outcome allRefused = race(io, {closed, closed}, milliseconds(3000));
  ASSERT_TRUE(allRefused.done);
  // Once the list is exhausted the race reports the connection error and does not wait out its
  // three seconds.
  EXPECT_EQ(allRefused.ec, asio::error::connection_refused);

  // Nothing answers before the deadline.
  Outcome silentOnly = race(io, {silent.endpoint()}, milliseconds(300));
  ASSERT_TRUE(silentOnly.done);
  EXPECT_EQ(silentOnly.ec, boost::beast::error::timeout);
}

}  // namespace
}  // namespace messaging

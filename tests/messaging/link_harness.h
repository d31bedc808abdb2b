// What the realtime link suites share: the plain log captured line by line,
// the test peer's connection details and its server API, and a collector for
// inbound publications. Every wait is bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/link.h"

namespace messaging_test {

using namespace std::chrono_literals;

// Bound of waits for things that normally take milliseconds; only a broken
// link makes a test wait this long.
inline constexpr std::chrono::seconds kPatience{20};

// Collects the plain-log lines, without their time stamps and line feeds.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines();
  // Waits until `done` holds for the lines so far; false after `limit`.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               std::chrono::milliseconds limit = kPatience);
  // Waits until `line` has been written `times` times in all.
  bool waitForLine(const std::string& line, int times = 1, std::chrono::milliseconds limit = kPatience);
  int count(const std::string& line);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Inbound publications handed to the link, in order.
class Inbox {
 public:
  std::function<void(std::string_view)> handler();
  std::vector<std::string> data();
  bool waitForCount(size_t n, std::chrono::milliseconds limit = kPatience);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> data_;
};

// Counts events from any thread, and waits for a count.
class Tally {
 public:
  // Adds one and returns the new count.
  int add();
  int count();
  bool waitFor(int n, std::chrono::milliseconds limit = kPatience);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Waits until the thread (of this process) with kernel id `tid` sleeps in a
// blocking wait: how a test knows that a call it made on that thread now waits.
bool waitUntilAsleep(int tid, std::chrono::milliseconds limit = kPatience);
// The calling thread's kernel id.
int threadId();

// The client of a test, freed (threads joined) by reset() or at the end of
// the test; declare it after the LogCapture so it goes first.
struct Link : messaging::RealtimeLink {
  // Creates the client and subscribes to `worker`; the error text, or "" when
  // both calls succeeded. No handler means publications are dropped.
  std::string open(const messaging::LinkOptions& with, const std::string& worker,
                   std::function<void(std::string_view)> onPublication = {});
  void reset();
  ~Link() { reset(); }
};

// The lines of a link that came up: connecting, connected, subscribed.
std::vector<std::string> upLines(const std::string& worker);

// KEY=VALUE lines; empty when the file cannot be read.
std::map<std::string, std::string> readEnvFile(const std::string& path);

// A running test peer as described by its env file.
struct Peer {
  std::string url, api, apiKey, hmacKey, ca;
  bool valid() const { return !url.empty() && !api.empty(); }
  static Peer load(const std::string& envFile);

  // POSTs `body` to the server API method; returns the answer's body.
  std::string call(const std::string& method, const std::string& body) const;
  // The data of every publication in the channel's history, oldest first, as
  // compact JSON (the server re-encodes it, so compare by value).
  std::vector<std::string> history(const std::string& channel) const;
};

// The port of a URL; "" when it is not one.
std::string portOf(const std::string& url);

// A worker token no other test uses, so channels and users never meet.
std::string uniqueWorker(std::string_view prefix);

// The value of a JSON text in compact form (for comparing JSON by value).
std::string compactJson(std::string_view text);

}  // namespace messaging_test

/*
 * Turns what a link does on other threads into state a test can wait for, and gives the tests a
 * plain HTTP client for the peer's server API. LogCapture, Inbox and Tally work alike: a writer
 * changes the state under the mutex, releases it and then notifies, while a waiter re-checks its
 * condition under that same mutex. Link::open creates the client before the subscription and
 * reports the first failure as text. Peer takes its addresses and keys from an env file and opens
 * a new connection for each call.
 */
#include "tests/messaging/link_harness.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <stdexcept>

#include "common/log.h"
#include "messaging/proxy.h"

namespace messaging_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

// The installed writer holds `this`, so the object must stay alive until the destructor puts an
// empty writer in its place.
LogCapture::LogCapture() {
  common::setLogWriterForTesting([this](std::string_view line) {
    // "YYYY/MM/DD HH:MM:SS " comes first.
    std::string_view message = line.size() >= 20 ? line.substr(20) : line;
    // A line of exactly 20 characters leaves an empty message, on which back() would be undefined.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(message);
    }
    cv_.notify_all();
  });
}

LogCapture::~LogCapture() { common::setLogWriterForTesting({}); }

std::vector<std::string> LogCapture::lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

// `done` runs with mu_ held, so it must not call lines() or count() on the same capture: the mutex
// is not recursive.
bool LogCapture::waitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                         std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // The condition is tested before the first wait, so lines captured earlier count too.
  return cv_.wait_for(lock, limit, [&] { return done(lines_); });
}

bool LogCapture::waitForLine(const std::string& line, int times, std::chrono::milliseconds limit) {
  return waitFor(
      [&](const std::vector<std::string>& lines) {
        // Whole lines are compared, and extra ones do no harm: three matches satisfy `times` = 2.
        return std::count(lines.begin(), lines.end(), line) >= times;
      },
      limit);
}

int LogCapture::count(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
}

// The returned function points back to this Inbox, which must therefore outlive the link that
// calls it.
std::function<void(std::string_view)> Inbox::handler() {
  return [this](std::string_view data) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      data_.emplace_back(data);
    }
    cv_.notify_all();
  };
}

std::vector<std::string> Inbox::data() {
  std::lock_guard<std::mutex> lock(mu_);
  return data_;
}

bool Inbox::waitForCount(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return data_.size() >= n; });
}

int Tally::add() {
  int n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied under the lock, so two threads adding at once get different numbers.
    n = ++n_;
  }
  cv_.notify_all();
  return n;
}

int Tally::count() {
  std::lock_guard<std::mutex> lock(mu_);
  return n_;
}

bool Tally::waitFor(int n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return n_ >= n; });
}

int threadId() { return static_cast<int>(::syscall(SYS_gettid)); }

bool waitUntilAsleep(int tid, std::chrono::milliseconds limit) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (name) S ...": the state follows the name, which may hold spaces.
    size_t close = stat.rfind(')');
    // Searching from the end copes with a name that holds a parenthesis: in "41 (a) b) S 1" the
    // last one is followed by a space and then the state. An unreadable file gives an empty text,
    // and the loop tries again until the limit.
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the next look, not a wait for it
  }
  return false;
}

std::string Link::open(const messaging::LinkOptions& with, const std::string& worker,
                       std::function<void(std::string_view)> onPublication) {
  // Calling an empty std::function would throw, so a missing handler becomes one that does
  // nothing.
  if (!onPublication) onPublication = [](std::string_view) {};
  // An error without text gets a fallback, because "" means success to the caller.
  if (auto opened = messaging::initCentrifugoClient(*this, with, worker); !opened.ok())
    return opened.error().empty() ? "no client" : opened.error();
  if (auto made = messaging::createSubscription(*this, worker, std::move(onPublication)); !made.ok())
    return made.error().empty() ? "no subscription" : made.error();
  return "";
}

void Link::reset() {
  messaging::destroyClient(*this);
}

std::vector<std::string> upLines(const std::string& worker) {
  return {"Connecting", "Connected", "Successfully subscribed to private channel " + worker};
}

// Splits at the first '=', so "A=b=c" gives A the value "b=c". A repeated key keeps its last
// value.
std::map<std::string, std::string> readEnvFile(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos && !line.empty() && line[0] != '#') {
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return values;
}

Peer Peer::load(const std::string& envFile) {
  auto env = readEnvFile(envFile);
  Peer p;
  // A missing key reads as "", so loading never fails here; valid() tells whether the addresses
  // were found.
  p.url = env["CENTRIFUGO_URL"];
  p.api = env["CENTRIFUGO_API"];
  p.apiKey = env["CENTRIFUGO_API_KEY"];
  p.hmacKey = env["CENTRIFUGO_HMAC_KEY"];
  p.ca = env["CENTRIFUGO_CA"];
  return p;
}

std::string Peer::call(const std::string& method, const std::string& body) const {
  auto u = messaging::parseUrl(api);
  if (!u) throw std::runtime_error("bad API URL " + api);
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  beast::tcp_stream stream(io);
  stream.connect(resolver.resolve(u->host, u->port));
  std::string target = u->target;
  // Both "/api" and "/api/" lead to "/api/publish".
  if (target.back() != '/') target += '/';
  http::request<http::string_body> req{http::verb::post, target + method, 11};
  req.set(http::field::host, u->hostHeader);
  req.set(http::field::content_type, "application/json");
  req.set("X-API-Key", apiKey);
  req.body() = body;
  // Derives the content length from the body, so it has to follow the body's assignment.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  beast::error_code ec;
  // With an error code passed in, a failed shutdown cannot throw away an answer already read.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  if (res.result_int() != 200) {
    throw std::runtime_error(method + ": HTTP " + std::to_string(res.result_int()) + " " + res.body());
  }
  return res.body();
}

std::vector<std::string> Peer::history(const std::string& channel) const {
  json::object body{{"channel", channel}, {"limit", -1}};
  json::value answer = json::parse(call("history", json::serialize(body)));
  std::vector<std::string> out;
  const json::object& o = answer.as_object();
  // Checked before "result" is looked up, so that the exception carries the server's own error.
  if (o.contains("error")) throw std::runtime_error("history: " + json::serialize(o.at("error")));
  const json::object& result = o.at("result").as_object();
  if (!result.contains("publications")) return out;
  for (const json::value& pub : result.at("publications").as_array()) {
    const json::object& p = pub.as_object();
    // A publication without data still takes a place, which keeps the count right.
    out.push_back(p.contains("data") ? json::serialize(p.at("data")) : "");
  }
  return out;
}

std::string portOf(const std::string& url) {
  auto u = messaging::parseUrl(url);
  return u ? u->port : "";
}

// The process id separates test processes running together, and the counter separates calls that
// see the same clock value.
std::string uniqueWorker(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::system_clock::now().time_since_epoch().count() % 1000000007) +
         "-" + std::to_string(counter++);
}

// Whitespace goes but members keep their order, so texts that order them differently stay
// different. Invalid JSON throws.
std::string compactJson(std::string_view text) { return json::serialize(json::parse(text)); }

}  // namespace messaging_test

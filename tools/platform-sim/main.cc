// platform-sim: stands in for the platform on a worker's private channel.
//
// It connects to the realtime server with the same settings the agent reads
// (AGENT_REALTIME_ENDPOINT, AGENT_TOKEN_SIGNING_KEY), subscribes to the channel
// named on the command line, prints every report it receives in a readable
// form and answers when told to:
//
//   platform-sim [options] <worker token>
//     --confirm-reset-on KIND    publish CONFIRM_RESET "yes" after a KIND report
//     --compute-existed-on KIND  publish COMPUTE_EXISTED (type exists) after KIND
//     --until KIND               exit after a KIND report (default DOCKER; Fail too)
//     --timeout SECONDS          give up after this long (default 600)
//
// Exit status: 0 when the awaited report came, 1 on timeout or link failure.
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/link.h"

namespace json = boost::json;

namespace {

struct Options {
  std::string channel;
  std::string confirmResetOn;
  std::string computeExistedOn;
  std::string until = "DOCKER";
  int timeoutSeconds = 600;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "platform-sim: %s\n", why);
  std::fprintf(stderr,
               "usage: platform-sim [--confirm-reset-on KIND] [--compute-existed-on KIND] "
               "[--until KIND] [--timeout SECONDS] <worker token>\n");
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--confirm-reset-on")
      o.confirmResetOn = value();
    else if (a == "--compute-existed-on")
      o.computeExistedOn = value();
    else if (a == "--until")
      o.until = value();
    else if (a == "--timeout")
      o.timeoutSeconds = std::atoi(value().c_str());
    else if (!a.empty() && a[0] == '-')
      usage(("unknown option " + a).c_str());
    else
      o.channel = a;
  }
  if (o.channel.empty()) usage("no worker token given");
  return o;
}

std::string str(const json::value* v) {
  if (!v) return "-";
  if (v->is_string()) return std::string(v->as_string());
  return json::serialize(*v);
}

// "16.0 GiB" for a decimal byte count; the text itself when it is not one.
std::string bytesText(const std::string& digits) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return digits;
  double v = std::strtod(digits.c_str(), nullptr);
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int u = 0;
  while (v >= 1024 && u < 5) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

// One readable line (or block) per report.
std::string describe(const std::string& kind, const json::object& m) {
  const json::value* data = m.if_contains("data");
  std::string verify = str(m.if_contains("verify"));
  if (kind == "IP_ADDRESS") return "node address " + str(data);
  if (kind == "COMPUTE_TYPE") return "compute type " + str(data) + ", verify " + verify;
  if (kind == "Fail") return "FAILED: " + str(data) + " (verify " + verify + ")";
  if (kind == "SERVER_INFO" && data && data->is_array() && !data->as_array().empty() &&
      data->as_array()[0].is_object()) {
    const auto& s = data->as_array()[0].as_object();
    auto field = [&](const char* k) { return str(s.if_contains(k)); };
    return "server " + field("name") + " at " + field("ip") + ": " + field("os") + ", " +
           field("cpu") + ", " + bytesText(field("ram")) + " memory, " +
           bytesText(field("storage")) + " " + field("diskType") + " disk, verify " + verify;
  }
  if (kind == "GPU" && data && data->is_array()) {
    std::string out;
    int n = 0;
    for (const auto& g : data->as_array()) {
      if (!g.is_object()) continue;
      const auto& o = g.as_object();
      std::string name = str(o.if_contains("name"));
      if (name.empty()) continue;  // the placeholder of a node without GPUs
      ++n;
      out += "\n    gpu " + str(o.if_contains("id")) + ": " + name + ", " +
             str(o.if_contains("memory")) + ", power " + str(o.if_contains("power_consumption"));
    }
    return std::to_string(n) + " GPU(s), verify " + verify + out;
  }
  if (kind == "CUDA" && data) {
    size_t n = data->is_array() ? data->as_array().size() : 1;
    return std::to_string(n) + " CUDA device(s), verify " + verify;
  }
  if (kind == "DOCKER") return "container engine " + str(data) + ", verify " + verify;
  return json::serialize(m);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parseOptions(argc, argv);
  const char* endpoint = std::getenv("AGENT_REALTIME_ENDPOINT");
  const char* key = std::getenv("AGENT_TOKEN_SIGNING_KEY");
  if (!endpoint || !key) usage("AGENT_REALTIME_ENDPOINT and AGENT_TOKEN_SIGNING_KEY must be set");

  messaging::LinkOptions link;
  link.endpoint = endpoint;
  link.signingKey = key;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> answers;  // texts to publish, in order
  bool done = false;

  messaging::RealtimeLink realtime;
  if (auto opened = messaging::initCentrifugoClient(realtime, link, opt.channel); !opened.ok()) {
    std::fprintf(stderr, "platform-sim: cannot connect: %s\n", opened.error().c_str());
    return 1;
  }
  auto onPublication = [&](std::string_view bytes) {
    json::error_code ec;
    json::value v = json::parse(bytes, ec);
    if (ec || !v.is_object()) {
      std::printf("[platform] unreadable report: %.*s\n", static_cast<int>(bytes.size()),
                  bytes.data());
      std::fflush(stdout);
      return;
    }
    const auto& m = v.as_object();
    std::string kind = str(m.if_contains("type"));
    if (kind == "CONFIRM_RESET" || kind == "COMPUTE_EXISTED") return;  // our own answers
    std::printf("[platform] %-12s %s\n", kind.c_str(), describe(kind, m).c_str());
    std::fflush(stdout);
    std::lock_guard lock(mu);
    if (kind == opt.confirmResetOn)
      answers.push_back(R"({"action":"","type":"CONFIRM_RESET","data":"yes"})");
    if (kind == opt.computeExistedOn)
      answers.push_back(
          R"({"action":"","type":"COMPUTE_EXISTED","data":"","type_existed":"true"})");
    if (kind == opt.until || kind == "Fail") done = true;
    cv.notify_all();
  };
  if (auto made = messaging::createSubscription(realtime, opt.channel, onPublication); !made.ok()) {
    std::fprintf(stderr, "platform-sim: cannot subscribe: %s\n", made.error().c_str());
    return 1;
  }
  std::printf("[platform] watching worker channel %s\n", opt.channel.c_str());
  std::fflush(stdout);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.timeoutSeconds);
  std::unique_lock lock(mu);
  while (true) {
    // Answers are published from this thread: handlers must never wait.
    while (!answers.empty()) {
      std::string text = answers.front();
      answers.erase(answers.begin());
      lock.unlock();
      auto published = messaging::publish(realtime, text);
      std::printf("[platform] answered %s%s\n", text.c_str(),
                  published.ok() ? "" : (" (failed: " + published.error() + ")").c_str());
      std::fflush(stdout);
      lock.lock();
    }
    if (done) break;
    if (cv.wait_until(lock, deadline) == std::cv_status::timeout && answers.empty() && !done) {
      std::fprintf(stderr, "platform-sim: no %s report within %d s\n", opt.until.c_str(),
                   opt.timeoutSeconds);
      return 1;
    }
  }
  lock.unlock();
  (void)messaging::disconnectCentrifugoClient(realtime);
  messaging::destroyClient(realtime);
  return 0;
}

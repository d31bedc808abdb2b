// fleet_driver: many registration phases at once against one realtime server,
// each on its own link (client + subscription to its worker channel), as the
// agent runs them: connect, subscribe, publish IP_ADDRESS, wait, publish
// COMPUTE_TYPE, unsubscribe, disconnect.
//
//   fleet_driver LINKS PREFIX [RAMP_MS [PAUSE_MS [MARK_AFTER]]]
//
// AGENT_REALTIME_ENDPOINT and AGENT_TOKEN_SIGNING_KEY name the server and the
// key, as for the agent. Link i uses the worker channel PREFIX<i>, starts
// i * RAMP_MS / LINKS after the first, and waits PAUSE_MS between its two
// publishes (the agent's scaled wait). Standard output: one JSON object per
// line, one per link as it ends; with MARK_AFTER, the line {"event":"mark"}
// once that many links have their IP_ADDRESS acknowledged. The links' log lines go to
// standard error. Exit status 0 when every link has ended, whatever the
// outcome: judging them is the caller's part.
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "messaging/link.h"
#include "messaging/messages.h"

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  int links = 0;
  std::string prefix;
  int rampMs = 0;
  int pauseMs = 0;
  int markAfter = 0;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  int* numbers[] = {&o.links, nullptr, &o.rampMs, &o.pauseMs, &o.markAfter};
  for (int i = 1; i < argc && i <= 5; ++i) {
    if (numbers[i - 1])
      *numbers[i - 1] = std::atoi(argv[i]);
    else
      o.prefix = argv[i];
  }
  if (argc < 3 || argc > 6 || o.links <= 0 || o.prefix.empty()) {
    std::fprintf(stderr, "usage: fleet_driver LINKS PREFIX [RAMP_MS [PAUSE_MS [MARK_AFTER]]]\n");
    std::exit(2);
  }
  return o;
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::mutex outputMutex;
void emit(const json::object& line) {
  std::string text = json::serialize(line);
  std::lock_guard lock(outputMutex);
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

std::atomic<int> ipAcknowledged{0};

// One registration phase; the outcome of every step goes into the line.
json::object runLink(const Options& opt, const messaging::LinkOptions& link, int index) {
  const std::string channel = opt.prefix + std::to_string(index);
  json::object out;
  out["link"] = index;
  out["channel"] = channel;
  const auto start = Clock::now();
  auto finish = [&](const char* end) {
    out["end"] = end;
    out["total_ms"] = msSince(start);
    return out;
  };

  messaging::RealtimeLink realtime;
  auto t = Clock::now();
  auto opened = messaging::initCentrifugoClient(realtime, link, channel);
  out["dial_ms"] = msSince(t);
  if (!opened.ok()) {
    out["error"] = opened.error();
    return finish("dial failed");
  }
  if (auto made = messaging::createSubscription(realtime, channel, [](std::string_view) {});
      !made.ok()) {
    out["error"] = made.error();
    messaging::destroyClient(realtime);
    return finish("subscription failed");
  }

  json::array publishes;
  auto publish = [&](const char* kind, const std::string& text) {
    auto t0 = Clock::now();
    auto published = messaging::publish(realtime, text);
    json::object p;
    p["kind"] = kind;
    p["text"] = text;
    p["ms"] = msSince(t0);
    if (!published.ok()) p["error"] = published.error();
    publishes.push_back(std::move(p));
    return published.ok();
  };

  const std::string ip = "10." + std::to_string(index / 65536 % 256) + "." +
                         std::to_string(index / 256 % 256) + "." + std::to_string(index % 256);
  bool ok = publish("IP_ADDRESS", messaging::ipAddressText(ip));
  if (ok && ++ipAcknowledged == opt.markAfter) emit(json::object{{"event", "mark"}});
  if (ok) {
    // The agent ends its run when IP_ADDRESS is not acknowledged.
    std::this_thread::sleep_for(std::chrono::milliseconds(opt.pauseMs));
    // As in the agent, a lost COMPUTE_TYPE does not stop the phase.
    publish("COMPUTE_TYPE", messaging::computeTypeText(1 + index % 3, 2));
  }
  out["publishes"] = std::move(publishes);
  const char* end = ok ? "done" : "IP_ADDRESS failed";
  if (ok) {
    t = Clock::now();
    if (auto left = messaging::unsubscribeFromChannel(realtime); !left.ok()) {
      out["error"] = left.error();
      end = "unsubscribe failed";
    } else if (auto closed = messaging::disconnectCentrifugoClient(realtime); !closed.ok()) {
      out["error"] = closed.error();
      end = "disconnect failed";
    }
    out["close_ms"] = msSince(t);
  }
  messaging::destroyClient(realtime);
  return finish(end);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parseOptions(argc, argv);
  const char* endpoint = std::getenv("AGENT_REALTIME_ENDPOINT");
  const char* key = std::getenv("AGENT_TOKEN_SIGNING_KEY");
  if (!endpoint || !key) {
    std::fprintf(stderr, "fleet_driver: AGENT_REALTIME_ENDPOINT and AGENT_TOKEN_SIGNING_KEY must be set\n");
    return 2;
  }
  messaging::LinkOptions link;
  link.endpoint = endpoint;
  link.signingKey = key;

  std::latch ready(opt.links + 1);
  std::vector<std::thread> threads;
  threads.reserve(opt.links);
  for (int i = 0; i < opt.links; ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(
          static_cast<int64_t>(opt.rampMs) * i / opt.links));
      emit(runLink(opt, link, i));
    });
  }
  ready.arrive_and_wait();
  for (auto& t : threads) t.join();
  return 0;
}

// The side-by-side benchmark's driver on our messaging library: the realtime
// link's workload exactly as the agent runs it per link (link.h). Same command
// line and output as the Go client's driver in bench/go_driver:
//
//   link_driver once  URL KEY CHANNEL REPORT   connect, subscribe, publish REPORT,
//                                              unsubscribe, disconnect; prints ack=<CLOCK_MONOTONIC ns>
//   link_driver idle  URL KEY CHANNEL SECONDS  link up, then idle; prints cpu_ns over the idle time
//   link_driver burst URL KEY CHANNEL N        link up, prints "ready", counts N publications;
//                                              prints cpu_ns, csw (voluntary + involuntary) over them
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "messaging/link.h"

namespace {

struct Usage {
  long long cpuNs;
  long long csw;
};

Usage now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ns = [](const timeval& t) { return t.tv_sec * 1000000000LL + t.tv_usec * 1000LL; };
  return {ns(ru.ru_utime) + ns(ru.ru_stime), ru.ru_nvcsw + ru.ru_nivcsw};
}

long long monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The process's own peak resident set (VmHWM), in KiB. (wait4's ru_maxrss would
// also count what the benchmark's process had when it forked this one.)
long peakRssKib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmHWM:" && status >> value) return value;
  }
  return 0;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "link_driver: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return fail("usage: link_driver once|idle|burst URL KEY CHANNEL ARG");
  const std::string mode = argv[1], arg = argv[5];
  const std::string channel = argv[4];
  messaging::LinkOptions options;
  options.endpoint = argv[2];
  options.signingKey = argv[3];

  std::mutex mu;
  std::condition_variable cv;
  long want = mode == "burst" ? std::stol(arg) : 0;
  long count = 0;
  auto onPublication = [&](std::string_view data) {
    if (data == "{}") return;  // our own publish below, which waited for the subscription
    std::lock_guard<std::mutex> lock(mu);
    if (++count == want) cv.notify_one();
  };

  messaging::RealtimeLink link;
  if (auto opened = messaging::initCentrifugoClient(link, options, channel); !opened.ok())
    return fail(opened.error());
  if (auto made = messaging::createSubscription(link, channel, onPublication); !made.ok())
    return fail(made.error());

  if (mode == "once") {
    if (auto e = messaging::publish(link, arg); !e.ok()) return fail("publish: " + e.error());
    long long ack = monotonicNs();
    (void)messaging::unsubscribeFromChannel(link);
    (void)messaging::disconnectCentrifugoClient(link);
    std::printf("ack=%lld hwm_kib=%ld\n", ack, peakRssKib());
  } else if (mode == "idle") {
    // The publish waits for the subscription; an empty object is a harmless report.
    if (auto e = messaging::publish(link, "{}"); !e.ok()) return fail("publish: " + e.error());
    Usage before = now();
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(arg)));
    Usage after = now();
    (void)messaging::disconnectCentrifugoClient(link);
    std::printf("cpu_ns=%lld\n", after.cpuNs - before.cpuNs);
  } else if (mode == "burst") {
    if (auto e = messaging::publish(link, "{}"); !e.ok()) return fail("publish: " + e.error());
    Usage before = now();
    std::printf("ready\n");
    std::fflush(stdout);
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return count >= want; })) {
      return fail("burst: " + std::to_string(count) + " of " + arg + " publications");
    }
    lock.unlock();
    Usage after = now();
    (void)messaging::disconnectCentrifugoClient(link);
    std::printf("cpu_ns=%lld csw=%lld\n", after.cpuNs - before.cpuNs, after.csw - before.csw);
  } else {
    return fail("unknown mode " + mode);
  }
  std::fflush(stdout);
  // Like the agent, the process ends without waiting for the client's last events.
  messaging::closeClient(link);
  std::_Exit(0);
}

// The messaging layer's pure functions: tokens, outbound texts, inbound
// decoding and the protocol's frames.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "messaging/inbound.h"
#include "messaging/messages.h"
#include "messaging/protocol.h"
#include "messaging/run_flags.h"
#include "messaging/tokens.h"
#include "support.h"

namespace {

using bench::measure;
using benchmark::DoNotOptimize;

// Fixed input for the token benchmarks and for the tokens that the frame benchmarks carry, so
// every run works on the same bytes.
constexpr std::string_view kKey = "6f1c2b9e-4d3a-4c8e-9b7f-2a1d0e5c8b43";
// Doubles as the channel name in the subscribe and publish benchmarks. The push frames further
// down spell the same text out inside their JSON literals, so a change here does not reach them.
constexpr std::string_view kWorker = "w3f2a9c1b0d4e5f67";

// Filled by position. The two numbers stand side by side, so swapping them would still compile.
const messaging::ServerInfo kHost{"gpu-node-07", "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz",
                                  270049116160,  1967317450752,
                                  "ext2/ext3",   "ubuntu"};

// One GPU record as the inventory builds it.
const std::string kGpuRecord =
    R"({"id":0,"name":"NVIDIA A10","uuid":"14705cc6-2e5b-ae28-e00a-0f87622e4299","fan":"0%",)"
    R"("temperature":"33C","power_usage":"17W","power_consumption":"150W",)"
    R"("memory_usage":"0MiB","memory":"23028MiB","serialno":"1325221009692"})";

// Probe output for one GPU, as printed (indented, with a final line feed).
const std::string kProbeOutput =
    "[\n  {\n    \"device\": 0,\n    \"name\": \"NVIDIA A10\",\n    \"capability\": \"8.6\",\n"
    "    \"multiprocessors\": 72,\n    \"cuda_cores\": 9216,\n    \"clock_mhz\": 1695.0,\n"
    "    \"memory_clock_mhz\": 6251.0,\n    \"total_memory_mb\": 22732.0,\n"
    "    \"free_memory_mb\": 22411.0\n  }\n]\n";

// Text that needs escaping in every byte class: quotes, backslashes, control
// bytes, multi-byte UTF-8 and bytes that are not UTF-8.
std::string hostileText(size_t size) {
  // One piece is 19 bytes. It holds no NUL, so the view built from the literal covers all of it.
  static constexpr std::string_view kPiece =
      "a\"b\\c\n\t\x01\xc3\xa9\xe2\x82\xac\xff\xf0\x9f\x98\x80 ";
  // Whole pieces are appended until the size is reached or passed: for 64 bytes that is four
  // pieces, 76 bytes.
  std::string s;
  while (s.size() < size) s.append(kPiece);
  // Cuts to the exact size, even inside a character. At 4096 bytes, 215 pieces fill 4085 and the
  // last 11 bytes end on 0xe2, the lone first byte of a three-byte sequence.
  s.resize(size);
  return s;
}

void BM_ConnToken(benchmark::State& state) {
  // The result is otherwise unused; DoNotOptimize keeps the compiler from dropping the work that
  // makes it.
  measure(state, [] { DoNotOptimize(messaging::connToken(kKey, kWorker, 0)); });
}
BENCHMARK(BM_ConnToken);

void BM_SubscriptionToken(benchmark::State& state) {
  // Built before measure() takes its first heap reading, so this string's own allocation is not
  // charged to the token.
  const std::string channel(kWorker);
  measure(state,
          [&] { DoNotOptimize(messaging::subscriptionToken(kKey, channel, kWorker, 1767225600)); });
}
BENCHMARK(BM_SubscriptionToken);

void BM_IpAddressText(benchmark::State& state) {
  measure(state, [] { DoNotOptimize(messaging::ipAddressText("203.0.113.9")); });
}
BENCHMARK(BM_IpAddressText);

void BM_ServerInfoText(benchmark::State& state) {
  measure(state, [] { DoNotOptimize(messaging::serverInfoText(kHost, "203.0.113.9", 2)); });
}
BENCHMARK(BM_ServerInfoText);

// Host facts whose texts need escaping throughout, of the given size each.
void BM_ServerInfoTextEscaped(benchmark::State& state) {
  const std::string text = hostileText(size_t(state.range(0)));
  const messaging::ServerInfo host{text, text, 1, 2, text, text};
  measure(state, [&] { DoNotOptimize(messaging::serverInfoText(host, "203.0.113.9", 2)); });
  // Counts the four host texts before escaping, not the longer result: 256 bytes an iteration for
  // size 64, 16384 for 4096. It comes after measure() because the iteration count is only complete
  // once the loop has run.
  state.SetBytesProcessed(int64_t(state.iterations()) * 4 * state.range(0));
}
BENCHMARK(BM_ServerInfoTextEscaped)->Arg(64)->Arg(4096);

// GPU messages for a node with the given number of GPUs.
void BM_GpuText(benchmark::State& state) {
  // Parentheses matter: this is the count-and-value constructor, giving that many copies of the
  // record. Arg(0) gives an empty list, the case of a node without GPUs.
  const std::vector<std::string> records(size_t(state.range(0)), kGpuRecord);
  measure(state, [&] { DoNotOptimize(messaging::gpuText(records, 2)); });
}
BENCHMARK(BM_GpuText)->Arg(0)->Arg(1)->Arg(8);

void BM_CudaText(benchmark::State& state) {
  measure(state, [] { DoNotOptimize(messaging::cudaText(kProbeOutput, 2)); });
}
BENCHMARK(BM_CudaText);

// The argument expression of a capture is evaluated when the benchmark is called, and a temporary
// in it lives until that call returns. The view therefore stays valid for the GPU report too, and
// building that report falls outside the measured loop.
void BM_DecodeMessage(benchmark::State& state, std::string_view publication) {
  measure(state, [&] { DoNotOptimize(messaging::decodeMessage(publication)); });
}
BENCHMARK_CAPTURE(BM_DecodeMessage, confirm_reset,
                  R"({"action":"","type":"CONFIRM_RESET","data":"yes"})");
BENCHMARK_CAPTURE(BM_DecodeMessage, compute_existed,
                  R"({"action":"","type":"COMPUTE_EXISTED","data":"true","Type_existed":"false"})");
// A report of the agent's own, seen on the channel it also listens to.
BENCHMARK_CAPTURE(BM_DecodeMessage, gpu_report, messaging::gpuText({kGpuRecord}, 2));
// Breaks off after the colon, so both the value and the closing brace are absent and the decoder's
// failure path is timed.
BENCHMARK_CAPTURE(BM_DecodeMessage, malformed, R"({"type":"CONFIRM_RESET","data":)");

void BM_HandlePublication(benchmark::State& state) {
  // One object serves all iterations and is not reset between them, so only the first iteration
  // meets fresh flags.
  messaging::RunFlags flags;
  measure(state, [&] {
    messaging::handlePublication(
        R"({"action":"","type":"COMPUTE_EXISTED","data":"true","Type_existed":"true"})", flags);
  });
}
BENCHMARK(BM_HandlePublication);

void BM_EncodeConnect(benchmark::State& state) {
  // Made outside the loop: BM_ConnToken already times this step, and here only the framing should
  // count.
  const std::string token = messaging::connToken(kKey, kWorker, 0);
  measure(state, [&] { DoNotOptimize(messaging::encodeConnect(1, token, "go")); });
}
BENCHMARK(BM_EncodeConnect);

void BM_EncodeSubscribe(benchmark::State& state) {
  const std::string channel(kWorker);
  const std::string token = messaging::subscriptionToken(kKey, channel, kWorker, 0);
  measure(state, [&] { DoNotOptimize(messaging::encodeSubscribe(2, channel, token)); });
}
BENCHMARK(BM_EncodeSubscribe);

// Publishing the largest report: the GPU message of an eight-GPU node.
void BM_EncodePublishGpu8(benchmark::State& state) {
  // The payload is built once, ahead of the loop, so its cost stays out of the encoding time and
  // its size can be used for the throughput below.
  const std::string data = messaging::gpuText(std::vector<std::string>(8, kGpuRecord), 2);
  measure(state, [&] { DoNotOptimize(messaging::encodePublish(7, kWorker, data)); });
  // Throughput is in payload bytes; what encodePublish() adds around them is not counted.
  state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}
BENCHMARK(BM_EncodePublishGpu8);

// Each capture passes a string literal, which lives for the whole program, so the view needs no
// owner.
void BM_DecodeReply(benchmark::State& state, std::string_view line) {
  measure(state, [&] { DoNotOptimize(messaging::decodeReply(line)); });
}
BENCHMARK_CAPTURE(BM_DecodeReply, ping, "{}");
BENCHMARK_CAPTURE(BM_DecodeReply, connect,
                  R"({"id":1,"connect":{"client":"5f0a8a0e-7c1b-4e55-a3a9-0f5c1e2d3b4a",)"
                  R"("version":"6.9.1","expires":true,"ttl":3599,"ping":25,"pong":true}})");
BENCHMARK_CAPTURE(BM_DecodeReply, subscribe, R"({"id":2,"subscribe":{"expires":true,"ttl":3599}})");
// The three adjacent literals join into one line of JSON. The message sits under push, pub and
// data, deeper than in the replies above.
BENCHMARK_CAPTURE(BM_DecodeReply, publication,
                  R"({"push":{"channel":"w3f2a9c1b0d4e5f67","pub":{"data":{"action":"",)"
                  R"("type":"COMPUTE_EXISTED","data":"true","Type_existed":"true"},)"
                  R"("offset":3,"epoch":"xkUa"}}})");
BENCHMARK_CAPTURE(BM_DecodeReply, error,
                  R"({"id":3,"error":{"code":103,"message":"permission denied"}})");

// A frame of several replies, split and each decoded, as the session reads it.
void BM_SplitAndDecodeFrame(benchmark::State& state) {
  // Three replies, each ended by a line feed. The line feeds stand in ordinary literals because a
  // raw literal would keep the backslash and the letter n as two characters.
  const std::string frame =
      "{\"id\":5,\"publish\":{}}\n{}\n"
      R"({"push":{"channel":"w3f2a9c1b0d4e5f67","pub":{"data":{"type":"CONFIRM_RESET",)"
      R"("data":"yes"}}}})"
      "\n";
  // One iteration is the whole frame, so the time and the allocation counters are for three
  // replies together.
  measure(state, [&] {
    for (std::string_view line : messaging::splitFrame(frame))
      DoNotOptimize(messaging::decodeReply(line));
  });
}
BENCHMARK(BM_SplitAndDecodeFrame);

}  // namespace

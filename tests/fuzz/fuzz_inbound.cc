// Inbound publications on the worker channel: decoding and the reaction.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/log.h"
#include "fuzz_support.h"
#include "messaging/inbound.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initialiser runs once per process: the first input installs the silent writer and
  // later ones reuse it.
  static const bool quiet = (common::setLogWriterForTesting([](std::string_view) {}), true);
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto decoded = messaging::decodeMessage(text);
  if (auto* err = std::get_if<std::string>(&decoded))
    fuzz::require(!err->empty(), "an error has a text");

  // Fresh flags for each input, so a failure depends on that input alone and can be reproduced
  // from it.
  messaging::RunFlags flags;
  messaging::handlePublication(text, flags);
  int verify = flags.verifyType.load();
  fuzz::require(verify == 1 || verify == 2, "verify type stays 1 or 2");
  return 0;
}

// The GPU inventory over nvidia-smi outputs: the list, then each GPU's table
// and full query. The input holds the three outputs separated by form feeds.
// Properties: every record is one valid JSON object, the GPU list message
// that carries them is valid JSON, and no query argument carries anything a
// shell would read as more than a word.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "common/text.h"
#include "fuzz_support.h"
#include "inspect/gpu_inventory.h"
#include "messaging/messages.h"

namespace {
// The runner hands its words to bash unquoted.
constexpr const char* kShellWord =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-=";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string list(fuzz::takeUntil(rest, "\f"));
  const std::string table(fuzz::takeUntil(rest, "\f"));
  const std::string query(rest);

  common::setProcessRunnerForTesting([&](const common::ProcessRequest& request) {
    // The line bash is given: its words, joined by single spaces.
    const std::vector<std::string_view> words = common::splitAll(request.argv.back(), " ");
    for (std::string_view word : words)
      fuzz::require(!word.empty() && word.find_first_not_of(kShellWord) == std::string::npos,
                    "a plain shell word", std::string(word));
    common::ProcessResult r;
    r.started = r.exited = true;
    r.exitCode = 0;
    r.out = words.size() == 2 && words[1] == "-L" ? list : words.size() == 2 ? table : query;
    return r;
  });
  inspect::GpuDetails details = inspect::getGPUDetails();
  common::setProcessRunnerForTesting(nullptr);
  fuzz::require(details.error.empty(), "the patterns compile", details.error);

  for (const std::string& record : details.records) {
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(record, ec);
    fuzz::require(!ec && v.is_object(), "a record is one JSON object", record);
    const boost::json::value* id = v.as_object().if_contains("id");
    fuzz::require(id && id->is_number(), "a record's id is a number", record);
  }
  const std::string message = messaging::gpuText(details.records, 2);
  fuzz::require(fuzz::isJson(message), "the GPU message is JSON", message);
  return 0;
}

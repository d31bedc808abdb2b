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

  auto run = [&](const std::vector<std::string>& argv) -> inspect::CommandResult {
    for (const std::string& arg : argv)
      fuzz::require(!arg.empty() && arg.find_first_not_of(kShellWord) == std::string::npos,
                    "a plain shell word", arg);
    if (argv.size() == 2 && argv[1] == "-L") return {true, list};
    if (argv.size() == 2) return {true, table};
    return {true, query};
  };
  inspect::GpuDetails details = inspect::getGPUDetails(run);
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

// Every outbound text built from outside values is one line of valid JSON:
// the protocol's commands and the reports whose fillers are texts. The input
// holds the values separated by form feeds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "messaging/messages.h"
#include "messaging/protocol.h"

namespace {

void requireLine(const std::string& text, const char* what) {
  fuzz::require(text.find('\n') == std::string::npos && fuzz::isJson(text), what, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string a(fuzz::takeUntil(rest, "\f"));
  const std::string b(fuzz::takeUntil(rest, "\f"));
  const std::string c(rest);

  requireLine(messaging::encodeConnect(1, a, b), "connect");
  requireLine(messaging::encodeSubscribe(2, a, b), "subscribe");
  requireLine(messaging::encodeUnsubscribe(3, a), "unsubscribe");
  requireLine(messaging::encodeRefresh(4, a), "refresh");
  requireLine(messaging::encodeSubRefresh(5, a, b), "sub_refresh");
  requireLine(messaging::ipAddressText(a), "IP_ADDRESS");
  messaging::ServerInfo info{a, b, 1, 2, c, a};
  requireLine(messaging::serverInfoText(info, b, 2), "SERVER_INFO");
  // Publish embeds its data as it is: data that is JSON gives a JSON command.
  if (fuzz::isJson(c)) requireLine(messaging::encodePublish(6, a, c), "publish");
  return 0;
}

// Server frames: splitting into lines, decoding each line, and the close
// frame's code and reason.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "messaging/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);

  // The parts are the frame's non-empty lines, in order, nothing else.
  std::string joined;
  for (std::string_view part : messaging::splitFrame(frame)) {
    fuzz::require(!part.empty() && part.find('\n') == std::string_view::npos,
                  "a part is one non-empty line", part);
    joined.append(part);
    if (auto reply = messaging::decodeReply(part)) {
      // The data's bytes as sent, or nothing when the publication has none.
      if (reply->push && reply->push->kind == messaging::PushKind::kPublication)
        fuzz::require(reply->push->data.empty() || fuzz::isJson(reply->push->data),
                      "publication data is one JSON value", reply->push->data);
    }
  }
  std::string expected;
  for (char c : frame)
    if (c != '\n') expected += c;
  fuzz::require(joined == expected, "the parts hold every byte but the line feeds");

  if (size >= 2) {
    uint16_t code = static_cast<uint16_t>(data[0] << 8 | data[1]);
    messaging::Disconnect d = messaging::disconnectFromClose(code, frame.substr(2));
    if (code < 3000 && !fuzz::isJson(frame.substr(2)))
      fuzz::require(d.code == 1 || d.code == 3, "transport codes become 1 or 3");
  }
  return 0;
}

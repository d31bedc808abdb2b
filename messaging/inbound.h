// Inbound messages on the worker channel: decoding one publication into a
// `Message`, and the reaction to the two kinds the platform sends.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "messaging/run_flags.h"

namespace messaging {

struct Message {
  std::string Action;
  std::string Type;
  // Kept with its JSON kind; absent when the message has no "data" member.
  std::optional<boost::json::value> Data;
  std::string Type_existed;
};

// Decodes one publication. Accepts one JSON object (or null, giving an empty
// Message) with white space around it. Keys match "action", "type", "data"
// and "Type_existed" ignoring case; other keys are skipped; a repeated key's
// later value wins; null leaves a text member as it was. Returns the error's
// text for malformed JSON, text after the value, another top-level kind, or a
// text member that is neither a string nor null.
std::variant<Message, std::string> decodeMessage(std::string_view data);

// Reacts to one publication: CONFIRM_RESET and COMPUTE_EXISTED set run flags
// and raise `flags.stop`; everything else is ignored. A publication that does
// not decode costs one plain-log line. Called on the realtime client's event
// thread; returns promptly and never waits.
void handlePublication(std::string_view data, RunFlags& flags);

}  // namespace messaging

// Where opening a session failed: the stage, as data, and its cause.
#pragma once

#include <string>

namespace messaging {

// The stages of opening a session, in their order; kProxyRefused comes before
// any of them (the proxy setting is one the client does not use).
enum class OpenStage { kProxyRefused, kName, kTcp, kProxy, kTls, kUpgrade };

// Where an opening failed, and its cause (the client wraps the text in
// "error dial: %v").
struct OpenFailure {
  OpenStage stage = OpenStage::kName;
  std::string text;
};

}  // namespace messaging

// The engine port check: HTTPS GET /info on the engine's API port of the node's
// address. The client presents the configured client certificate, trusts only
// the configured CA and verifies the engine's certificate for the address used
// (IP address or host name). Success is a response with status 200, nothing else.
// Runs on the caller's thread; prints nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "install/engine_facts.h"
#include "install/engine_tls.h"

namespace install {

struct EngineCheckSettings {
  uint16_t port = kEnginePort;
  // Name lookup, TCP connection and TLS handshake together.
  std::chrono::milliseconds connectTimeout{30000};
  // Sending the request and receiving the response's status and headers.
  std::chrono::milliseconds answerTimeout{30000};
  // The CA certificate, client certificate and client key as PEM text, each in
  // place of its file when not empty: material the checking user may not read,
  // read for it by root.
  std::string caCertPem, clientCertPem, clientKeyPem;
};

// For a run that is not root: the check's TLS files that this user may not
// read (a root run made them root's alone) read for it through `sudo -n`, into
// `settings`. Nothing for root, for files the user can read, or where sudo
// refuses (the check then names the file it could not read).
void readCheckMaterialAsRoot(const EngineTlsFiles& files, EngineCheckSettings* settings);

// The engine's answer, its body unread. The driver holds it until the run ends;
// closing is idempotent and also happens on destruction.
class EngineResponse {
 public:
  struct Connection;
  EngineResponse();
  explicit EngineResponse(std::unique_ptr<Connection> connection);
  EngineResponse(EngineResponse&&) noexcept;
  EngineResponse& operator=(EngineResponse&&) noexcept;
  ~EngineResponse();

  bool isOpen() const { return connection_ != nullptr; }
  void close();

 private:
  std::unique_ptr<Connection> connection_;
};

struct EngineCheckResult {
  bool ok = false;
  int status = 0;     // the response's status code; 0 when none arrived
  std::string error;  // why the check failed; empty when ok
  EngineResponse response;
};

EngineCheckResult checkEnginePort(const std::string& ipAddress, const EngineTlsFiles& files,
                                  const EngineCheckSettings& settings = {});

}  // namespace install

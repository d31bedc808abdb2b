// Where the realtime link finds the certificate authorities it trusts.
//
// The executable is built on one distribution and run on all of them, so the
// build machine's OpenSSL directory is not enough: each family keeps its
// store elsewhere. SSL_CERT_FILE and SSL_CERT_DIR, when set, decide as they do
// for OpenSSL itself. Otherwise the hashed certificate directories found and
// the first bundle file found are both trusted, as OpenSSL's default paths
// are (a certificate is decoded only when a handshake asks for its issuer).
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

namespace messaging {

struct TrustSources {
  bool fromEnvironment = false;  // SSL_CERT_FILE or SSL_CERT_DIR is set
  std::vector<std::string> directories;
  std::string bundle;  // the first bundle found; empty when there is none
};

// The system's trust sources, looked for under `root` ("" for the real
// filesystem; tests lay out a distribution's store in a directory).
// `defaultDir` and `defaultFile` are OpenSSL's built-in locations.
TrustSources findTrustSources(const std::string& root, const std::string& defaultDir,
                              const std::string& defaultFile, bool environmentSet);

// The client TLS context of every secure link of the process: made at the
// first call and shared after that. Verification of the peer is required,
// TLS 1.2 at least.
std::shared_ptr<boost::asio::ssl::context> sharedClientTlsContext();

}  // namespace messaging

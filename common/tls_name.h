// The name a TLS client checks the server's certificate against.
#pragma once

#include <openssl/types.h>

#include <string>

namespace common {

// Sets what `ssl`'s handshake checks the peer's certificate for: an IP address
// literal against the certificate's IP names, anything else as a host name
// (also sent as SNI), with no partial wildcards. False when the name cannot be
// set (an address with a zone, say): the caller must not go on, as the
// handshake would then check no name at all.
bool expectPeerName(SSL* ssl, const std::string& host);

}  // namespace common

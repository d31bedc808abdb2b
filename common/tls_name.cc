/*
 * Changes the verification parameters held by the connection itself, so it must run before the
 * handshake. An IP literal returns early without SNI, which carries only host names.
 */
#include "common/tls_name.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/ip.h"

namespace common {

bool expectPeerName(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (parseIp(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  return SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

}  // namespace common

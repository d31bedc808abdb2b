// The agent is one static executable that runs on distributions other than
// the one it was built on. Two parts of it would still load shared objects of
// the host at run time: glibc's name service, for the modules that
// nsswitch.conf names (mdns, resolve, myhostname, sss, ...), and OpenSSL's
// configuration, for the providers and engines that openssl.cnf names. Such an
// object brings the host's own libc into a process that already carries one,
// and the process then dies in the loader or at its first call into it.
//
// This runs before every other static constructor (Asio initialises OpenSSL
// in one of them), so nothing has read either file yet.
#include <nss.h>
#include <openssl/crypto.h>

namespace {

__attribute__((constructor(101))) void useBuiltinServicesOnly() {
  // Host names from /etc/hosts and the resolv.conf name servers: the two
  // sources that libc carries inside itself.
  __nss_configure_lookup("hosts", "files dns");
  // No configuration file is read, so no provider or engine is loaded; the
  // built-in default provider serves every algorithm the agent uses.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}  // namespace

// A bundle file read by our trust index and by OpenSSL's own file lookup
// (X509_STORE_load_file): the two stores must trust exactly the same
// certificates, trust settings included.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "messaging/trust_bundle.h"

namespace {

// Each certificate of the store, in its encoding with trust settings, sorted.
std::vector<std::string> trusted(X509_STORE* store) {
  std::vector<std::string> certs;
  STACK_OF(X509)* all = X509_STORE_get1_all_certs(store);
  for (int i = 0; all && i < sk_X509_num(all); ++i) {
    unsigned char* der = nullptr;
    int n = i2d_X509_AUX(sk_X509_value(all, i), &der);
    if (n > 0) certs.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
  }
  sk_X509_pop_free(all, X509_free);
  std::sort(certs.begin(), certs.end());
  return certs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A file of the input's bytes that both readers open by name.
  static const int fd = ::memfd_create("bundle", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

  X509_STORE* theirs = X509_STORE_new();
  X509_STORE_load_file(theirs, path.c_str());
  ERR_clear_error();

  X509_STORE* ours = X509_STORE_new();
  {
    messaging::TrustIndex index;
    size_t added = index.addBundleFile(path);
    fuzz::require(added == index.size(), "the count is what the index holds");
    index.loadAll(ours);
  }
  ERR_clear_error();

  auto a = trusted(theirs), b = trusted(ours);
  if (a != b)
    fuzz::fail("the same trusted set as OpenSSL",
               "OpenSSL trusts " + std::to_string(a.size()) + ", the index " + std::to_string(b.size()));
  X509_STORE_free(theirs);
  X509_STORE_free(ours);
  return 0;
}

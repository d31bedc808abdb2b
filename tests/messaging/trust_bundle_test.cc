// Verification through the process's TLS context when the trust store is a
// bundle file (SSL_CERT_FILE): certificates are decoded as a verification asks
// for their subject, and trust must come out exactly as if the whole file had
// been read. A binary of its own: the context is made once per process, from
// the environment at that moment.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "messaging/trust_store.h"

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key newKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free); }

// A certificate for `subject` signed by `issuerKey` under `issuer`'s name (itself when null).
Cert makeCert(const std::string& subject, EVP_PKEY* key, const X509* issuer, EVP_PKEY* issuerKey,
              bool ca, long notAfterDays = 30) {
  Cert cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfterDays * 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer ? const_cast<X509*>(issuer) : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const char* ext : {ca ? "critical,CA:TRUE" : "CA:FALSE"}) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, ext);
    X509_add_ext(cert.get(), e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

std::string pem(X509* cert, bool trusted = false) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (trusted)
    PEM_write_bio_X509_AUX(bio, cert);
  else
    PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  return text;
}

// True when `leaf` (with `untrusted` intermediates) verifies against the
// process's trust store.
bool verifies(X509* leaf, const std::vector<X509*>& untrusted = {}) {
  auto ctx = messaging::sharedClientTlsContext();
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (X509* c : untrusted) sk_X509_push(chain, c);
  X509_STORE_CTX* verify = X509_STORE_CTX_new();
  X509_STORE_CTX_init(verify, SSL_CTX_get_cert_store(ctx->native_handle()), leaf, chain);
  bool ok = X509_verify_cert(verify) == 1;
  X509_STORE_CTX_free(verify);
  sk_X509_free(chain);
  return ok;
}

TEST(TrustBundle, TrustIsWhatTheWholeFileGives) {
  // The bundle: the system's, if any, then unrelated authorities, the test
  // roots in the middle, an expired twin of one of them, and a root written
  // in the trusted-certificate form.
  Key rootKey = newKey(), otherKey = newKey(), auxKey = newKey(), interKey = newKey();
  Cert root = makeCert("bundle test root", rootKey.get(), nullptr, nullptr, true);
  Cert expiredTwin = makeCert("twin root", otherKey.get(), nullptr, nullptr, true, -1);
  Key twinKey = newKey();
  Cert twin = makeCert("twin root", twinKey.get(), nullptr, nullptr, true);
  Cert auxRoot = makeCert("aux root", auxKey.get(), nullptr, nullptr, true);
  std::string bundle;
  std::ifstream system("/etc/ssl/certs/ca-certificates.crt");
  bundle += std::string(std::istreambuf_iterator<char>(system), {});
  for (int i = 0; i < 20; ++i) {
    Key k = newKey();
    bundle += pem(makeCert("unrelated " + std::to_string(i), k.get(), nullptr, nullptr, true).get());
  }
  bundle += "# a comment between blocks\n" + pem(root.get()) + pem(expiredTwin.get()) + pem(twin.get());
  bundle += pem(auxRoot.get(), true);
  const std::string path = std::filesystem::temp_directory_path() /
                           ("trust-bundle-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(path) << bundle;
  ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);

  Key leafKey = newKey();
  Cert leaf = makeCert("leaf", leafKey.get(), root.get(), rootKey.get(), false);
  Cert inter = makeCert("intermediate", interKey.get(), root.get(), rootKey.get(), true);
  Cert leafOfInter = makeCert("leaf 2", leafKey.get(), inter.get(), interKey.get(), false);
  Cert leafOfTwin = makeCert("leaf 3", leafKey.get(), twin.get(), twinKey.get(), false);
  Cert leafOfAux = makeCert("leaf 4", leafKey.get(), auxRoot.get(), auxKey.get(), false);
  // Same issuer name as a bundled root, another key: not trusted.
  Key impostorKey = newKey();
  Cert impostor = makeCert("bundle test root", impostorKey.get(), nullptr, nullptr, true);
  Cert leafOfImpostor = makeCert("leaf 5", leafKey.get(), impostor.get(), impostorKey.get(), false);
  Key strangerKey = newKey();
  Cert stranger = makeCert("not in the bundle", strangerKey.get(), nullptr, nullptr, true);
  Cert leafOfStranger = makeCert("leaf 6", leafKey.get(), stranger.get(), strangerKey.get(), false);

  EXPECT_TRUE(verifies(leaf.get()));
  EXPECT_TRUE(verifies(leafOfInter.get(), {inter.get()}));
  EXPECT_FALSE(verifies(leafOfInter.get())) << "the intermediate is not in the bundle";
  EXPECT_TRUE(verifies(leafOfTwin.get())) << "the valid one of two roots of one name";
  EXPECT_TRUE(verifies(leafOfAux.get())) << "a root in the trusted-certificate form";
  EXPECT_FALSE(verifies(leafOfImpostor.get()));
  EXPECT_FALSE(verifies(leafOfImpostor.get(), {impostor.get()}));
  EXPECT_FALSE(verifies(leafOfStranger.get()));
  EXPECT_FALSE(verifies(leafOfStranger.get(), {stranger.get()})) << "a self-signed chain";
  std::filesystem::remove(path);
}

}  // namespace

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
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "messaging/trust_bundle.h"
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

// `cert` with its outer length written in another legal form: the long
// form with eight length bytes, or the indefinite form.
std::string pemWithOuterLength(X509* cert, bool indefinite) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::string d(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  size_t lengthBytes = (static_cast<unsigned char>(d[1]) & 0x80) ? (static_cast<unsigned char>(d[1]) & 0x7f) : 0;
  std::string body = d.substr(2 + lengthBytes);
  std::string head = "\x30";
  if (indefinite) {
    head += '\x80';
    body += std::string(2, '\0');
  } else {
    head += '\x88';
    for (int i = 7; i >= 0; --i) head += static_cast<char>((body.size() >> (8 * i)) & 0xff);
  }
  std::string whole = head + body;
  std::string b64(4 * ((whole.size() + 2) / 3) + 1, '\0');
  b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                 reinterpret_cast<const unsigned char*>(whole.data()),
                                                 static_cast<int>(whole.size()))));
  std::string text = "-----BEGIN CERTIFICATE-----\n";
  for (size_t at = 0; at < b64.size(); at += 64) text += b64.substr(at, 64) + "\n";
  return text + "-----END CERTIFICATE-----\n";
}

// Whether `leaf` verifies against `bundle` as OpenSSL's own file lookup reads it.
bool opensslVerifies(const std::string& path, X509* leaf) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_load_file(store, path.c_str());
  X509_STORE_CTX* verify = X509_STORE_CTX_new();
  X509_STORE_CTX_init(verify, store, leaf, nullptr);
  bool ok = X509_verify_cert(verify) == 1;
  X509_STORE_CTX_free(verify);
  X509_STORE_free(store);
  return ok;
}

// The same through the process's shared context with SSL_CERT_FILE naming the
// bundle, in a child process: the context is made once per process.
bool agentVerifies(const std::string& path, X509* leaf) {
  pid_t child = ::fork();
  if (child == 0) {
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
    ::_exit(verifies(leaf) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What an administrator or a broken download leaves in a bundle. The agent
// trusts a root exactly when OpenSSL, reading the same file, does. (Runs
// before the test below makes this process's own context.)
TEST(TrustBundle, TheSameTrustAsOpenSsl) {
  Key rootKey = newKey(), leafKey = newKey(), otherKey = newKey();
  Cert root = makeCert("audited root", rootKey.get(), nullptr, nullptr, true);
  Cert other = makeCert("another root", otherKey.get(), nullptr, nullptr, true);
  Cert leaf = makeCert("audited leaf", leafKey.get(), root.get(), rootKey.get(), false);
  const std::string rootPem = pem(root.get()), otherPem = pem(other.get());
  const std::string brokenBlock = "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n";
  const std::string badCrl = "-----BEGIN X509 CRL-----\nMAA=\n-----END X509 CRL-----\n";
  struct Row {
    const char* name;
    std::string bundle;
    bool trusted;
    size_t indexed;  // certificates the file gives
  } rows[] = {
      {"the root as it is", otherPem + rootPem, true, 2},
      {"a root disabled by breaking its BEGIN line", otherPem + "# " + rootPem, false, 1},
      {"text before BEGIN on its line", otherPem + "x" + rootPem, false, 1},
      {"a good root in a file with a block that does not decode", rootPem + brokenBlock, false, 0},
      {"a good root before a revocation list that does not parse", rootPem + otherPem + badCrl, false, 0},
      {"a root with a long-form outer length", otherPem + pemWithOuterLength(root.get(), false), true, 2},
      {"a root with an indefinite outer length", pemWithOuterLength(root.get(), true) + otherPem, true, 2},
      {"the root in the trusted-certificate form", otherPem + pem(root.get(), true), true, 2},
  };
  const std::string path = std::filesystem::temp_directory_path() /
                           ("trust-audit-" + std::to_string(::getpid()) + ".pem");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::ofstream(path, std::ios::trunc) << row.bundle;
    EXPECT_EQ(opensslVerifies(path, leaf.get()), row.trusted) << "the row no longer shows what it names";
    EXPECT_EQ(agentVerifies(path, leaf.get()), row.trusted);
    messaging::TrustIndex index;
    EXPECT_EQ(index.addBundleFile(path), row.indexed);
  }
  std::filesystem::remove(path);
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

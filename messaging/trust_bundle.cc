#include "messaging/trust_bundle.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>

#include <cstring>
#include <strings.h>

namespace messaging {
namespace {

// A library context without algorithms. A certificate parsed in it has its
// public key left undecoded (OpenSSL treats a key it cannot decode as
// "decode later"), which is most of the cost of reading a bundle; everything
// that decides whether the certificate parses at all is the same.
OSSL_LIB_CTX* keylessContext() {
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    // Any provider loaded keeps OpenSSL from falling back to the default one.
    if (c && !OSSL_PROVIDER_load(c, "null")) {
      OSSL_LIB_CTX_free(c);
      c = nullptr;
    }
    return c;
  }();
  return ctx;
}

// OpenSSL's key type for the word before " PRIVATE KEY" in a block's label.
int keyTypeOf(const char* word) {
  static const struct {
    int type;
    const char* name;
  } kStandard[] = {
      {EVP_PKEY_RSA, "RSA"},       {EVP_PKEY_RSA_PSS, "RSA-PSS"}, {EVP_PKEY_EC, "EC"},
      {EVP_PKEY_ED25519, "ED25519"}, {EVP_PKEY_ED448, "ED448"},     {EVP_PKEY_X25519, "X25519"},
      {EVP_PKEY_X448, "X448"},     {EVP_PKEY_SM2, "SM2"},         {EVP_PKEY_DH, "DH"},
      {EVP_PKEY_DHX, "X9.42 DH"},  {EVP_PKEY_DHX, "DHX"},         {EVP_PKEY_DSA, "DSA"},
  };
  for (const auto& s : kStandard)
    if (::strcasecmp(word, s.name) == 0) return s.type;
  if (int type = EVP_PKEY_type(OBJ_sn2nid(word)); type != NID_undef) return type;
  return EVP_PKEY_type(OBJ_ln2nid(word));
}

struct Block {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  ~Block() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

struct Found {
  X509_NAME* subject;
  std::string der;
  bool trusted;
};

// One block as OpenSSL's bundle reader takes it: false when the reader would
// refuse the file for it. A certificate is appended to `found`; revocation
// lists and keys are only checked, and other labels are skipped.
bool takeBlock(Block& b, std::vector<Found>& found) {
  const bool trusted = std::strcmp(b.name, PEM_STRING_X509_TRUSTED) == 0;
  const bool certificate =
      trusted || std::strcmp(b.name, PEM_STRING_X509) == 0 || std::strcmp(b.name, PEM_STRING_X509_OLD) == 0;
  const bool crl = std::strcmp(b.name, PEM_STRING_X509_CRL) == 0;
  char* keyWord = std::strstr(b.name, PEM_STRING_PKCS8INF);
  if (!certificate && !crl && !keyWord) return true;

  int keyType = 0;
  bool encryptedKey = false;
  if (!certificate && !crl) {
    if (keyWord == b.name || std::strcmp(b.name, PEM_STRING_PKCS8) == 0) {
      keyType = EVP_PKEY_NONE;
    } else {
      *--keyWord = '\0';  // "RSA PRIVATE KEY" -> "RSA"
      keyType = keyTypeOf(b.name);
    }
    encryptedKey = std::strlen(b.header) > 10 || std::strcmp(b.name, PEM_STRING_PKCS8) == 0;
  }
  EVP_CIPHER_INFO cipher;
  if (!PEM_get_EVP_CIPHER_INFO(b.header, &cipher)) return false;
  if (encryptedKey) return true;  // kept encrypted, never decoded
  if (!PEM_do_header(&cipher, b.data, &b.length, nullptr, const_cast<char*>(""))) return false;
  const unsigned char* p = b.data;

  if (certificate) {
    X509* cert = X509_new_ex(keylessContext(), nullptr);
    if (!cert) return false;
    X509* parsed = trusted ? d2i_X509_AUX(&cert, &p, b.length) : d2i_X509(&cert, &p, b.length);
    X509_NAME* subject = parsed ? X509_NAME_dup(X509_get_subject_name(parsed)) : nullptr;
    X509_free(cert);
    if (!subject) return false;
    found.push_back({subject, std::string(reinterpret_cast<const char*>(b.data), static_cast<size_t>(b.length)),
                     trusted});
    return true;
  }
  if (crl) {
    X509_CRL* list = nullptr;
    bool parsed = d2i_X509_CRL(&list, &p, b.length) != nullptr;
    X509_CRL_free(list);
    return parsed;
  }
  EVP_PKEY* key = nullptr;
  bool parsed = keyType ? d2i_PrivateKey_ex(keyType, &key, &p, b.length, nullptr, nullptr) != nullptr
                        : d2i_AutoPrivateKey(&key, &p, b.length) != nullptr;
  EVP_PKEY_free(key);
  return parsed;
}

// Every certificate of the file, or false when OpenSSL would refuse it.
bool readBundle(const std::string& path, std::vector<Found>& found) {
  BIO* in = BIO_new_file(path.c_str(), "r");
  if (!in) return false;
  bool ok = true;
  for (;;) {
    Block b;
    if (!PEM_read_bio(in, &b.name, &b.header, &b.data, &b.length)) {
      ok = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
      break;
    }
    if (!takeBlock(b, found)) {
      ok = false;
      break;
    }
  }
  BIO_free(in);
  return ok;
}

}  // namespace

TrustIndex::~TrustIndex() {
  for (Entry& e : entries_) X509_NAME_free(e.subject);
}

size_t TrustIndex::addBundleFile(const std::string& path) {
  std::vector<Found> found;
  ERR_set_mark();
  bool ok = readBundle(path, found);
  ERR_pop_to_mark();
  std::lock_guard<std::mutex> lock(mutex_);
  for (Found& f : found) {
    if (ok)
      entries_.push_back({f.subject, std::move(f.der), f.trusted});
    else
      X509_NAME_free(f.subject);
  }
  return ok ? found.size() : 0;
}

void TrustIndex::put(X509_STORE* store, Entry& e) {
  e.loaded = true;
  const auto* p = reinterpret_cast<const unsigned char*>(e.der.data());
  long size = static_cast<long>(e.der.size());
  X509* cert = e.trusted ? d2i_X509_AUX(nullptr, &p, size) : d2i_X509(nullptr, &p, size);
  if (!cert) return;
  X509_STORE_add_cert(store, cert);
  X509_free(cert);
}

void TrustIndex::load(X509_STORE* store, const X509_NAME* subject) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& e : entries_)
    if (!e.loaded && X509_NAME_cmp(e.subject, subject) == 0) put(store, e);
}

void TrustIndex::loadAll(X509_STORE* store) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& e : entries_)
    if (!e.loaded) put(store, e);
}

size_t TrustIndex::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace messaging

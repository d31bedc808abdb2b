// The certificates of PEM bundle files, trusted exactly as OpenSSL's own file
// lookup (X509_STORE_load_file) trusts them, but put into a store only when a
// verification asks for their subject.
//
// A bundle is read once, whole, with OpenSSL's PEM reader: a block starts only
// at a line that begins with "-----BEGIN ", and one block that OpenSSL cannot
// decode (bad base64, a certificate, revocation list or key that does not
// parse) refuses the whole file. What stays lazy is the expensive part:
// certificates are parsed at reading without their public keys, and decoded
// in full only when asked for.
#pragma once

#include <openssl/x509.h>

#include <mutex>
#include <string>
#include <vector>

namespace messaging {

class TrustIndex {
 public:
  TrustIndex() = default;
  ~TrustIndex();
  TrustIndex(const TrustIndex&) = delete;
  TrustIndex& operator=(const TrustIndex&) = delete;

  // Reads one bundle file into the index, all or nothing: a file that
  // OpenSSL would refuse (or cannot open) adds nothing. Returns the number of
  // certificates added.
  size_t addBundleFile(const std::string& path);

  // Puts the certificates named `subject` into `store`, each once, in the
  // order of the files and of the blocks in them.
  void load(X509_STORE* store, const X509_NAME* subject);
  // Puts every certificate of the index into `store`.
  void loadAll(X509_STORE* store);

  size_t size() const;

 private:
  struct Entry {
    X509_NAME* subject;
    std::string der;
    bool trusted;  // "TRUSTED CERTIFICATE": trust settings follow the certificate
    bool loaded = false;
  };
  void put(X509_STORE* store, Entry& e);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace messaging

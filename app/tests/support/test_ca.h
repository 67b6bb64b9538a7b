#pragma once
// A certificate authority made at test time (OpenSSL, in memory) and the server
// certificates it issues, so that tests speak real, verified TLS on loopback.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pavrin::testing {

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct IssuedCertificate {
  X509Ptr cert;
  PkeyPtr key;
};

class TestCa {
 public:
  // A new CA with a fresh P-256 key; throws std::runtime_error when OpenSSL fails.
  TestCa();

  // A server certificate for "localhost", 127.0.0.1, ::1 and the extra DNS names.
  [[nodiscard]] IssuedCertificate issue(const std::vector<std::string>& dns_names = {}) const;

  // The CA certificate in PEM form.
  [[nodiscard]] std::string pem() const;
  // Writes the PEM to `path` (for the client's test CA setting) and returns the path.
  std::filesystem::path write_pem(const std::filesystem::path& path) const;

 private:
  X509Ptr cert_;
  PkeyPtr key_;
};

}  // namespace pavrin::testing

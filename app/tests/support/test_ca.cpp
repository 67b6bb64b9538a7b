#include "support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace pavrin::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

PkeyPtr new_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void set_name(X509_NAME* name, const char* common_name) {
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                   0) == 1,
        "subject name");
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(added == 1, "extension");
}

X509Ptr new_certificate(EVP_PKEY* key, const char* common_name) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "certificate");
  check(X509_set_version(cert.get(), 2) == 1, "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr,
        "serial");
  BN_free(bn);
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "validity");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr, "validity");
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  set_name(X509_get_subject_name(cert.get()), common_name);
  return cert;
}

}  // namespace

TestCa::TestCa() : key_(new_key()) {
  cert_ = new_certificate(key_.get(), "Pavrin Test CA");
  check(X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get())) == 1, "issuer");
  add_extension(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(cert_.get(), key_.get(), EVP_sha256()) > 0, "signing");
}

IssuedCertificate TestCa::issue(const std::vector<std::string>& dns_names) const {
  IssuedCertificate out;
  out.key = new_key();
  out.cert = new_certificate(out.key.get(), "localhost");
  X509* cert = out.cert.get();
  check(X509_set_issuer_name(cert, X509_get_subject_name(cert_.get())) == 1, "issuer");
  std::string alt = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const std::string& name : dns_names) alt += ",DNS:" + name;
  add_extension(cert, cert_.get(), NID_subject_alt_name, alt);
  add_extension(cert, cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert, cert_.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert, cert_.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert, cert_.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert, key_.get(), EVP_sha256()) > 0, "signing");
  return out;
}

std::string TestCa::pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr, "PEM");
  const bool written = PEM_write_bio_X509(bio, cert_.get()) == 1;
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out = written && size > 0 ? std::string(data, static_cast<std::size_t>(size)) : "";
  BIO_free(bio);
  check(!out.empty(), "PEM");
  return out;
}

std::filesystem::path TestCa::write_pem(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << pem();
  check(static_cast<bool>(out), "writing the PEM file");
  return path;
}

}  // namespace pavrin::testing

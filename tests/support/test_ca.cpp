/*
 * Generates throwaway P-256 certificates with OpenSSL for tests: a self-signed CA, plus server
 * certificates that the CA signs or that sign themselves. make_cert builds every certificate, and
 * the to_pem and from-PEM helpers move keys and certificates to and from text. TestCa stores only
 * PEM strings and parses them again in each issue call, so it keeps no OpenSSL objects alive
 * between calls. Each failure passed to check throws std::runtime_error.
 */
#include "test_ca.hpp"

#include "temp_home.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <memory>
#include <stdexcept>

namespace test_support {

namespace {

// Turns an OpenSSL free function into a unique_ptr deleter, so each handle is released on every
// exit path, including throws from check.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

std::string to_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  char* data = nullptr;
  // The pointer refers into the BIO's own buffer, so it is copied into the string before the BIO
  // is freed on return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, std::size_t(n));
}

std::string to_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, std::size_t(n));
}

Cert cert_from_pem(const std::string& pem) {
  // The read-only BIO reads pem's bytes in place, so pem must outlive it, which it does within
  // this function.
  Bio bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  Cert c(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(c != nullptr, "read certificate");
  return c;
}

Key key_from_pem(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  Key k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(k != nullptr, "read key");
  return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Setting both issuer and subject lets the "hash" and "keyid:always" values compute key
  // identifiers from the right certificates.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // Index -1 appends the extension. X509_add_ext stores its own copy, so the local one is freed
  // next.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string alt_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    unsigned char buf[16];
    bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
    if (!out.empty()) out += ",";
    out += (ip ? "IP:" : "DNS:") + n;
  }
  return out;
}

// `issuer` and `issuer_key` empty: the certificate signs itself.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, bool is_ca,
               const std::vector<std::string>& names, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  // The value 2 selects X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 128-bit serial positive when it is read as a signed ASN.1
  // integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from one hour ago to seven days ahead, so small clock differences don't make a fresh
  // certificate look not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (!names.empty()) add_ext(cert.get(), signer, NID_subject_alt_name, alt_names(names));
  }
  // Only issued certificates point back to their signer's key; a self-signed one has no separate
  // authority.
  if (issuer) add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

}  // namespace

TestCa::TestCa() {
  auto key = new_key();
  auto cert = make_cert(key.get(), "Zorvelle Test CA", true, {}, nullptr, nullptr);
  ca_pem_ = to_pem(cert.get());
  ca_key_pem_ = to_pem(key.get());
  dir_ = make_temp_dir("zorvelle-ca-");
  ca_file_ = dir_ / "ca.pem";
  write_file(ca_file_, ca_pem_);
}

TestCa::~TestCa() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if the folder is already gone.
  std::filesystem::remove_all(dir_, ec);
}

IssuedCert TestCa::issue(const std::vector<std::string>& names) const {
  auto ca_cert = cert_from_pem(ca_pem_);
  auto ca_key = key_from_pem(ca_key_pem_);
  auto key = new_key();
  // The first name becomes the common name; with no names, "server" is used and no alt-name
  // extension is added.
  auto cert = make_cert(key.get(), names.empty() ? "server" : names.front(), false, names, ca_cert.get(),
                        ca_key.get());
  return {to_pem(cert.get()), to_pem(key.get())};
}

IssuedCert TestCa::self_signed(const std::vector<std::string>& names) {
  auto key = new_key();
  auto cert = make_cert(key.get(), names.empty() ? "server" : names.front(), false, names, nullptr, nullptr);
  return {to_pem(cert.get()), to_pem(key.get())};
}

}  // namespace test_support

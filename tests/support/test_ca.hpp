#pragma once
// A certificate authority made at test time with OpenSSL: it issues server certificates
// for chosen DNS names and IP addresses. Clients trust it only through the test seam
// (http::set_extra_ca_file or ZORVELLE_TEST_EXTRA_CA_FILE with ca_file()).
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

struct IssuedCert {
  std::string cert_pem;  // the certificate
  std::string key_pem;   // its private key
};

class TestCa {
 public:
  TestCa();  // a fresh CA key and certificate, written to a temporary folder
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::string& ca_pem() const { return ca_pem_; }

  // A server certificate for `names`: DNS names, or IP addresses such as "127.0.0.1", "::1".
  IssuedCert issue(const std::vector<std::string>& names) const;

  // A certificate for `names` that signs itself: no CA vouches for it.
  static IssuedCert self_signed(const std::vector<std::string>& names);

 private:
  std::filesystem::path dir_, ca_file_;
  std::string ca_pem_, ca_key_pem_;
};

}  // namespace test_support

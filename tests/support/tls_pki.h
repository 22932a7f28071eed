// A throwaway certificate authority for TLS tests, made with the openssl command line in a
// temporary folder: a CA, a server certificate for 127.0.0.1, ::1 and localhost, a client
// certificate, and a second CA that signed none of them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace telvo::test {

// Not thread-safe while being made; read-only afterwards. Throws telvo::Exception with the
// openssl output when a step fails.
class TestPki {
 public:
  TestPki();
  // Made once per test program.
  static const TestPki& Shared();

  std::filesystem::path CaCert() const { return dir_ / "ca.pem"; }
  std::filesystem::path OtherCaCert() const { return dir_ / "other-ca.pem"; }
  std::filesystem::path ServerCert() const { return dir_ / "server.pem"; }
  std::filesystem::path ServerKey() const { return dir_ / "server.key"; }
  std::filesystem::path ClientCert() const { return dir_ / "client.pem"; }
  std::filesystem::path ClientKey() const { return dir_ / "client.key"; }

 private:
  void Run(const std::vector<std::string>& args) const;
  void MakeCa(const std::string& name, const std::string& subject) const;
  void MakeSigned(const std::string& name, const std::string& subject,
                  const std::string& extensions) const;

  TempDir dir_{"telvo-pki"};
};

// The [TLS] section of a Server.ini using the shared PKI (CAFile only when asked).
std::string TlsSection(const char* mode, bool client_certificates = false);

}  // namespace telvo::test

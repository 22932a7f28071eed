// Throwaway PKI: EC P-256 keys keep the generation and the handshakes fast.
#include "tests/support/tls_pki.h"

#include <string>
#include <vector>

#include "protocol/errors.h"
#include "tests/support/process.h"

namespace telvo::test {

TestPki::TestPki() {
  // Both CAs are made first, because MakeSigned signs with ca.pem and ca.key.
  MakeCa("ca", "/CN=Telvo Test CA");
  // This CA signs nothing, which gives tests a CA that must not verify the server or the client.
  MakeCa("other-ca", "/CN=Somebody Else's CA");
  // The extension text becomes an -extfile, so the server certificate names both loopback
  // addresses and localhost.
  MakeSigned("server", "/CN=localhost", "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n");
  MakeSigned("client", "/CN=telvo-client", "extendedKeyUsage=clientAuth\n");
}

const TestPki& TestPki::Shared() {
  // A function-local static is built on the first call, and C++ makes that initialisation
  // thread-safe; its TempDir removes the files when the program exits.
  static const TestPki pki;
  return pki;
}

void TestPki::Run(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Every openssl step appends to one log, so the tail in an error message can include output from
  // earlier steps.
  const auto log = dir_ / "openssl.log";
  if (RunProcess(argv, log) != 0) {
    // args.front() is the openssl subcommand, for example "req" or "x509".
    throw Exception("openssl " + args.front() + " failed: " + FileTail(log));
  }
}

void TestPki::MakeCa(const std::string& name, const std::string& subject) const {
  const std::string base = (dir_ / name).string();
  // -nodes leaves the private key unencrypted, so the server can load it without a passphrase.
  Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", base + ".key", "-out", base + ".pem", "-days", "2", "-subj", subject,
       "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"});
}

void TestPki::MakeSigned(const std::string& name, const std::string& subject,
                         const std::string& extensions) const {
  const std::string base = (dir_ / name).string();
  WriteFile(base + ".ext", extensions);
  Run({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", base + ".key", "-out", base + ".csr", "-subj", subject});
  // -CAcreateserial creates the CA's serial file on the first signing, so the second signing finds
  // that file already in place.
  Run({"x509", "-req", "-in", base + ".csr", "-CA", (dir_ / "ca.pem").string(), "-CAkey",
       (dir_ / "ca.key").string(), "-CAcreateserial", "-out", base + ".pem", "-days", "2",
       "-extfile", base + ".ext"});
}

// For example, TlsSection("require") yields
// "[TLS]\nMode=require\nCertFile=<dir>/server.pem\nKeyFile=<dir>/server.key\n".
std::string TlsSection(const char* mode, bool client_certificates) {
  const TestPki& pki = TestPki::Shared();
  std::string text = std::string("[TLS]\nMode=") + mode + "\nCertFile=" + pki.ServerCert().string() +
                     "\nKeyFile=" + pki.ServerKey().string() + "\n";
  // A CAFile line is added only when client certificates are requested; it names the test CA that
  // signed the client certificate.
  if (client_certificates) text += "CAFile=" + pki.CaCert().string() + "\n";
  return text;
}

}  // namespace telvo::test

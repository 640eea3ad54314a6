// Throw-away TLS certificates for tests: a CA made for the run and a server
// certificate it signed for "localhost" and 127.0.0.1.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace vellmoor::testing {

struct TestCertificates {
  std::string ca_pem;          // the CA certificate: what clients trust
  std::string server_pem;      // the server certificate
  std::string server_key_pem;  // the server's private key (unencrypted PKCS#8)
};

// Makes a fresh CA and server certificate (EC P-256 keys, SHA-256
// signatures), valid from an hour ago for three days. The server certificate
// names "localhost" and 127.0.0.1 as subject alternative names and is for
// server authentication only. Fails only when OpenSSL does, with its reason.
// Thread-safe.
Error MakeTestCertificates(TestCertificates* out);

// The reason of OpenSSL's latest failure on this thread (and clears it).
std::string OpenSslError();

}  // namespace vellmoor::testing

/*
 * Generates a throw-away CA and a server certificate signed by it, and returns them as PEM text.
 * MakeTestCertificates makes two P-256 keys, builds the self-signed CA with MakeCertificate, then
 * builds the server certificate with the CA as issuer. Each certificate gets its extensions
 * through AddExtension before it is signed. PemOf then turns both certificates and the server key
 * into strings. Every failure carries OpenSslError's text, taken from OpenSSL's per-thread error
 * queue.
 */
#include "tests/support/certificates.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vellmoor::testing {
namespace {

// Deleters for unique_ptr, so keys and certificates are freed on every early return.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

Error AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are set in the context so that the "hash" and "keyid:always" values can
  // reach the certificates whose keys they describe.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return Errorf("certificate extension {}: {}", value, OpenSslError());
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores its own copy, so the extension is freed whether or not adding it
  // succeeded.
  X509_EXTENSION_free(ext);
  if (ok != 1) return Errorf("certificate extension {}: {}", value, OpenSslError());
  return {};
}

// A certificate for `key` named `common_name`, signed by `issuer_key`; a
// self-signed one when `issuer` is null. Valid from an hour ago for three days.
Error MakeCertificate(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                      const std::vector<std::pair<int, const char*>>& extensions, CertPtr* out) {
  CertPtr cert(X509_new());
  if (!cert) return NewError(OpenSslError());
  std::uint32_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
    return NewError(OpenSslError());
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version 2 is X.509 v3, since the field counts from 0. The serial is halved so that it fits a
  // signed long, and or'ed with 1 so that it is never 0: random 0xFFFFFFFF gives 0x7FFFFFFF, and
  // random 0 gives 1.
  if (X509_set_version(cert.get(), 2) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), (serial >> 1) | 1) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3L * 24 * 3600) == nullptr ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return Errorf("certificate {}: {}", common_name, OpenSslError());
  }
  for (const auto& [nid, value] : extensions) {
    // A self-signed certificate is its own issuer, so its extensions refer to the certificate
    // itself.
    if (Error err = AddExtension(cert.get(), issuer ? issuer : cert.get(), nid, value)) return err;
  }
  // X509_sign returns the signature's length, and 0 on failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) {
    return Errorf("signing certificate {}: {}", common_name, OpenSslError());
  }
  *out = std::move(cert);
  return {};
}

Error PemOf(X509* cert, EVP_PKEY* key, std::string* out) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return NewError(OpenSslError());
  int ok = cert ? PEM_write_bio_X509(bio, cert)
                : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The memory BIO owns these bytes, so they are copied before BIO_free.
  if (ok == 1) out->assign(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  if (ok != 1) return NewError(OpenSslError());
  return {};
}

}  // namespace

// EC P-256 keys: generated in a millisecond, where RSA would take a good part
// of a fixture's start-up time.
Error MakeTestCertificates(TestCertificates* out) {
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return Errorf("generating keys: {}", OpenSslError());
  CertPtr ca, server;
  // The CA has to exist before the server certificate, which takes the CA's name as its issuer and
  // is signed with the CA's key.
  if (Error err = MakeCertificate("vellmoor test CA", ca_key.get(), nullptr, ca_key.get(),
                                  {{NID_basic_constraints, "critical,CA:TRUE"},
                                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                   {NID_subject_key_identifier, "hash"},
                                   {NID_authority_key_identifier, "keyid:always"}},
                                  &ca)) {
    return err;
  }
  if (Error err = MakeCertificate("localhost", server_key.get(), ca.get(), ca_key.get(),
                                  {{NID_basic_constraints, "critical,CA:FALSE"},
                                   {NID_key_usage, "critical,digitalSignature"},
                                   {NID_ext_key_usage, "serverAuth"},
                                   {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                   {NID_subject_key_identifier, "hash"},
                                   {NID_authority_key_identifier, "keyid:always"}},
                                  &server)) {
    return err;
  }
  if (Error err = PemOf(ca.get(), nullptr, &out->ca_pem)) return err;
  if (Error err = PemOf(server.get(), nullptr, &out->server_pem)) return err;
  return PemOf(nullptr, server_key.get(), &out->server_key_pem);
}

std::string OpenSslError() {
  // ERR_get_error returns the oldest queued error. The rest is cleared so that a later call does
  // not report reasons left over from this failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace vellmoor::testing

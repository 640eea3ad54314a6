/*
 * Hashes with OpenSSL's one-shot EVP_Digest into a fixed 32-byte array, and renders that array as
 * lower-case hex.
 */
#include "lib/base/sha256.h"

#include <openssl/evp.h>

namespace vellmoor {

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr);
  return out;
}

std::string Sha256Hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * std::tuple_size_v<Sha256Digest>);
  // Each byte becomes two characters, high nibble first, so 0x3f gives "3f".
  for (unsigned char b : Sha256(data)) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

}  // namespace vellmoor

// SHA-256 of a byte string, for telling contents apart (database file names,
// the comparison of messages by content).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vellmoor {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest Sha256(std::string_view data);

// The digest of `data` in lower-case hexadecimal (64 characters).
std::string Sha256Hex(std::string_view data);

}  // namespace vellmoor

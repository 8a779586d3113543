// SHA-256 shared by the keys that hash with it. Crypto++'s implementation
// uses the CPU's SHA extensions where present.
#pragma once

#include <cryptopp/sha.h>

#include <cstddef>

#include "utils/bytes.h"

namespace dev {
namespace crypto {

// SHA-256 of the bytes. Safe to call from several threads: each thread keeps
// its own hasher, which saves building one per call.
inline dev::utils::bytes<32> sha256Digest(const unsigned char* data, size_t length) {
  thread_local CryptoPP::SHA256 hasher;
  dev::utils::bytes<32> result;
  hasher.CalculateDigest(result.data(), data, length);
  return result;
}

}  // namespace crypto
}  // namespace dev

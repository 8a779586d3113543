// SHA-256 (FIPS 180-4) shared by the keys that hash with it.
#pragma once

#include <cstddef>

#include "utils/bytes.h"

namespace dev {
namespace crypto {

// SHA-256 of the bytes. Keeps no state, so it is safe from any thread.
dev::utils::bytes<32> sha256Digest(const unsigned char* data, size_t length);

}  // namespace crypto
}  // namespace dev

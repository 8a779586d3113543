#include "crypto/Sha256.h"

#include <cryptopp/sha.h>

#include <cstdint>
#include <cstring>

namespace dev {
namespace crypto {

namespace {

uint32_t loadBigEndian(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Compresses one 64-byte block into the state. Crypto++'s block function
// takes the block as sixteen words already in host order; it uses the CPU's
// SHA extensions where present.
void compress(uint32_t* state, const unsigned char* block) {
  alignas(16) uint32_t words[16];
  for (int i = 0; i < 16; ++i) words[i] = loadBigEndian(block + 4 * i);
  CryptoPP::SHA256::Transform(state, words);
}

}  // namespace

// Padding is done here around the library's block function: for the short
// messages records hash this is about a fifth cheaper than a hasher object,
// which buffers, then wipes and restarts itself on every digest.
dev::utils::bytes<32> sha256Digest(const unsigned char* data, size_t length) {
  alignas(16) uint32_t state[8];
  CryptoPP::SHA256::InitState(state);

  const size_t fullBlocks = length / 64;
  for (size_t b = 0; b < fullBlocks; ++b) compress(state, data + 64 * b);

  // The rest, the 0x80 marker and the bit length fill one or two blocks.
  unsigned char tail[128] = {};
  const size_t rest = length - 64 * fullBlocks;
  if (rest > 0) std::memcpy(tail, data + 64 * fullBlocks, rest);
  tail[rest] = 0x80;
  const size_t tailLength = rest < 56 ? 64 : 128;
  const uint64_t bits = static_cast<uint64_t>(length) * 8;
  for (int i = 0; i < 8; ++i)
    tail[tailLength - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  for (size_t offset = 0; offset < tailLength; offset += 64) compress(state, tail + offset);

  dev::utils::bytes<32> digest;
  for (int i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<uint8_t>(state[i] >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(state[i]);
  }
  return digest;
}

}  // namespace crypto
}  // namespace dev

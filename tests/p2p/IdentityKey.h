// A key whose hash of a node ID is the ID's first 32 bytes, so tests choose
// log distances by choosing IDs. Nothing else of it is used.
#pragma once

#include <cstring>

#include "crypto/KeyFace.h"

namespace p2ptest {

class IdentityKey : public dev::crypto::KeyFace {
 public:
  bool randomInit() override { return true; }
  void setPrivateKey(const dev::utils::bytes<32>& key) override { privateKey = key; }
  void setPublicKey(const dev::utils::bytes<64>& key) override { publicKey = key; }
  dev::utils::bytes<64> sign(const dev::utils::bytes<32>&) override { return {}; }
  bool verify(const dev::utils::bytes<64>&, const dev::utils::bytes<32>&) override { return false; }
  bool verifyExternal(const dev::utils::bytes<64>&, const dev::utils::bytes<32>&,
                      const dev::utils::bytes<64>&) override {
    return false;
  }
  using KeyFace::hash;
  dev::utils::bytes<32> hash(const unsigned char* data, size_t length) override {
    dev::utils::bytes<32> out;
    std::memcpy(out.data(), data, length < 32 ? length : 32);
    return out;
  }
  void fileToPrivateKey(const boost::filesystem::path&) override {}
};

// An ID at log distance d (1..256) from the all-zero ID under IdentityKey:
// its highest set bit is bit d counted from the low end of the first 32
// bytes. tag fills the last byte, which the hash ignores, to tell apart IDs
// at the same distance.
inline dev::utils::bytes<64> idAtDistance(unsigned d, uint8_t tag = 0) {
  dev::utils::bytes<64> id;
  const unsigned bitFromTop = 256 - d;  // 0 = top bit of byte 0
  id[bitFromTop / 8] = static_cast<uint8_t>(0x80 >> (bitFromTop % 8));
  id[63] = tag;
  return id;
}

}  // namespace p2ptest

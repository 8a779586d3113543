// ECDSA over NIST P-256 with SHA-256, on Crypto++.
//
// sign(h) treats the 32 bytes of h as the message, which ECDSA hashes again
// with SHA-256; the nonce is random. Signatures are r then s and public keys
// X then Y, 32 bytes each, big-endian. The KeyFace fields are always produced
// from the Crypto++ key objects through the hex forms of crypto/cryptopp/ecc.
//
// A private key outside 1..n-1 (n the group order) cannot sign: the public
// key is then all zero, sign returns 64 zero bytes and verify fails. A public
// key that is no point of the curve is stored but never verifies anything.
//
// Not safe for concurrent use of one object (its generator included).
#pragma once

#include <cryptopp/osrng.h>

#include <cstddef>
#include <string>

#include "crypto/KeyFace.h"
#include "crypto/cryptopp/ecc.h"

namespace dev {
namespace crypto {

class Key : public KeyFace {
 public:
  Key();

  // Always generates a new key pair, replacing the one held; true.
  bool randomInit() override;
  void setPrivateKey(const dev::utils::bytes<32>& k) override;
  // Replaces the public key only; the private key stays.
  void setPublicKey(const dev::utils::bytes<64>& p) override;
  dev::utils::bytes<64> sign(const dev::utils::bytes<32>& hash) override;
  [[nodiscard]] bool verify(const dev::utils::bytes<64>& signature,
                            const dev::utils::bytes<32>& hash) override;
  // Verifies against p; nothing of this object is used or changed.
  [[nodiscard]] bool verifyExternal(const dev::utils::bytes<64>& signature,
                                    const dev::utils::bytes<32>& hash,
                                    const dev::utils::bytes<64>& p) override;
  using KeyFace::hash;
  // SHA-256.
  dev::utils::bytes<32> hash(const unsigned char* data, size_t length) override;

  static dev::utils::bytes<32> sha256(const unsigned char* data, size_t length);

  // ECIES with this object's keys (see crypto/cryptopp/ecc.h); decrypt throws
  // for a tampered ciphertext. Both throw CryptoPP::InvalidArgument when the
  // key they need is missing or invalid.
  std::string encrypt(const std::string& plaintext) const;
  std::string encryptToHex(const std::string& plaintext) const;
  std::string decrypt(const std::string& ciphertext) const;
  std::string decryptFromHex(const std::string& hexCiphertext) const;

 private:
  using Signer = CryptoPP::ECDSA<CryptoPP::ECP, CryptoPP::SHA256>::Signer;
  using Verifier = CryptoPP::ECDSA<CryptoPP::ECP, CryptoPP::SHA256>::Verifier;

  // From m_ecPrivateKey on: derives the public key and rebuilds both halves.
  void usePrivateKey();
  // Rebuilds the verifier and publicKey from m_ecPublicKey.
  void usePublicKey();
  const PublicKey& encryptionKey() const;
  const PrivateKey& decryptionKey() const;

  CryptoPP::AutoSeededRandomPool m_rng;
  Signer m_signer;
  Verifier m_verifier;
  PrivateKey m_ecPrivateKey;
  PublicKey m_ecPublicKey;
  bool m_canSign = false;
  bool m_canVerify = false;
};

}  // namespace crypto
}  // namespace dev

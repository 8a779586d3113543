// ECDSA over secp256k1 with SHA-256, on libsecp256k1.
//
// sign(h) signs the 32-byte digest h itself with an RFC 6979 nonce and
// returns r then s, 32 bytes each, big-endian, with s always in the lower half
// of the group order; verification accepts only such lower-half signatures.
//
// Public keys are laid out as X then Y, each coordinate a 32-byte
// little-endian integer. The layout travels in records and node identities,
// so it is produced from the library's SEC 1 encoding on every host.
//
// Not safe for concurrent use of one object while its key changes; hash,
// sign, verify and verifyExternal only read it and may run concurrently.
#pragma once

#include <secp256k1.h>

#include <cstddef>

#include "crypto/KeyFace.h"

namespace dev {
namespace crypto {

class SKey : public KeyFace {
 public:
  SKey();
  ~SKey() override;

  // Keeps a valid private key; otherwise draws fresh random keys until one is
  // valid. Derives the public key; true when that worked.
  bool randomInit() override;
  // Stores k unchecked and derives the public key; for a k that is no valid
  // secp256k1 key (zero, or not below the order) the public key is all zero.
  void setPrivateKey(const dev::utils::bytes<32>& k) override;
  // Stores p unchanged as the public key used by verify. A p that is not a
  // point of the curve is kept but never verifies anything.
  void setPublicKey(const dev::utils::bytes<64>& p) override;
  // 64 zero bytes when the private key is invalid.
  dev::utils::bytes<64> sign(const dev::utils::bytes<32>& hash) override;
  [[nodiscard]] bool verify(const dev::utils::bytes<64>& signature,
                            const dev::utils::bytes<32>& hash) override;
  // Verifies against p; reads nothing of this object (it uses the library's
  // immutable static context), so it may run alongside other calls.
  [[nodiscard]] bool verifyExternal(const dev::utils::bytes<64>& signature,
                                    const dev::utils::bytes<32>& hash,
                                    const dev::utils::bytes<64>& p) override;
  using KeyFace::hash;
  // SHA-256.
  dev::utils::bytes<32> hash(const unsigned char* data, size_t length) override;

  // SHA-256 without an object. Safe to call from several threads.
  static dev::utils::bytes<32> sha256(const unsigned char* data, size_t length);

  // Conversions between this key's public-key layout and the library's
  // object. toLibrary fails for bytes that are not a point of the curve.
  static bool toLibrary(const secp256k1_context* ctx, const dev::utils::bytes<64>& p,
                        secp256k1_pubkey* out);
  static dev::utils::bytes<64> fromLibrary(const secp256k1_context* ctx,
                                           const secp256k1_pubkey& key);

 private:
  // Derives the public key of privateKey into both public-key fields.
  bool derivePublicKey();

  secp256k1_context* m_context;
  secp256k1_pubkey m_libraryPublicKey;
  // Whether m_libraryPublicKey holds a point the library accepted.
  bool m_libraryPublicKeyValid = false;
};

}  // namespace crypto
}  // namespace dev

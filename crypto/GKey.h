// SM2 signatures with the SM3 hash (the Chinese commercial algorithms), on
// Botan.
//
// sign(h) signs the 32 bytes of h as the SM2 message with the default user
// identifier "1234567812345678": the digest signed is SM3(Z || h), Z the
// identity hash of the identifier, the curve and the public key; the nonce is
// random. Signatures are r then s and public keys X then Y, 32 bytes each,
// big-endian.
//
// Private scalars are accepted from 1 to n-2 (n the curve order); any other
// leaves the key pair as it was. A public key that is no point of the curve
// is stored but never verifies anything, and a key holding one cannot sign.
// Nothing throws: failures give false or 64 zero bytes.
//
// The library objects (signer, verifier, the default identifier's Z) are
// built once per key change. Thread safety: sign, verify, hash and the *WithId
// calls may run concurrently on one object (they take turns on the signer and
// on the verifier); calls that change the key may not run alongside anything.
#pragma once

#include <cstddef>
#include <memory>

#include "crypto/KeyFace.h"

namespace dev {
namespace crypto {

class GKey : public KeyFace {
 public:
  GKey();
  ~GKey() override;

  // Always generates a new key pair, replacing the one held; false (and
  // nothing changed) only when no randomness is to be had.
  bool randomInit() override;
  // Takes k when 1 <= k <= n-2 and derives its public point; otherwise keeps
  // the previous pair (zeros for a fresh key).
  void setPrivateKey(const dev::utils::bytes<32>& k) override;
  // Stores X and Y unchanged, on the curve or not; the private key stays and
  // signs from then on with this public key in its identity hash.
  void setPublicKey(const dev::utils::bytes<64>& p) override;
  // 64 zero bytes when there is no private key or signing fails.
  dev::utils::bytes<64> sign(const dev::utils::bytes<32>& hash) override;
  bool verify(const dev::utils::bytes<64>& signature, const dev::utils::bytes<32>& hash) override;
  // Verifies against p with the default identifier; nothing of this object
  // is used or changed.
  bool verifyExternal(const dev::utils::bytes<64>& signature, const dev::utils::bytes<32>& hash,
                      const dev::utils::bytes<64>& p) override;
  using KeyFace::hash;
  // SM3.
  dev::utils::bytes<32> hash(const unsigned char* data, size_t length) override;

  // sign and verify with the caller's user identifier (any bytes, fewer than
  // 8192 of them; a longer one gives zeros and false).
  dev::utils::bytes<64> signWithId(const dev::utils::bytes<32>& hash, const char* id,
                                   size_t idLength) const;
  bool verifyWithId(const dev::utils::bytes<64>& signature, const dev::utils::bytes<32>& hash,
                    const char* id, size_t idLength) const;

  // SM3 without an object. Safe to call from several threads.
  static dev::utils::bytes<32> sm3(const unsigned char* data, size_t length);

  // The default SM2 user identifier and its length in bytes.
  static const char* const c_defaultId;
  static constexpr size_t c_defaultIdLength = 16;

 private:
  struct Library;

  // Rebuilds the library objects from privateKey (when m_hasPrivateKey) and
  // publicKey.
  void rebuild();

  // privateKey holds a scalar the key was given (not only zeros).
  bool m_hasPrivateKey = false;
  // Signer, verifier and cached identity hash; never null.
  std::unique_ptr<Library> m_library;
};

}  // namespace crypto
}  // namespace dev

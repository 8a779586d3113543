// OpenSSL used directly, as an independent implementation to check our keys
// against: keys are loaded from their standard DER forms, signatures are
// converted between r||s and DER by hand.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "utils/bytes.h"

namespace testsupport {

// Owning handle of an EVP_PKEY.
struct PKey {
  explicit PKey(EVP_PKEY* k = nullptr) : key(k) {}
  ~PKey() { EVP_PKEY_free(key); }
  PKey(const PKey&) = delete;
  PKey& operator=(const PKey&) = delete;
  EVP_PKEY* key;
};

enum class Curve { P256, SM2 };

// Public key X||Y (big-endian) through its X.509 SubjectPublicKeyInfo.
EVP_PKEY* publicKeyFromXY(Curve curve, const dev::utils::bytes<64>& xy);
// Private scalar through its PKCS#8 PrivateKeyInfo; the library derives the
// public point itself.
EVP_PKEY* privateKeyFromScalar(Curve curve, const dev::utils::bytes<32>& d);
// X||Y of a key's public point.
dev::utils::bytes<64> publicXY(EVP_PKEY* key);

// r||s to DER and back.
std::string toDer(const dev::utils::bytes<64>& rs);
dev::utils::bytes<64> fromDer(const std::string& der);

// ECDSA with SHA-256 (P-256) or SM2 with SM3 and the given identifier of the
// message; signatures as r||s.
dev::utils::bytes<64> signMessage(Curve curve, EVP_PKEY* key, const unsigned char* msg, size_t n,
                                  const std::string& id = "1234567812345678");
bool verifyMessage(Curve curve, EVP_PKEY* key, const unsigned char* msg, size_t n,
                   const dev::utils::bytes<64>& rs, const std::string& id = "1234567812345678");
// The same over a 32-byte value used as the message.
inline bool verifyHash(Curve curve, EVP_PKEY* key, const dev::utils::bytes<32>& h,
                       const dev::utils::bytes<64>& rs,
                       const std::string& id = "1234567812345678") {
  return verifyMessage(curve, key, h.data(), h.size(), rs, id);
}

// SM3 through the EVP digest interface.
dev::utils::bytes<32> sm3(const std::string& data);

}  // namespace testsupport

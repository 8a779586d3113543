#include "crypto/SKey.h"

#include <openssl/rand.h>

#include <cstring>

#include "crypto/Sha256.h"
#include "utils/utils.h"

namespace dev {
namespace crypto {

namespace {

// Context flags value 1: the plain context, enough for signing and verifying.
constexpr unsigned int c_contextFlags = 1;

bool isZero(const uint8_t* p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

// Verification shared by verify and verifyExternal: the compact form must
// parse (r and s below the order) and the library accepts only low s.
bool verifyWith(const secp256k1_context* ctx, const dev::utils::bytes<64>& signature,
                const dev::utils::bytes<32>& hash, const secp256k1_pubkey& key) {
  secp256k1_ecdsa_signature parsed;
  if (!secp256k1_ecdsa_signature_parse_compact(ctx, &parsed, signature.data())) return false;
  return secp256k1_ecdsa_verify(ctx, &parsed, hash.data(), &key) == 1;
}

// The library's static context, after its self test (once per process).
// The test fails only for a library miscompiled for this machine, and then
// the library aborts the process itself.
const secp256k1_context* verificationContext() {
  static const secp256k1_context* const context = [] {
    secp256k1_selftest();
    return secp256k1_context_static;
  }();
  return context;
}

}  // namespace

SKey::SKey() : m_context(secp256k1_context_create(c_contextFlags)) {
  std::memset(&m_libraryPublicKey, 0, sizeof(m_libraryPublicKey));
}

SKey::~SKey() { secp256k1_context_destroy(m_context); }

bool SKey::toLibrary(const secp256k1_context* ctx, const dev::utils::bytes<64>& p,
                     secp256k1_pubkey* out) {
  // An all-zero X marks an empty key; the library must never see it.
  if (isZero(p.data(), 32)) return false;
  unsigned char sec1[65];
  sec1[0] = 0x04;
  for (size_t i = 0; i < 32; ++i) {
    sec1[1 + i] = p[31 - i];
    sec1[33 + i] = p[63 - i];
  }
  return secp256k1_ec_pubkey_parse(ctx, out, sec1, sizeof(sec1)) == 1;
}

dev::utils::bytes<64> SKey::fromLibrary(const secp256k1_context* ctx, const secp256k1_pubkey& key) {
  unsigned char sec1[65];
  size_t length = sizeof(sec1);
  dev::utils::bytes<64> result;
  if (!secp256k1_ec_pubkey_serialize(ctx, sec1, &length, &key, SECP256K1_EC_UNCOMPRESSED) ||
      length != sizeof(sec1)) {
    return result;
  }
  for (size_t i = 0; i < 32; ++i) {
    result[i] = sec1[32 - i];
    result[32 + i] = sec1[64 - i];
  }
  return result;
}

bool SKey::derivePublicKey() {
  if (!secp256k1_ec_pubkey_create(m_context, &m_libraryPublicKey, privateKey.data())) {
    std::memset(&m_libraryPublicKey, 0, sizeof(m_libraryPublicKey));
    m_libraryPublicKeyValid = false;
    publicKey = dev::utils::bytes<64>();
    return false;
  }
  m_libraryPublicKeyValid = true;
  publicKey = fromLibrary(m_context, m_libraryPublicKey);
  return true;
}

bool SKey::randomInit() {
  // Private keys come from the operating system's secure generator: a
  // general-purpose engine would make them guessable.
  while (!secp256k1_ec_seckey_verify(m_context, privateKey.data())) {
    if (RAND_priv_bytes(privateKey.data(), static_cast<int>(privateKey.size())) != 1) {
      return false;
    }
  }
  return derivePublicKey();
}

void SKey::setPrivateKey(const dev::utils::bytes<32>& k) {
  privateKey = k;
  derivePublicKey();
}

void SKey::setPublicKey(const dev::utils::bytes<64>& p) {
  publicKey = p;
  m_libraryPublicKeyValid = toLibrary(m_context, p, &m_libraryPublicKey);
  if (!m_libraryPublicKeyValid) std::memset(&m_libraryPublicKey, 0, sizeof(m_libraryPublicKey));
}

dev::utils::bytes<64> SKey::sign(const dev::utils::bytes<32>& hash) {
  dev::utils::bytes<64> result;
  secp256k1_ecdsa_signature signature;
  if (!secp256k1_ecdsa_sign(m_context, &signature, hash.data(), privateKey.data(), nullptr,
                            nullptr)) {
    return result;
  }
  secp256k1_ecdsa_signature_serialize_compact(m_context, result.data(), &signature);
  return result;
}

bool SKey::verify(const dev::utils::bytes<64>& signature, const dev::utils::bytes<32>& hash) {
  if (!m_libraryPublicKeyValid) return false;
  return verifyWith(m_context, signature, hash, m_libraryPublicKey);
}

bool SKey::verifyExternal(const dev::utils::bytes<64>& signature, const dev::utils::bytes<32>& hash,
                          const dev::utils::bytes<64>& p) {
  // Parsing and verifying need no precomputation and no secret: the
  // library's immutable static context serves every thread, so a block's
  // items are verified without creating a context for each.
  const secp256k1_context* ctx = verificationContext();
  secp256k1_pubkey key;
  return toLibrary(ctx, p, &key) && verifyWith(ctx, signature, hash, key);
}

dev::utils::bytes<32> SKey::hash(const unsigned char* data, size_t length) {
  return sha256Digest(data, length);
}

dev::utils::bytes<32> SKey::sha256(const unsigned char* data, size_t length) {
  return sha256Digest(data, length);
}

}  // namespace crypto
}  // namespace dev

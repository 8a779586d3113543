#include "crypto/Key.h"

#include <cryptopp/oids.h>

#include "crypto/Sha256.h"
#include "utils/utils.h"

namespace dev {
namespace crypto {

namespace {

// Whether the public key's point lies on its curve (not the identity).
bool onCurve(const PublicKey& key) {
  const auto& params = key.GetGroupParameters();
  const auto& q = key.GetPublicElement();
  return !q.identity && params.GetCurve().VerifyPoint(q);
}

}  // namespace

Key::Key() = default;

bool Key::randomInit() {
  m_ecPrivateKey.Initialize(m_rng, CryptoPP::ASN1::secp256r1());
  usePrivateKey();
  return true;
}

void Key::setPrivateKey(const dev::utils::bytes<32>& k) {
  m_ecPrivateKey = hexToPrivateKey(k.toString(false));
  usePrivateKey();
}

void Key::usePrivateKey() {
  privateKey = dev::utils::bytes<32>(privateKeyHex(m_ecPrivateKey));
  const CryptoPP::Integer& x = m_ecPrivateKey.GetPrivateExponent();
  m_canSign = x.IsPositive() && x < m_ecPrivateKey.GetGroupParameters().GetSubgroupOrder();
  if (!m_canSign) {
    // No key pair exists for this exponent.
    publicKey = dev::utils::bytes<64>();
    m_canVerify = false;
    return;
  }
  m_ecPrivateKey.MakePublicKey(m_ecPublicKey);
  m_signer = Signer(m_ecPrivateKey);
  // Tables of multiples of the base point make k*G several times cheaper.
  m_signer.AccessKey().Precompute();
  usePublicKey();
}

void Key::setPublicKey(const dev::utils::bytes<64>& p) {
  m_ecPublicKey = hexToPublicKey(p.toString(false));
  usePublicKey();
}

void Key::usePublicKey() {
  publicKey = dev::utils::bytes<64>(publicKeyHex(m_ecPublicKey));
  m_canVerify = onCurve(m_ecPublicKey);
  if (!m_canVerify) return;
  m_verifier = Verifier(m_ecPublicKey);
  // Tables for both the base point and the public point.
  m_verifier.AccessKey().Precompute();
}

dev::utils::bytes<64> Key::sign(const dev::utils::bytes<32>& hash) {
  dev::utils::bytes<64> result;
  if (!m_canSign) return result;
  m_signer.SignMessage(m_rng, hash.data(), hash.size(), result.data());
  return result;
}

bool Key::verify(const dev::utils::bytes<64>& signature, const dev::utils::bytes<32>& hash) {
  return m_canVerify &&
         m_verifier.VerifyMessage(hash.data(), hash.size(), signature.data(), signature.size());
}

bool Key::verifyExternal(const dev::utils::bytes<64>& signature, const dev::utils::bytes<32>& hash,
                         const dev::utils::bytes<64>& p) {
  const PublicKey key = hexToPublicKey(p.toString(false));
  if (!onCurve(key)) return false;
  Verifier external(key);
  return external.VerifyMessage(hash.data(), hash.size(), signature.data(), signature.size());
}

dev::utils::bytes<32> Key::hash(const unsigned char* data, size_t length) {
  return sha256Digest(data, length);
}

dev::utils::bytes<32> Key::sha256(const unsigned char* data, size_t length) {
  return sha256Digest(data, length);
}

// The library dereferences missing curve parameters of an empty key object,
// so a key that is not usable is refused before it gets there.
const PublicKey& Key::encryptionKey() const {
  if (!m_canVerify) throw CryptoPP::InvalidArgument("Key: no valid public key to encrypt with");
  return m_ecPublicKey;
}

const PrivateKey& Key::decryptionKey() const {
  if (!m_canSign) throw CryptoPP::InvalidArgument("Key: no valid private key to decrypt with");
  return m_ecPrivateKey;
}

std::string Key::encrypt(const std::string& plaintext) const {
  return dev::crypto::encrypt(encryptionKey(), plaintext);
}

std::string Key::encryptToHex(const std::string& plaintext) const {
  return dev::crypto::encryptToHex(encryptionKey(), plaintext);
}

std::string Key::decrypt(const std::string& ciphertext) const {
  return dev::crypto::decrypt(decryptionKey(), ciphertext);
}

std::string Key::decryptFromHex(const std::string& hexCiphertext) const {
  return dev::crypto::decryptFromHex(decryptionKey(), hexCiphertext);
}

}  // namespace crypto
}  // namespace dev

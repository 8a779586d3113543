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
  ecPrivateKey.Initialize(rng, CryptoPP::ASN1::secp256r1());
  usePrivateKey();
  return true;
}

void Key::setPrivateKey(const dev::utils::bytes<32>& k) {
  ecPrivateKey = hexToPrivateKey(k.toString(false));
  usePrivateKey();
}

void Key::usePrivateKey() {
  privateKey = dev::utils::bytes<32>(privateKeyHex(ecPrivateKey));
  const CryptoPP::Integer& x = ecPrivateKey.GetPrivateExponent();
  canSign = x.IsPositive() && x < ecPrivateKey.GetGroupParameters().GetSubgroupOrder();
  if (!canSign) {
    // No key pair exists for this exponent.
    publicKey = dev::utils::bytes<64>();
    canVerify = false;
    return;
  }
  ecPrivateKey.MakePublicKey(ecPublicKey);
  signer = Signer(ecPrivateKey);
  // Tables of multiples of the base point make k*G several times cheaper.
  signer.AccessKey().Precompute();
  usePublicKey();
}

void Key::setPublicKey(const dev::utils::bytes<64>& p) {
  ecPublicKey = hexToPublicKey(p.toString(false));
  usePublicKey();
}

void Key::usePublicKey() {
  publicKey = dev::utils::bytes<64>(publicKeyHex(ecPublicKey));
  canVerify = onCurve(ecPublicKey);
  if (!canVerify) return;
  verifier = Verifier(ecPublicKey);
  // Tables for both the base point and the public point.
  verifier.AccessKey().Precompute();
}

dev::utils::bytes<64> Key::sign(const dev::utils::bytes<32>& hash) {
  dev::utils::bytes<64> result;
  if (!canSign) return result;
  signer.SignMessage(rng, hash.data(), hash.size(), result.data());
  return result;
}

bool Key::verify(const dev::utils::bytes<64>& signature, const dev::utils::bytes<32>& hash) {
  return canVerify &&
         verifier.VerifyMessage(hash.data(), hash.size(), signature.data(), signature.size());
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

void Key::fileToPrivateKey(const boost::filesystem::path& path) {
  const std::string content = dev::utils::readFile(path);
  if (content.empty()) return;
  setPrivateKey(dev::utils::bytes<32>(content));
}

std::string Key::encrypt(const std::string& plaintext) const {
  return dev::crypto::encrypt(ecPublicKey, plaintext);
}

std::string Key::encryptToHex(const std::string& plaintext) const {
  return dev::crypto::encryptToHex(ecPublicKey, plaintext);
}

std::string Key::decrypt(const std::string& ciphertext) const {
  return dev::crypto::decrypt(ecPrivateKey, ciphertext);
}

std::string Key::decryptFromHex(const std::string& hexCiphertext) const {
  return dev::crypto::decryptFromHex(ecPrivateKey, hexCiphertext);
}

}  // namespace crypto
}  // namespace dev

#include "crypto/qe_crypto_card/qe_key.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "utils/utils.h"

namespace dev {
namespace crypto {

LKey::LKey(const std::string& devicePath, const std::string& user, const std::string& pin,
           const int& keyIndex)
    : ownCard(new qe_crypto_card(devicePath)), card(ownCard.get()), keyIndex(keyIndex) {
  login(user, pin);
}

LKey::LKey(qe_crypto_card* card, const std::string& user, const std::string& pin,
           const int& keyIndex)
    : card(card), keyIndex(keyIndex) {
  login(user, pin);
}

LKey::LKey(const std::string& directory, const std::string& prefix, const std::string& user,
           const std::string& pin, const int& keyIndex)
    : ownCard(new qe_crypto_card(directory, prefix)), card(ownCard.get()), keyIndex(keyIndex) {
  login(user, pin);
}

LKey::~LKey() {
  if (card != nullptr && !loginHandle.empty()) card->cc_logout(loginHandle);
}

void LKey::login(const std::string& user, const std::string& pin) {
  privateKeyRaw = qe_crypto_card::sm2PrivateKeyBytesToRaw(privateKey);
  publicKeyRaw = qe_crypto_card::sm2PublicKeyBytesToRaw(publicKey);
  if (card != nullptr) loginHandle = card->cc_login(user, pin);
}

bool LKey::randomInit() {
  if (card == nullptr) return false;
  const auto blocks = card->cc_gen_sm2_keypair(loginHandle);
  try {
    const auto priv = qe_crypto_card::sm2PrivateKeyRawToBytes(blocks.second);
    const auto pub = qe_crypto_card::sm2PublicKeyRawToBytes(blocks.first);
    privateKey = priv;
    publicKey = pub;
  } catch (const std::invalid_argument&) {
    return false;
  }
  privateKeyRaw = qe_crypto_card::sm2PrivateKeyBytesToRaw(privateKey);
  publicKeyRaw = qe_crypto_card::sm2PublicKeyBytesToRaw(publicKey);
  return true;
}

void LKey::setPrivateKey(const dev::utils::bytes<32>& key) {
  privateKey = key;
  privateKeyRaw = qe_crypto_card::sm2PrivateKeyBytesToRaw(privateKey);
}

void LKey::setPublicKey(const dev::utils::bytes<64>& key) {
  publicKey = key;
  publicKeyRaw = qe_crypto_card::sm2PublicKeyBytesToRaw(publicKey);
}

dev::utils::bytes<64> LKey::sign(const dev::utils::bytes<32>& hash) {
  if (card == nullptr) return {};
  const CardBytes answer =
      card->cc_sm2_internal_sign(loginHandle, keyIndex, hash.data(), hash.size());
  if (answer.size() < 112) return {};
  return qe_crypto_card::sm2SignatureRawToBytes(answer);
}

bool LKey::verify(const dev::utils::bytes<64>& signature, const dev::utils::bytes<32>& hash) {
  if (card == nullptr) return false;
  const CardBytes answer =
      card->cc_sm2_internal_verify(loginHandle, keyIndex, hash.data(), hash.size(),
                                   qe_crypto_card::sm2SignatureBytesToRaw(signature));
  return answer.size() == 1 && answer[0] == 0;
}

bool LKey::verifyExternal(const dev::utils::bytes<64>& signature, const dev::utils::bytes<32>& hash,
                          const dev::utils::bytes<64>& p) {
  return software.verifyExternal(signature, hash, p);
}

dev::utils::bytes<32> LKey::hash(const unsigned char* data, size_t length) {
  return sm3(this, data, length);
}

dev::utils::bytes<32> LKey::sm3(const LKey* key, const unsigned char* data, size_t length) {
  dev::utils::bytes<32> digest;
  if (key == nullptr || key->card == nullptr) return digest;
  const CardBytes answer = key->card->cc_sm3_hash(key->loginHandle, data, length);
  std::copy_n(answer.begin(), std::min<size_t>(answer.size(), 32), digest.begin());
  return digest;
}

void LKey::fileToPrivateKey(const boost::filesystem::path& path) {
  const std::string content = dev::utils::readFile(path);
  if (content.empty()) return;
  setPrivateKey(dev::utils::bytes<32>(content));
}

uint32_t LKey::storageKeyToCard() const {
  if (card == nullptr) return c_storageFailed;
  const CardBytes answer =
      card->cc_storage_sm2_key(loginHandle, qe_crypto_card::sm2PublicKeyBytesToRaw(publicKey),
                               qe_crypto_card::sm2PrivateKeyBytesToRaw(privateKey));
  if (answer.size() < 4) return c_storageFailed;
  const uint32_t result =
      static_cast<uint32_t>(answer[0]) | (static_cast<uint32_t>(answer[1]) << 8) |
      (static_cast<uint32_t>(answer[2]) << 16) | (static_cast<uint32_t>(answer[3]) << 24);
  if (result == c_cardNotEnoughKeySpace) {
    std::cerr << "Error: NOT_ENOUGH_KEYS_SPACE" << std::endl;
  }
  return result;
}

}  // namespace crypto
}  // namespace dev

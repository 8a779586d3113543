/*
 * Runs SM2 signing, signature checks and SM3 hashing on a crypto card under one login handle,
 * obtained at construction and given back at destruction. Signing and checking name a key slot,
 * while the key pair held in memory is separate and reaches the card only when it is stored.
 * Whatever changes a held key also rebuilds its raw copy, so the two forms stay equal. A null card
 * is accepted: card operations then return their failure value, while software verification still
 * works.
 */
#include "crypto/qe_crypto_card/qe_key.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "utils/utils.h"

namespace dev {
namespace crypto {

// m_card can be read from m_ownCard because m_ownCard is declared first, and members are
// initialised in declaration order.
LKey::LKey(const std::string& devicePath, const std::string& user, const std::string& pin,
           const int& keyIndex)
    : m_ownCard(new qe_crypto_card(devicePath)), m_card(m_ownCard.get()), m_keyIndex(keyIndex) {
  login(user, pin);
}

// m_ownCard stays empty here, so destruction logs out but does not delete the caller's card.
LKey::LKey(qe_crypto_card* card, const std::string& user, const std::string& pin,
           const int& keyIndex)
    : m_card(card), m_keyIndex(keyIndex) {
  login(user, pin);
}

LKey::LKey(const std::string& directory, const std::string& prefix, const std::string& user,
           const std::string& pin, const int& keyIndex)
    : m_ownCard(new qe_crypto_card(directory, prefix)),
      m_card(m_ownCard.get()),
      m_keyIndex(keyIndex) {
  login(user, pin);
}

LKey::~LKey() {
  // The logout runs in the destructor body, before the members are destroyed, so a card owned by
  // the key still exists.
  if (m_card != nullptr && !m_loginHandle.empty()) m_card->cc_logout(m_loginHandle);
}

void LKey::login(const std::string& user, const std::string& pin) {
  m_privateKeyRaw = qe_crypto_card::sm2PrivateKeyBytesToRaw(privateKey);
  m_publicKeyRaw = qe_crypto_card::sm2PublicKeyBytesToRaw(publicKey);
  if (m_card != nullptr) m_loginHandle = m_card->cc_login(user, pin);
}

bool LKey::randomInit() {
  if (m_card == nullptr) return false;
  const auto blocks = m_card->cc_gen_sm2_keypair(m_loginHandle);
  // Both halves are converted into locals before either field is assigned, so a block the
  // conversion rejects leaves the old pair whole.
  try {
    const auto priv = qe_crypto_card::sm2PrivateKeyRawToBytes(blocks.second);
    const auto pub = qe_crypto_card::sm2PublicKeyRawToBytes(blocks.first);
    privateKey = priv;
    publicKey = pub;
  } catch (const std::invalid_argument&) {
    return false;
  }
  m_privateKeyRaw = qe_crypto_card::sm2PrivateKeyBytesToRaw(privateKey);
  m_publicKeyRaw = qe_crypto_card::sm2PublicKeyBytesToRaw(publicKey);
  return true;
}

void LKey::setPrivateKey(const dev::utils::bytes<32>& key) {
  privateKey = key;
  m_privateKeyRaw = qe_crypto_card::sm2PrivateKeyBytesToRaw(privateKey);
}

void LKey::setPublicKey(const dev::utils::bytes<64>& key) {
  publicKey = key;
  m_publicKeyRaw = qe_crypto_card::sm2PublicKeyBytesToRaw(publicKey);
}

dev::utils::bytes<64> LKey::sign(const dev::utils::bytes<32>& hash) {
  if (m_card == nullptr) return {};
  const CardBytes answer =
      m_card->cc_sm2_internal_sign(m_loginHandle, m_keyIndex, hash.data(), hash.size());
  if (answer.size() < 112) return {};
  return qe_crypto_card::sm2SignatureRawToBytes(answer);
}

bool LKey::verify(const dev::utils::bytes<64>& signature, const dev::utils::bytes<32>& hash) {
  if (m_card == nullptr) return false;
  const CardBytes answer =
      m_card->cc_sm2_internal_verify(m_loginHandle, m_keyIndex, hash.data(), hash.size(),
                                     qe_crypto_card::sm2SignatureBytesToRaw(signature));
  // Only a single zero byte counts as valid; an empty or longer answer is a failed check.
  return answer.size() == 1 && answer[0] == 0;
}

bool LKey::verifyExternal(const dev::utils::bytes<64>& signature, const dev::utils::bytes<32>& hash,
                          const dev::utils::bytes<64>& p) {
  return m_software.verifyExternal(signature, hash, p);
}

dev::utils::bytes<32> LKey::hash(const unsigned char* data, size_t length) {
  return sm3(this, data, length);
}

dev::utils::bytes<32> LKey::sm3(const LKey* key, const unsigned char* data, size_t length) {
  dev::utils::bytes<32> digest;
  if (key == nullptr || key->m_card == nullptr) return digest;
  const CardBytes answer = key->m_card->cc_sm3_hash(key->m_loginHandle, data, length);
  // Copies at most 32 bytes, so a longer answer cannot overrun the digest and a short one leaves
  // the tail at its initial value.
  std::copy_n(answer.begin(), std::min<size_t>(answer.size(), 32), digest.begin());
  return digest;
}

void LKey::fileToPrivateKey(const boost::filesystem::path& path) {
  const std::string content = dev::utils::readFile(path);
  if (content.empty()) return;
  setPrivateKey(dev::utils::bytes<32>(content));
}

uint32_t LKey::storageKeyToCard() const {
  if (m_card == nullptr) return c_storageFailed;
  const CardBytes answer =
      m_card->cc_storage_sm2_key(m_loginHandle, qe_crypto_card::sm2PublicKeyBytesToRaw(publicKey),
                                 qe_crypto_card::sm2PrivateKeyBytesToRaw(privateKey));
  if (answer.size() < 4) return c_storageFailed;
  // The casts come before the shifts so that a top byte of 0x80 or more does not overflow a signed
  // int. Bytes 01 02 00 00 give 1 + 2 * 256 = 513.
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

#include "crypto/qe_crypto_card/qe_crypto_card.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace dev {
namespace crypto {

namespace {

// Copies the 32-byte big-endian number into the block at `offset`, least
// significant byte first.
void putReversed(CardBytes& block, size_t offset, const uint8_t* number) {
  std::reverse_copy(number, number + 32, block.begin() + static_cast<std::ptrdiff_t>(offset));
}

void getReversed(const unsigned char* block, size_t offset, uint8_t* number) {
  std::reverse_copy(block + offset, block + offset + 32, number);
}

CardBytes pointBlock(uint8_t tag, const uint8_t* first, const uint8_t* second) {
  CardBytes block(c_cardPublicBlockSize, 0);
  block[0] = tag;
  putReversed(block, 4, first);
  block[76] = tag;
  putReversed(block, 80, second);
  return block;
}

}  // namespace

qe_crypto_card::qe_crypto_card(const std::string& devicePath, qe_LinkTimeouts timeouts)
    : m_connector(new qe_crypto_card_connector(timeouts)) {
  m_connector->openDevice(devicePath);
}

qe_crypto_card::qe_crypto_card(const std::string& directory, const std::string& prefix,
                               qe_LinkTimeouts timeouts)
    : m_connector(new qe_crypto_card_connector(directory, prefix, timeouts)) {}

qe_crypto_card::~qe_crypto_card() {
  // Wakes a request still waiting, then lets it leave before the link goes.
  m_connector->shutdown();
  std::lock_guard<std::mutex> lock(m_cardLock);
  m_connector.reset();
}

bool qe_crypto_card::accept(const CardBytes& raw, const char* command, CardBytes* payload) {
  // An empty answer has been reported by the link already.
  if (raw.empty()) return false;
  const qe_SerialFrame frame(raw.data(), raw.size());
  if (frame.command != commandMap.at(command)) {
    std::cerr << "Invaild frame: command " << static_cast<int>(raw.size() > 3 ? raw[3] : 0) << ", "
              << raw.size() << " bytes" << std::endl;
    return false;
  }
  payload->assign(frame.payload.get(), frame.payload.get() + frame.length);
  return true;
}

CardBytes qe_crypto_card::cc_login(const std::string& user, const std::string& pin) {
  std::lock_guard<std::mutex> lock(m_cardLock);
  CardBytes payload;
  accept(cc_login_api(m_connector.get(), user, pin), "login", &payload);
  return payload;
}

bool qe_crypto_card::cc_logout(const CardBytes& handle) {
  std::lock_guard<std::mutex> lock(m_cardLock);
  CardBytes payload;
  return accept(cc_logout_api(m_connector.get(), handle), "logout", &payload);
}

CardBytes qe_crypto_card::cc_get_device_info(const CardBytes& handle) {
  std::lock_guard<std::mutex> lock(m_cardLock);
  CardBytes payload;
  if (!accept(cc_get_device_info_api(m_connector.get(), handle), "get_device_info", &payload)) {
    return {};
  }
  payload.resize(c_cardDeviceInfoSize, 0);
  return payload;
}

std::pair<CardBytes, CardBytes> qe_crypto_card::cc_gen_sm2_keypair(const CardBytes& handle) {
  std::lock_guard<std::mutex> lock(m_cardLock);
  CardBytes payload;
  if (!accept(cc_gen_sm2_keypair_api(m_connector.get(), handle), "gen_keypair_ecc", &payload)) {
    return {};
  }
  if (payload.size() < c_cardPublicBlockSize + c_cardPrivateBlockSize) {
    std::cerr << "Short answer to gen_keypair_ecc: " << payload.size() << " bytes" << std::endl;
    return {};
  }
  const auto split = payload.begin() + c_cardPublicBlockSize;
  return {CardBytes(payload.begin(), split), CardBytes(split, split + c_cardPrivateBlockSize)};
}

CardBytes qe_crypto_card::cc_storage_sm2_key(const CardBytes& handle, const CardBytes& publicBlock,
                                             const CardBytes& privateBlock) {
  std::lock_guard<std::mutex> lock(m_cardLock);
  CardBytes payload;
  accept(cc_storage_sm2_key_api(m_connector.get(), handle, publicBlock, privateBlock),
         "storage_ecckey", &payload);
  return payload;
}

CardBytes qe_crypto_card::cc_destroy_key(const CardBytes& handle, int32_t keyIndex) {
  std::lock_guard<std::mutex> lock(m_cardLock);
  CardBytes payload;
  accept(cc_destroy_key_api(m_connector.get(), handle, keyIndex), "destroy_key", &payload);
  return payload;
}

CardBytes qe_crypto_card::cc_destroy_all_key(const CardBytes& handle) {
  return cc_destroy_key(handle, c_cardAllKeys);
}

CardBytes qe_crypto_card::cc_sm2_internal_sign(const CardBytes& handle, int32_t keyIndex,
                                               const unsigned char* data, size_t length) {
  std::lock_guard<std::mutex> lock(m_cardLock);
  CardBytes payload;
  accept(cc_sm2_internal_sign_api(m_connector.get(), handle, keyIndex, data, length),
         "internalSign_ecc", &payload);
  return payload;
}

CardBytes qe_crypto_card::cc_ecc_internal_sign(const CardBytes& handle, int32_t keyIndex,
                                               const unsigned char* data, size_t length) {
  std::lock_guard<std::mutex> lock(m_cardLock);
  CardBytes payload;
  accept(cc_ecc_internal_sign_api(m_connector.get(), handle, keyIndex, data, length),
         "internalSign_ecc", &payload);
  return payload;
}

CardBytes qe_crypto_card::cc_sm2_internal_verify(const CardBytes& handle, int32_t keyIndex,
                                                 const unsigned char* data, size_t length,
                                                 const CardBytes& signatureBlock) {
  std::lock_guard<std::mutex> lock(m_cardLock);
  CardBytes payload;
  accept(
      cc_sm2_internal_verify_api(m_connector.get(), handle, keyIndex, data, length, signatureBlock),
      "internalVerify_ecc", &payload);
  return payload;
}

CardBytes qe_crypto_card::cc_ecc_internal_verify(const CardBytes& handle, int32_t keyIndex,
                                                 const unsigned char* data, size_t length,
                                                 const CardBytes& signatureBlock) {
  std::lock_guard<std::mutex> lock(m_cardLock);
  CardBytes payload;
  accept(
      cc_ecc_internal_verify_api(m_connector.get(), handle, keyIndex, data, length, signatureBlock),
      "internalVerify_ecc", &payload);
  return payload;
}

CardBytes qe_crypto_card::cc_hash(const CardBytes& handle, uint32_t algorithm,
                                  const unsigned char* data, size_t length) {
  // handle, context and the data length come before the data in an update.
  const size_t fixed = handle.size() + std::tuple_size<HASH_TypeDef>::value + 4;
  if (fixed >= c_maxFramePayload) return {};
  const size_t chunk = c_maxFramePayload - fixed;

  std::lock_guard<std::mutex> lock(m_cardLock);
  HASH_TypeDef context{};
  CardBytes payload;
  const uint32_t which = algorithm == c_cardHashSm3 ? c_cardHashSm3 : c_cardHashSha256;
  if (!accept(hash_init(m_connector.get(), handle, which), "hash_init", &payload)) return {};
  std::copy_n(payload.begin(), std::min(payload.size(), context.size()), context.begin());
  size_t offset = 0;
  do {
    const size_t n = std::min(chunk, length - offset);
    if (!accept(hash_update(m_connector.get(), handle, context, data + offset, n), "hash_update",
                &payload)) {
      return {};
    }
    context.fill(0);
    std::copy_n(payload.begin(), std::min(payload.size(), context.size()), context.begin());
    offset += n;
  } while (offset < length);
  if (!accept(hash_final(m_connector.get(), handle, context), "hash_final", &payload)) return {};
  return payload;
}

CardBytes qe_crypto_card::cc_sm3_hash(const CardBytes& handle, const unsigned char* data,
                                      size_t length) {
  return cc_hash(handle, c_cardHashSm3, data, length);
}

CardBytes qe_crypto_card::cc_sha256_hash(const CardBytes& handle, const unsigned char* data,
                                         size_t length) {
  return cc_hash(handle, c_cardHashSha256, data, length);
}

dev::utils::bytes<32> qe_crypto_card::sm2PrivateKeyRawToBytes(const unsigned char* raw,
                                                              size_t length) {
  if (raw == nullptr || length < 36) {
    throw std::invalid_argument("privateKeyRawToBytes: Invalid raw data");
  }
  dev::utils::bytes<32> key;
  getReversed(raw, 4, key.data());
  return key;
}

dev::utils::bytes<64> qe_crypto_card::sm2PublicKeyRawToBytes(const unsigned char* raw,
                                                             size_t length) {
  if (raw == nullptr || length < 112) {
    throw std::invalid_argument("publicKeyRawToBytes: Invalid raw data");
  }
  dev::utils::bytes<64> key;
  getReversed(raw, 4, key.data());
  getReversed(raw, 80, key.data() + 32);
  return key;
}

CardBytes qe_crypto_card::sm2PrivateKeyBytesToRaw(const dev::utils::bytes<32>& key) {
  CardBytes block(c_cardPrivateBlockSize, 0);
  block[0] = 8;
  putReversed(block, 4, key.data());
  return block;
}

CardBytes qe_crypto_card::sm2PublicKeyBytesToRaw(const dev::utils::bytes<64>& key) {
  return pointBlock(1, key.data(), key.data() + 32);
}

CardBytes qe_crypto_card::sm2SignatureBytesToRaw(const dev::utils::bytes<64>& signature) {
  return pointBlock(8, signature.data(), signature.data() + 32);
}

dev::utils::bytes<64> qe_crypto_card::sm2SignatureRawToBytes(const CardBytes& raw) {
  if (raw.size() < 112) throw std::invalid_argument("signatureRawToBytes: Invalid raw data");
  dev::utils::bytes<64> signature;
  getReversed(raw.data(), 4, signature.data());
  getReversed(raw.data(), 80, signature.data() + 32);
  return signature;
}

}  // namespace crypto
}  // namespace dev

// The crypto card: owns the connector to one card, serialises requests,
// checks each answer against the command it answers and returns its payload;
// converts keys and signatures between the key interface's layout (32-byte
// big-endian numbers) and the card's blocks (the same numbers least
// significant byte first).
//
// Card blocks (all other bytes zero):
//   private key block, 74 bytes:  byte 0 = 8, bytes 4-35 the key
//   public key block, 148 bytes:  byte 0 = 1, bytes 4-35 X, byte 76 = 1, bytes 80-111 Y
//   signature block, 148 bytes:   byte 0 = 8, bytes 4-35 r, byte 76 = 8, bytes 80-111 s
//   signature answer, >= 112 bytes: bytes 4-35 r, bytes 80-111 s
//
// A request method returns the answer payload, or its failure result when
// the link gave no answer or the answer failed validation or carried another
// command's code; a rejected answer is reported on standard error by its code
// and size, never by its content.
//
// Thread-safety: one card may be shared by several threads (and keys); each
// exchange, and the three exchanges of a hash, hold the card's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "crypto/qe_crypto_card/qe_crypto_card_api.h"
#include "crypto/qe_crypto_card/qe_crypto_card_connector.h"
#include "utils/bytes.h"

namespace dev {
namespace crypto {

namespace detail {
inline std::unordered_map<std::string, uint8_t> makeCommandMap() {
  std::unordered_map<std::string, uint8_t> map;
  map.max_load_factor(1.0f);
  map.insert({{"invalid", 0},
              {"login", 1},
              {"logout", 2},
              {"change_password", 3},
              {"get_device_info", 4},
              {"generate_rand", 5},
              {"gen_keypair_ecc", 6},
              {"storage_ecckey", 7},
              {"destroy_key", 8},
              {"internalSign_ecc", 9},
              {"internalVerify_ecc", 10},
              {"internalDecrypt_ecc", 11},
              {"externalEncrypt_ecc", 12},
              {"storage_symkey", 13},
              {"encrypt", 14},
              {"decrypt", 15},
              {"hash_init", 16},
              {"hash_update", 17},
              {"hash_final", 18}});
  return map;
}
}  // namespace detail

// Command name to command code. Every unit that includes this header holds
// its own identical copy, built during its static initialisation. Read it
// with at() only.
static const std::unordered_map<std::string, uint8_t> commandMap = detail::makeCommandMap();

// The first four bytes of a storage answer when the card has no free slot.
constexpr uint32_t c_cardNotEnoughKeySpace = 0x01000103;

class qe_crypto_card {
 public:
  // Opens the device at `devicePath`; the card is unusable (every request
  // fails at once) when that fails.
  explicit qe_crypto_card(const std::string& devicePath, qe_LinkTimeouts timeouts = {});
  // Opens the first entry of `directory` named with `prefix`; logs FATAL
  // when there is none.
  qe_crypto_card(const std::string& directory, const std::string& prefix,
                 qe_LinkTimeouts timeouts = {});
  // Fails a request still waiting, then closes the link.
  ~qe_crypto_card();
  qe_crypto_card(const qe_crypto_card&) = delete;
  qe_crypto_card& operator=(const qe_crypto_card&) = delete;

  // The login handle; empty on failure.
  CardBytes cc_login(const std::string& user, const std::string& pin);
  bool cc_logout(const CardBytes& handle);
  // 80 bytes: the answer's first 80 bytes, zero-padded; empty on failure.
  CardBytes cc_get_device_info(const CardBytes& handle);
  // The public key block (148 bytes) and private key block (74 bytes) of a
  // new key pair that the card does not keep; two empty blocks on failure or
  // when the answer holds fewer than 222 bytes.
  std::pair<CardBytes, CardBytes> cc_gen_sm2_keypair(const CardBytes& handle);
  // The answer payload; empty on failure.
  CardBytes cc_storage_sm2_key(const CardBytes& handle, const CardBytes& publicBlock,
                               const CardBytes& privateBlock);
  CardBytes cc_destroy_key(const CardBytes& handle, int32_t keyIndex);
  CardBytes cc_destroy_all_key(const CardBytes& handle);
  // The signature answer; empty on failure.
  CardBytes cc_sm2_internal_sign(const CardBytes& handle, int32_t keyIndex,
                                 const unsigned char* data, size_t length);
  CardBytes cc_ecc_internal_sign(const CardBytes& handle, int32_t keyIndex,
                                 const unsigned char* data, size_t length);
  // The answer payload (one byte 0 when the signature is good); empty on
  // failure.
  CardBytes cc_sm2_internal_verify(const CardBytes& handle, int32_t keyIndex,
                                   const unsigned char* data, size_t length,
                                   const CardBytes& signatureBlock);
  CardBytes cc_ecc_internal_verify(const CardBytes& handle, int32_t keyIndex,
                                   const unsigned char* data, size_t length,
                                   const CardBytes& signatureBlock);
  // The digest through one hash context: init, as many updates as the data
  // needs (each within one frame), final. Empty on failure.
  CardBytes cc_hash(const CardBytes& handle, uint32_t algorithm, const unsigned char* data,
                    size_t length);
  CardBytes cc_sm3_hash(const CardBytes& handle, const unsigned char* data, size_t length);
  CardBytes cc_sha256_hash(const CardBytes& handle, const unsigned char* data, size_t length);

  // The link, for its settings and counters.
  qe_crypto_card_connector& link() { return *m_connector; }

  // Bytes 4-35 reversed. std::invalid_argument "privateKeyRawToBytes:
  // Invalid raw data" for a null or shorter block.
  static dev::utils::bytes<32> sm2PrivateKeyRawToBytes(const unsigned char* raw, size_t length);
  static dev::utils::bytes<32> sm2PrivateKeyRawToBytes(const CardBytes& raw) {
    return sm2PrivateKeyRawToBytes(raw.data(), raw.size());
  }
  // X from bytes 4-35 and Y from bytes 80-111, each reversed.
  // std::invalid_argument "publicKeyRawToBytes: Invalid raw data" for a null
  // or shorter block.
  static dev::utils::bytes<64> sm2PublicKeyRawToBytes(const unsigned char* raw, size_t length);
  static dev::utils::bytes<64> sm2PublicKeyRawToBytes(const CardBytes& raw) {
    return sm2PublicKeyRawToBytes(raw.data(), raw.size());
  }
  static CardBytes sm2PrivateKeyBytesToRaw(const dev::utils::bytes<32>& key);
  static CardBytes sm2PublicKeyBytesToRaw(const dev::utils::bytes<64>& key);
  // The signature block sent to verify.
  static CardBytes sm2SignatureBytesToRaw(const dev::utils::bytes<64>& signature);
  // r then s of a signature answer. std::invalid_argument
  // "signatureRawToBytes: Invalid raw data" for one of fewer than 112 bytes.
  static dev::utils::bytes<64> sm2SignatureRawToBytes(const CardBytes& raw);

 private:
  // Parses `raw` and returns its payload when it answers `command`;
  // otherwise reports it and returns false.
  static bool accept(const CardBytes& raw, const char* command, CardBytes* payload);

  std::mutex m_cardLock;
  std::unique_ptr<qe_crypto_card_connector> m_connector;
};

}  // namespace crypto
}  // namespace dev

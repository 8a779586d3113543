// The card's request layer: each function lays out the payload of one
// command, sends it as a frame on the connector and returns the answer frame,
// whole, or an empty vector when there is none (the reason is printed on
// standard error by the connector or by call).
//
// Every request after login starts its payload with the login handle. All
// 32-bit numbers are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/qe_crypto_card/qe_crypto_card_connector.h"

namespace dev {
namespace crypto {

using CardBytes = std::vector<unsigned char>;
// The card's hash context: opaque, received from the card and sent back
// unchanged with the next hash request.
using HASH_TypeDef = std::array<unsigned char, 84>;

// Algorithm numbers carried in payloads.
constexpr uint32_t c_cardAlgorithmEcc = 0;
constexpr uint32_t c_cardAlgorithmSm2 = 1;
constexpr uint32_t c_cardHashSm3 = 6;
constexpr uint32_t c_cardHashSha256 = 7;
// The slot number that means every slot.
constexpr int32_t c_cardAllKeys = 255;
// Card block sizes.
constexpr size_t c_cardPublicBlockSize = 148;
constexpr size_t c_cardPrivateBlockSize = 74;
constexpr size_t c_cardDeviceInfoSize = 80;

// Builds the frame of `command` (a name of commandMap) around the payload,
// sends it and waits for the answer. A payload above 65535 bytes is refused.
CardBytes call(qe_crypto_card_connector* connector, const unsigned char* payload, size_t length,
               const std::string& command);

// The user name's bytes immediately followed by the PIN's.
CardBytes cc_login_api(qe_crypto_card_connector* connector, const std::string& user,
                       const std::string& pin);
CardBytes cc_logout_api(qe_crypto_card_connector* connector, const CardBytes& handle);
CardBytes cc_get_device_info_api(qe_crypto_card_connector* connector, const CardBytes& handle);
// handle, algorithm.
CardBytes cc_gen_keypair_api(qe_crypto_card_connector* connector, const CardBytes& handle,
                             uint32_t algorithm);
CardBytes cc_gen_sm2_keypair_api(qe_crypto_card_connector* connector, const CardBytes& handle);
// handle, algorithm, public key block (148 bytes), private key block (74
// bytes); blocks of other sizes raise std::invalid_argument.
CardBytes cc_storage_key_api(qe_crypto_card_connector* connector, const CardBytes& handle,
                             uint32_t algorithm, const CardBytes& publicBlock,
                             const CardBytes& privateBlock);
CardBytes cc_storage_sm2_key_api(qe_crypto_card_connector* connector, const CardBytes& handle,
                                 const CardBytes& publicBlock, const CardBytes& privateBlock);
// handle, slot number (c_cardAllKeys for every slot).
CardBytes cc_destroy_key_api(qe_crypto_card_connector* connector, const CardBytes& handle,
                             int32_t keyIndex);
// handle, hash algorithm.
CardBytes hash_init(qe_crypto_card_connector* connector, const CardBytes& handle,
                    uint32_t algorithm);
CardBytes sm3_hash_init(qe_crypto_card_connector* connector, const CardBytes& handle);
CardBytes sha256_hash_init(qe_crypto_card_connector* connector, const CardBytes& handle);
// handle, context, data length, data.
CardBytes hash_update(qe_crypto_card_connector* connector, const CardBytes& handle,
                      const HASH_TypeDef& context, const unsigned char* data, size_t length);
CardBytes sha256_hash_update(qe_crypto_card_connector* connector, const CardBytes& handle,
                             const HASH_TypeDef& context, const unsigned char* data, size_t length);
// handle, context.
CardBytes hash_final(qe_crypto_card_connector* connector, const CardBytes& handle,
                     const HASH_TypeDef& context);
CardBytes sha256_hash_final(qe_crypto_card_connector* connector, const CardBytes& handle,
                            const HASH_TypeDef& context);
// handle, slot, algorithm, data length, data.
CardBytes cc_internal_sign_ecc_api(qe_crypto_card_connector* connector, const CardBytes& handle,
                                   uint32_t algorithm, int32_t keyIndex, const unsigned char* data,
                                   size_t length);
CardBytes cc_sm2_internal_sign_api(qe_crypto_card_connector* connector, const CardBytes& handle,
                                   int32_t keyIndex, const unsigned char* data, size_t length);
CardBytes cc_ecc_internal_sign_api(qe_crypto_card_connector* connector, const CardBytes& handle,
                                   int32_t keyIndex, const unsigned char* data, size_t length);
// handle, slot, algorithm, data length, data, signature block (148 bytes,
// any other size raises std::invalid_argument).
CardBytes cc_internal_verify_ecc_api(qe_crypto_card_connector* connector, const CardBytes& handle,
                                     uint32_t algorithm, int32_t keyIndex,
                                     const unsigned char* data, size_t length,
                                     const CardBytes& signatureBlock);
CardBytes cc_sm2_internal_verify_api(qe_crypto_card_connector* connector, const CardBytes& handle,
                                     int32_t keyIndex, const unsigned char* data, size_t length,
                                     const CardBytes& signatureBlock);
CardBytes cc_ecc_internal_verify_api(qe_crypto_card_connector* connector, const CardBytes& handle,
                                     int32_t keyIndex, const unsigned char* data, size_t length,
                                     const CardBytes& signatureBlock);

}  // namespace crypto
}  // namespace dev

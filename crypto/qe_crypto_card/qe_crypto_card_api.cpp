/*
 * Builds the payload of each card command and passes it through one path to the connector. The
 * functions that name an algorithm fix its number and forward to the general one, which appends
 * its fields to a Payload; send and call then look up the command code, frame the bytes and
 * exchange them. Nothing is kept between calls, so the caller carries the login handle and hash
 * context from one answer to the next request. The returned frame is neither parsed nor checked
 * here: a non-empty result means that an answer came, not that the command succeeded.
 */
#include "crypto/qe_crypto_card/qe_crypto_card_api.h"

#include <iostream>
#include <stdexcept>

#include "crypto/qe_crypto_card/qe_crypto_card.h"

namespace dev {
namespace crypto {

namespace {

// Lays a payload out field by field.
class Payload {
 public:
  // Appends at the end, so the order of the chained calls is the layout on the wire. A length of 0
  // adds nothing, even with a null pointer. The range must not lie inside bytes itself, because
  // the insert may reallocate it.
  Payload& add(const unsigned char* data, size_t length) {
    bytes.insert(bytes.end(), data, data + length);
    return *this;
  }
  Payload& add(const CardBytes& data) { return add(data.data(), data.size()); }
  // Shifting the bytes out one by one gives the same order on every host: 148 goes out as 94 00 00
  // 00 in hexadecimal.
  Payload& u32(uint32_t v) {
    const unsigned char le[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                 static_cast<unsigned char>(v >> 16),
                                 static_cast<unsigned char>(v >> 24)};
    return add(le, 4);
  }
  // The conversion keeps the two's complement bits, so 255 is sent as FF 00 00 00 and -1 as FF FF
  // FF FF.
  Payload& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }

  CardBytes bytes;
};

// Blocks travel without a length of their own, so a public block one byte short would shift the
// private block behind it. The exception leaves before anything is sent.
void requireSize(const CardBytes& block, size_t size, const char* what) {
  if (block.size() != size) {
    throw std::invalid_argument(std::string(what) + ": a block of " + std::to_string(size) +
                                " bytes is expected");
  }
}

CardBytes send(qe_crypto_card_connector* connector, const Payload& payload,
               const std::string& command) {
  return call(connector, payload.bytes.data(), payload.bytes.size(), command);
}

}  // namespace

CardBytes call(qe_crypto_card_connector* connector, const unsigned char* payload, size_t length,
               const std::string& command) {
  // An unknown name raises std::out_of_range here; operator[] would not even compile on the const
  // map.
  const uint8_t code = commandMap.at(command);
  // Tested before encodeFrame, which throws std::length_error at the same limit; here the caller
  // gets an empty result instead.
  if (length > c_maxFramePayload) {
    std::cerr << "Request too long for one frame: " << length << " bytes" << std::endl;
    return {};
  }
  if (connector == nullptr) {
    std::cerr << "Failed to send request" << std::endl;
    return {};
  }
  // The code goes in twice: inside the frame for the card, and to exchange, which matches the
  // answer against it. exchange also takes an answer with code 0, so the caller still has to
  // compare the code.
  return connector->exchange(encodeFrame(code, payload, length), code);
}

// The one request without a handle. Sizes come from size(), so no terminating zero is sent: "ab"
// and "12" make a payload of 4 bytes.
CardBytes cc_login_api(qe_crypto_card_connector* connector, const std::string& user,
                       const std::string& pin) {
  Payload p;
  p.add(reinterpret_cast<const unsigned char*>(user.data()), user.size());
  p.add(reinterpret_cast<const unsigned char*>(pin.data()), pin.size());
  return send(connector, p, "login");
}

CardBytes cc_logout_api(qe_crypto_card_connector* connector, const CardBytes& handle) {
  // The temporary Payload lives until the end of the full expression, so the reference that add
  // returns is still valid while send runs.
  return send(connector, Payload().add(handle), "logout");
}

CardBytes cc_get_device_info_api(qe_crypto_card_connector* connector, const CardBytes& handle) {
  return send(connector, Payload().add(handle), "get_device_info");
}

CardBytes cc_gen_keypair_api(qe_crypto_card_connector* connector, const CardBytes& handle,
                             uint32_t algorithm) {
  return send(connector, Payload().add(handle).u32(algorithm), "gen_keypair_ecc");
}

CardBytes cc_gen_sm2_keypair_api(qe_crypto_card_connector* connector, const CardBytes& handle) {
  return cc_gen_keypair_api(connector, handle, c_cardAlgorithmSm2);
}

CardBytes cc_storage_key_api(qe_crypto_card_connector* connector, const CardBytes& handle,
                             uint32_t algorithm, const CardBytes& publicBlock,
                             const CardBytes& privateBlock) {
  // Both blocks are checked before the payload is built. A valid request holds the handle plus 4 +
  // 148 + 74 = 226 bytes.
  requireSize(publicBlock, c_cardPublicBlockSize, "cc_storage_key_api");
  requireSize(privateBlock, c_cardPrivateBlockSize, "cc_storage_key_api");
  return send(connector, Payload().add(handle).u32(algorithm).add(publicBlock).add(privateBlock),
              "storage_ecckey");
}

CardBytes cc_storage_sm2_key_api(qe_crypto_card_connector* connector, const CardBytes& handle,
                                 const CardBytes& publicBlock, const CardBytes& privateBlock) {
  return cc_storage_key_api(connector, handle, c_cardAlgorithmSm2, publicBlock, privateBlock);
}

CardBytes cc_destroy_key_api(qe_crypto_card_connector* connector, const CardBytes& handle,
                             int32_t keyIndex) {
  return send(connector, Payload().add(handle).i32(keyIndex), "destroy_key");
}

// Starts a hash; updates and the final request follow. The connector locks each exchange singly,
// so a caller sharing the card must hold its own lock over the whole sequence.
CardBytes hash_init(qe_crypto_card_connector* connector, const CardBytes& handle,
                    uint32_t algorithm) {
  return send(connector, Payload().add(handle).u32(algorithm), "hash_init");
}

CardBytes sm3_hash_init(qe_crypto_card_connector* connector, const CardBytes& handle) {
  return hash_init(connector, handle, c_cardHashSm3);
}

CardBytes sha256_hash_init(qe_crypto_card_connector* connector, const CardBytes& handle) {
  return hash_init(connector, handle, c_cardHashSha256);
}

CardBytes hash_update(qe_crypto_card_connector* connector, const CardBytes& handle,
                      const HASH_TypeDef& context, const unsigned char* data, size_t length) {
  Payload p;
  // Handle, context and length share the frame with the data: with a 4-byte handle, 65535 - 4 - 84
  // - 4 leaves 65443 data bytes. A longer piece is not split here but refused by call, so a length
  // cut by the cast never reaches the card.
  p.add(handle).add(context.data(), context.size()).u32(static_cast<uint32_t>(length));
  p.add(data, length);
  return send(connector, p, "hash_update");
}

CardBytes sha256_hash_update(qe_crypto_card_connector* connector, const CardBytes& handle,
                             const HASH_TypeDef& context, const unsigned char* data,
                             size_t length) {
  // No algorithm number is sent, since hash_init has already given it; the request is the same for
  // either hash.
  return hash_update(connector, handle, context, data, length);
}

CardBytes hash_final(qe_crypto_card_connector* connector, const CardBytes& handle,
                     const HASH_TypeDef& context) {
  return send(connector, Payload().add(handle).add(context.data(), context.size()), "hash_final");
}

CardBytes sha256_hash_final(qe_crypto_card_connector* connector, const CardBytes& handle,
                            const HASH_TypeDef& context) {
  return hash_final(connector, handle, context);
}

CardBytes cc_internal_sign_ecc_api(qe_crypto_card_connector* connector, const CardBytes& handle,
                                   uint32_t algorithm, int32_t keyIndex, const unsigned char* data,
                                   size_t length) {
  Payload p;
  // The slot goes before the algorithm, the reverse of the parameter order. Slot 3, SM2 and 32
  // data bytes give 3, 1 and 32 as 4-byte numbers, then the data: 44 bytes after the handle.
  p.add(handle).i32(keyIndex).u32(algorithm).u32(static_cast<uint32_t>(length)).add(data, length);
  return send(connector, p, "internalSign_ecc");
}

CardBytes cc_sm2_internal_sign_api(qe_crypto_card_connector* connector, const CardBytes& handle,
                                   int32_t keyIndex, const unsigned char* data, size_t length) {
  return cc_internal_sign_ecc_api(connector, handle, c_cardAlgorithmSm2, keyIndex, data, length);
}

CardBytes cc_ecc_internal_sign_api(qe_crypto_card_connector* connector, const CardBytes& handle,
                                   int32_t keyIndex, const unsigned char* data, size_t length) {
  return cc_internal_sign_ecc_api(connector, handle, c_cardAlgorithmEcc, keyIndex, data, length);
}

CardBytes cc_internal_verify_ecc_api(qe_crypto_card_connector* connector, const CardBytes& handle,
                                     uint32_t algorithm, int32_t keyIndex,
                                     const unsigned char* data, size_t length,
                                     const CardBytes& signatureBlock) {
  // The signature block has the same 148-byte size as a public key block, hence the shared
  // constant. A bare 64-byte signature is rejected; it must be converted to a block first.
  requireSize(signatureBlock, c_cardPublicBlockSize, "cc_internal_verify_ecc_api");
  Payload p;
  p.add(handle).i32(keyIndex).u32(algorithm).u32(static_cast<uint32_t>(length)).add(data, length);
  // The data length sent before tells where this block starts: with 32 data bytes, at offset 44
  // after the handle.
  p.add(signatureBlock);
  return send(connector, p, "internalVerify_ecc");
}

CardBytes cc_sm2_internal_verify_api(qe_crypto_card_connector* connector, const CardBytes& handle,
                                     int32_t keyIndex, const unsigned char* data, size_t length,
                                     const CardBytes& signatureBlock) {
  return cc_internal_verify_ecc_api(connector, handle, c_cardAlgorithmSm2, keyIndex, data, length,
                                    signatureBlock);
}

CardBytes cc_ecc_internal_verify_api(qe_crypto_card_connector* connector, const CardBytes& handle,
                                     int32_t keyIndex, const unsigned char* data, size_t length,
                                     const CardBytes& signatureBlock) {
  // Differs from the SM2 call only in the algorithm number, 0 instead of 1. The verdict is inside
  // the returned frame, so a bad signature can also give a non-empty result.
  return cc_internal_verify_ecc_api(connector, handle, c_cardAlgorithmEcc, keyIndex, data, length,
                                    signatureBlock);
}

}  // namespace crypto
}  // namespace dev

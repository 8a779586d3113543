/*
 * Converts a transaction to and from JSON and protocol-buffer form. Outgoing bytes are written by
 * hand: writeProto fills a stack buffer, and both the serialized string and the hash are taken
 * from it, so they share one encoding. Incoming bytes are parsed into a message and then go
 * through fromProto, which checks widths before it copies. fillProto builds a message separately,
 * so a new field has to go into both writers.
 */
#include "core/Transaction.h"

#include <cstring>

#include "core/RecordHelpers.h"

namespace dev {
namespace core {

Transaction::Transaction(const Json::Value& v) : BlockbodyMeta(v) {
  if (const Json::Value* member = records::findMember(v, "data")) {
    // The number 12 is read as the text "12" and true as "true"; other types go to stringMember.
    if (member->isNumeric() || member->isBool()) {
      data = dev::utils::bytes<64>(member->asString());
    } else {
      data = dev::utils::bytes<64>(records::stringMember(*member, "data"));
    }
  }
}

Transaction::Transaction(const std::string& bytes) {
  TransactionProto message;
  if (!message.ParseFromString(bytes)) {
    (void)records::refuse("transaction", "bytes do not parse");
    return;
  }
  (void)fromProto(message);
}

Transaction::Transaction(const TransactionProto& message) { (void)fromProto(message); }

Json::Value Transaction::toJson() const {
  Json::Value v = BlockbodyMeta::toJson();
  v[Json::StaticString("data")] = records::hexJson(data, false);
  return v;
}

std::string Transaction::toJsonString() const { return BlockbodyMeta::toJsonString(); }

namespace {

// Tags of TransactionProto's fields: timestamp (1, varint), then public key,
// hash, signature and data (2 to 5, length-delimited).
constexpr unsigned char c_timestampTag = 0x08;
// A tag is the field number shifted left by three, plus wire type 2 for length-delimited: 2 << 3 |
// 2 = 0x12.
constexpr unsigned char c_publicKeyTag = 0x12;
constexpr unsigned char c_hashTag = 0x1a;
constexpr unsigned char c_signatureTag = 0x22;
constexpr unsigned char c_dataTag = 0x2a;

template <size_t N>
unsigned char* putFixed(unsigned char* p, unsigned char tag, const dev::utils::bytes<N>& value) {
  // From 128 on, a length needs a second varint byte, which c_maxProtoBytes does not count.
  static_assert(N < 128, "a one-byte length");
  *p++ = tag;
  *p++ = static_cast<unsigned char>(N);
  std::memcpy(p, value.data(), N);
  return p + N;
}

}  // namespace

size_t Transaction::writeProto(unsigned char* out, bool withSeal) const {
  unsigned char* p = out;
  if (timestamp != 0) {
    *p++ = c_timestampTag;
    // Seven bits a byte, lowest first, with the high bit set while more follow: 300 gives 0xac,
    // then 0x02.
    for (uint64_t v = timestamp;; v >>= 7) {
      if (v < 0x80) {
        *p++ = static_cast<unsigned char>(v);
        break;
      }
      *p++ = static_cast<unsigned char>(v | 0x80);
    }
  }
  p = putFixed(p, c_publicKeyTag, publicKey);
  // calculateHash leaves these two out, so the digest does not depend on a hash or signature
  // already stored.
  if (withSeal) {
    p = putFixed(p, c_hashTag, hash);
    p = putFixed(p, c_signatureTag, signature);
  }
  p = putFixed(p, c_dataTag, data);
  return static_cast<size_t>(p - out);
}

std::string Transaction::toProtoString(const bool& withSeal) const {
  unsigned char buffer[c_maxProtoBytes];
  return std::string(reinterpret_cast<const char*>(buffer), writeProto(buffer, withSeal));
}

dev::utils::bytes<32> Transaction::calculateHash(dev::crypto::KeyFace* key) const {
  unsigned char buffer[c_maxProtoBytes];
  return key->hash(buffer, writeProto(buffer, false));
}

bool Transaction::fromProto(const TransactionProto& message) {
  if (!records::commonWidthsOk("transaction", message, false) ||
      !records::widthOk<64>("transaction", "data", message.data(), false)) {
    return false;
  }
  readCommon(message);
  records::copyFixed(message.data(), data);
  return true;
}

TransactionProto* Transaction::toProto(const bool& withSeal) const {
  auto* message = new TransactionProto;
  fillProto(message, withSeal);
  return message;
}

void Transaction::fillProto(TransactionProto* message, bool withSeal) const {
  writeCommon(message, withSeal);
  message->set_data(data.data(), data.size());
}

}  // namespace core
}  // namespace dev

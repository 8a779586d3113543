/*
 * Converts a block header between its in-memory fields, JSON and the BlockheaderProto message.
 * Both protocol-buffer constructors go through fromProto and drop its result, so a refusal reaches
 * the caller of a constructor only as a default header. In the other direction toProto allocates a
 * message and fillProto chooses what goes into it. Each constructor defined here creates the
 * extra-data text, because toJson and fillProto dereference it without a null test.
 */
#include "core/Blockheader.h"

#include "core/RecordHelpers.h"
#include "utils/utils.h"

namespace dev {
namespace core {

using dev::utils::bytes;
using records::copyFixed;
using records::hexJson;
using records::stringMember;

Blockheader::Blockheader(unsigned long long height, unsigned long long index,
                         const bytes<64>& proposerPubKey)
    : m_height(height),
      m_index(index),
      m_proposerPubKey(proposerPubKey),
      m_extraData(std::make_shared<std::string>()),
      m_timestamp(dev::utils::nowSecondTimestamp()) {}

// On a const value, operator[] yields null for an absent key instead of inserting it. Members are
// read in declaration order, so with parentHash and hash both missing, parentHash raises first.
Blockheader::Blockheader(const Json::Value& v)
    : m_height(records::uint64Member(v["height"], "height")),
      m_index(records::uint64Member(v["index"], "index")),
      m_proposerPubKey(stringMember(v["proposerPubKey"], "proposerPubKey")),
      m_parentHash(stringMember(v["parentHash"], "parentHash")),
      m_hash(stringMember(v["hash"], "hash")),
      m_signature(stringMember(v["signature"], "signature")),
      m_extraData(std::make_shared<std::string>(stringMember(v["extraData"], "extraData"))),
      m_timestamp(records::uint64Member(v["timestamp"], "timestamp")) {}

Blockheader::Blockheader(const std::string& bytes) : m_extraData(std::make_shared<std::string>()) {
  BlockheaderProto message;
  if (!message.ParseFromString(bytes)) {
    (void)records::refuse("block header", "bytes do not parse");
    return;
  }
  (void)fromProto(message);
}

Blockheader::Blockheader(const BlockheaderProto& message)
    : m_extraData(std::make_shared<std::string>()) {
  (void)fromProto(message);
}

bool Blockheader::fromProto(const BlockheaderProto& message) {
  const char* const record = "block header";
  // All four widths are tested before the first assignment, which is what leaves the header
  // unchanged on refusal. The false lets an empty field through: a 63-byte signature refuses the
  // message, an absent one does not.
  if (!records::widthOk<64>(record, "proposerPubKey", message.proposerpubkey(), false) ||
      !records::widthOk<32>(record, "parentHash", message.parenthash(), false) ||
      !records::widthOk<32>(record, "hash", message.hash(), false) ||
      !records::widthOk<64>(record, "signature", message.signature(), false)) {
    return false;
  }
  m_height = message.height();
  m_index = message.index();
  copyFixed(message.proposerpubkey(), m_proposerPubKey);
  copyFixed(message.parenthash(), m_parentHash);
  copyFixed(message.hash(), m_hash);
  m_extraData = std::make_shared<std::string>(message.extradata());
  copyFixed(message.signature(), m_signature);
  m_timestamp = message.timestamp();
  return true;
}

Json::Value Blockheader::toJson() const {
  Json::Value v(Json::objectValue);
  v[Json::StaticString("height")] = Json::UInt64(m_height);
  v[Json::StaticString("index")] = Json::UInt64(m_index);
  v[Json::StaticString("proposerPubKey")] = hexJson(m_proposerPubKey, true);
  v[Json::StaticString("parentHash")] = hexJson(m_parentHash, true);
  v[Json::StaticString("hash")] = hexJson(m_hash, true);
  // The pointer pair carries the length, so a zero byte inside the text survives: "a", zero, "b"
  // stays three bytes, where a C string would end after one.
  v[Json::StaticString("extraData")] =
      Json::Value(m_extraData->data(), m_extraData->data() + m_extraData->size());
  v[Json::StaticString("signature")] = hexJson(m_signature, true);
  v[Json::StaticString("timestamp")] = Json::UInt64(m_timestamp);
  return v;
}

BlockheaderProto* Blockheader::toProto(const bool& withSeal) const {
  auto* message = new BlockheaderProto;
  fillProto(message, withSeal);
  return message;
}

void Blockheader::fillProto(BlockheaderProto* message, bool withSeal) const {
  message->set_height(m_height);
  message->set_index(m_index);
  message->set_proposerpubkey(m_proposerPubKey.data(), m_proposerPubKey.size());
  message->set_timestamp(m_timestamp);
  message->set_extradata(*m_extraData);
  message->set_parenthash(m_parentHash.data(), m_parentHash.size());
  // Without the seal both fields stay unset; fromProto still accepts such a message, since it lets
  // absent fields pass.
  if (withSeal) {
    message->set_hash(m_hash.data(), m_hash.size());
    message->set_signature(m_signature.data(), m_signature.size());
  }
}

}  // namespace core
}  // namespace dev

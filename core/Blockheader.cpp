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
    : height(height),
      index(index),
      proposerPubKey(proposerPubKey),
      extraData(std::make_shared<std::string>()),
      timestamp(dev::utils::nowSecondTimestamp()) {}

Blockheader::Blockheader(const Json::Value& v)
    : height(records::uint64Member(v["height"], "height")),
      index(records::uint64Member(v["index"], "index")),
      proposerPubKey(stringMember(v["proposerPubKey"], "proposerPubKey")),
      parentHash(stringMember(v["parentHash"], "parentHash")),
      hash(stringMember(v["hash"], "hash")),
      signature(stringMember(v["signature"], "signature")),
      extraData(std::make_shared<std::string>(stringMember(v["extraData"], "extraData"))),
      timestamp(records::uint64Member(v["timestamp"], "timestamp")) {}

Blockheader::Blockheader(const std::string& bytes) : extraData(std::make_shared<std::string>()) {
  BlockheaderProto message;
  if (!message.ParseFromString(bytes)) {
    LOG(WARNING) << "Refused block header: bytes do not parse";
    return;
  }
  (void)fromProto(message);
}

Blockheader::Blockheader(const BlockheaderProto& message)
    : extraData(std::make_shared<std::string>()) {
  (void)fromProto(message);
}

bool Blockheader::fromProto(const BlockheaderProto& message) {
  const char* const record = "block header";
  if (!records::widthOk<64>(record, "proposerPubKey", message.proposerpubkey(), false) ||
      !records::widthOk<32>(record, "parentHash", message.parenthash(), false) ||
      !records::widthOk<32>(record, "hash", message.hash(), false) ||
      !records::widthOk<64>(record, "signature", message.signature(), false)) {
    return false;
  }
  height = message.height();
  index = message.index();
  copyFixed(message.proposerpubkey(), proposerPubKey);
  copyFixed(message.parenthash(), parentHash);
  copyFixed(message.hash(), hash);
  extraData = std::make_shared<std::string>(message.extradata());
  copyFixed(message.signature(), signature);
  timestamp = message.timestamp();
  return true;
}

Json::Value Blockheader::toJson() const {
  Json::Value v(Json::objectValue);
  v[Json::StaticString("height")] = Json::UInt64(height);
  v[Json::StaticString("index")] = Json::UInt64(index);
  v[Json::StaticString("proposerPubKey")] = hexJson(proposerPubKey, true);
  v[Json::StaticString("parentHash")] = hexJson(parentHash, true);
  v[Json::StaticString("hash")] = hexJson(hash, true);
  v[Json::StaticString("extraData")] =
      Json::Value(extraData->data(), extraData->data() + extraData->size());
  v[Json::StaticString("signature")] = hexJson(signature, true);
  v[Json::StaticString("timestamp")] = Json::UInt64(timestamp);
  return v;
}

BlockheaderProto* Blockheader::toProto(const bool& withSeal) const {
  auto* message = new BlockheaderProto;
  fillProto(message, withSeal);
  return message;
}

void Blockheader::fillProto(BlockheaderProto* message, bool withSeal) const {
  message->set_height(height);
  message->set_index(index);
  message->set_proposerpubkey(proposerPubKey.data(), proposerPubKey.size());
  message->set_timestamp(timestamp);
  message->set_extradata(*extraData);
  message->set_parenthash(parentHash.data(), parentHash.size());
  if (withSeal) {
    message->set_hash(hash.data(), hash.size());
    message->set_signature(signature.data(), signature.size());
  }
}

}  // namespace core
}  // namespace dev

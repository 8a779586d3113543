#include "core/Transaction.h"

#include "core/RecordHelpers.h"

namespace dev {
namespace core {

Transaction::Transaction(const Json::Value& v) : BlockbodyMeta(v) {
  if (const Json::Value* member = records::findMember(v, "data")) {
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

std::string Transaction::toProtoString(const bool& withSeal) const {
  TransactionProto message;
  fillProto(&message, withSeal);
  return message.SerializeAsString();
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

/*
 * Converts a punishment between its fields, JSON and PunishProto, and checks the suspect's
 * signatures over the evidence. Raw bytes pass a structural walk, then the parser, then the width
 * checks of fromProto; a failure at any stage leaves a default punishment. Writing runs through
 * fillProto for both toProtoString and toProto. BlockbodyMeta handles the common members, and the
 * code here adds height, suspect key and evidence.
 */
#include "core/Punish.h"

#include "core/RecordHelpers.h"

namespace dev {
namespace core {

using dev::utils::bytes;

Punish::Punish(const bytes<32>& hash1, const bytes<64>& signature1, const bytes<32>& hash2,
               const bytes<64>& signature2)
    : evidence{{hash1, signature1}, {hash2, signature2}} {}

Punish::Punish(const Json::Value& v) : BlockbodyMeta(v) {
  if (const Json::Value* member = records::findMember(v, "height")) {
    height = records::uint64Member(*member, "height");
  }
  records::readHexMember(v, "suspectPublicKey", suspectPublicKey);
  const Json::Value* list = records::findMember(v, "evidence");
  if (list == nullptr || list->isNull()) return;
  if (!list->isArray()) Json::throwLogicError("member \"evidence\" must be an array or null");
  for (const Json::Value& pair : *list) {
    if (!pair.isArray()) Json::throwLogicError("an evidence entry must be an array");
    // Reading past the end of a const array yields null, so a one-element pair raises on the
    // signature; elements after the second are ignored.
    evidence.emplace_back(bytes<32>(records::stringMember(pair[0], "evidence hash")),
                          bytes<64>(records::stringMember(pair[1], "evidence signature")));
  }
}

Punish::Punish(const std::string& bytes) {
  // Walked first: the parser would build a record for every evidence entry,
  // however short.
  records::MessageWalk walk;
  const uint8_t* const data = reinterpret_cast<const uint8_t*>(bytes.data());
  records::walkMessage(records::MessageKind::Punish, data, data + bytes.size(), walk);
  std::string reason = records::walkRefusal(walk);
  PunishProto message;
  // The short circuit keeps the parser away from bytes the walk refused; otherwise the records the
  // walk guards against would be built anyway.
  if (reason.empty() && !message.ParseFromString(bytes)) reason = "bytes do not parse";
  if (!reason.empty()) {
    (void)records::refuse("punishment", reason);
    return;
  }
  (void)fromProto(message);
}

Punish::Punish(const PunishProto& message) { (void)fromProto(message); }

Json::Value Punish::toJson() const {
  Json::Value v = BlockbodyMeta::toJson();
  v[Json::StaticString("height")] = Json::UInt64(height);
  v[Json::StaticString("suspectPublicKey")] = records::hexJson(suspectPublicKey, true);
  // The member starts as null and becomes an array at the first append, so an empty list is
  // written as null, which the JSON constructor reads back as no evidence.
  Json::Value& list = v[Json::StaticString("evidence")];
  for (const auto& entry : evidence) {
    Json::Value pair(Json::arrayValue);
    pair.append(records::hexJson(entry.first, true));
    pair.append(records::hexJson(entry.second, true));
    list.append(std::move(pair));
  }
  return v;
}

std::string Punish::toJsonString() const { return BlockbodyMeta::toJsonString(); }

std::string Punish::toProtoString(const bool& withSeal) const {
  PunishProto message;
  fillProto(&message, withSeal);
  return message.SerializeAsString();
}

bool Punish::fromProto(const PunishProto& message) {
  if (!records::commonWidthsOk("punishment", message, false) ||
      !records::widthOk<64>("punishment", "suspectPublicKey", message.suspectpublickey(), false)) {
    return false;
  }
  // A separate pass before any write: were the third of three entries bad, a single loop would
  // already have appended two. The true demands the exact width, so an empty hash refuses here
  // while an empty suspect key passes above.
  for (const auto& entry : message.evidence()) {
    if (!records::widthOk<32>("punishment", "evidence hash", entry.key(), true) ||
        !records::widthOk<64>("punishment", "evidence signature", entry.value(), true)) {
      return false;
    }
  }
  readCommon(message);
  height = message.height();
  records::copyFixed(message.suspectpublickey(), suspectPublicKey);
  // Room for old and new entries together: a message with two entries read into a punishment that
  // holds two leaves four.
  evidence.reserve(evidence.size() + message.evidence_size());
  for (const auto& entry : message.evidence()) {
    evidence.emplace_back();
    records::copyFixed(entry.key(), evidence.back().first);
    records::copyFixed(entry.value(), evidence.back().second);
  }
  return true;
}

PunishProto* Punish::toProto(const bool& withSeal) const {
  auto* message = new PunishProto;
  fillProto(message, withSeal);
  return message;
}

void Punish::fillProto(PunishProto* message, bool withSeal) const {
  // withSeal affects only the common part; the evidence, its signatures included, is written
  // either way.
  writeCommon(message, withSeal);
  message->set_height(height);
  message->set_suspectpublickey(suspectPublicKey.data(), suspectPublicKey.size());
  message->mutable_evidence()->Reserve(static_cast<int>(evidence.size()));
  for (const auto& entry : evidence) {
    PunishProto::EvidenceProto* e = message->add_evidence();
    e->set_key(entry.first.data(), entry.first.size());
    e->set_value(entry.second.data(), entry.second.size());
  }
}

bool Punish::verifyEvidenceSeal(dev::crypto::KeyFace* key) const {
  for (const auto& entry : evidence) {
    // Pairs are stored hash first, while this call takes the signature first, hence second before
    // first.
    if (!key->verifyExternal(entry.second, entry.first, suspectPublicKey)) return false;
  }
  return true;
}

}  // namespace core
}  // namespace dev

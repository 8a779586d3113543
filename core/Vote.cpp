/*
 * Builds votes, fresh or from JSON or protocol-buffer form, and writes them back. Parsed bytes and
 * messages meet in fromProto; outgoing ones meet in fillProto, so both directions treat number and
 * proof alike. The two texts are kept without a hex prefix.
 */
#include "core/Vote.h"

#include "core/RecordHelpers.h"
#include "utils/utils.h"

namespace dev {
namespace core {

using dev::utils::removeHexPrefix;

Vote::Vote(dev::crypto::KeyFace* key, const std::string& /*text*/) {
  number = removeHexPrefix(dev::utils::rando.generateRandom256BitHexString());
  proof = removeHexPrefix(dev::utils::rando.generateRandom256BitHexString());
  // Sealing comes last, so that it sees the final number and proof.
  seal(key);
}

Vote::Vote(const Json::Value& v) : BlockbodyMeta(v) {
  if (const Json::Value* member = records::findMember(v, "number")) {
    // Two passes turn "0x0xab" into "ab"; fromProto makes one pass and would keep "0xab".
    number = removeHexPrefix(removeHexPrefix(records::stringMember(*member, "number")));
  }
  if (const Json::Value* member = records::findMember(v, "proof")) {
    proof = removeHexPrefix(removeHexPrefix(records::stringMember(*member, "proof")));
  }
}

Vote::Vote(const std::string& bytes) {
  VoteProto message;
  if (!message.ParseFromString(bytes)) {
    (void)records::refuse("vote", "bytes do not parse");
    return;
  }
  (void)fromProto(message);
}

Vote::Vote(const VoteProto& message) { (void)fromProto(message); }

Json::Value Vote::toJson() const {
  Json::Value v = BlockbodyMeta::toJson();
  v[Json::StaticString("number")] = number;
  v[Json::StaticString("proof")] = proof;
  return v;
}

std::string Vote::toJsonString() const { return BlockbodyMeta::toJsonString(); }

std::string Vote::toProtoString(const bool& withSeal) const {
  VoteProto message;
  fillProto(&message, withSeal);
  return message.SerializeAsString();
}

bool Vote::fromProto(const VoteProto& message) {
  // Only the fixed-width fields are checked here; the lengths of number and proof are left to
  // textsWithinBounds.
  if (!records::commonWidthsOk("vote", message, false)) return false;
  readCommon(message);
  number = removeHexPrefix(message.number());
  proof = removeHexPrefix(message.proof());
  return true;
}

VoteProto* Vote::toProto(const bool& withSeal) const {
  auto* message = new VoteProto;
  fillProto(message, withSeal);
  return message;
}

void Vote::fillProto(VoteProto* message, bool withSeal) const {
  writeCommon(message, withSeal);
  message->set_number(number);
  message->set_proof(proof);
}

bool Vote::compareLess(std::shared_ptr<Vote> a, std::shared_ptr<Vote> b) {
  // This is text order, which matches numeric order only at equal length: "10" sorts before "9".
  // Equal numbers give false both ways.
  return a->number < b->number;
}

}  // namespace core
}  // namespace dev

// A punishment: a report that a node (the suspect) signed two different
// blocks. The evidence is a list of (block hash, the suspect's signature over
// it) pairs.
//
// Protocol-buffer form: PunishProto (its proof field is never written and is
// ignored when read). JSON form: the common members plus "height",
// "suspectPublicKey" and "evidence" (null when the list is empty).
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/BlockbodyMeta.h"
#include "crypto/KeyFace.h"
#include "proto/class.pb.h"
#include "utils/bytes.h"

namespace dev {
namespace core {

class Punish : public BlockbodyMeta {
 public:
  using Evidence = std::vector<std::pair<dev::utils::bytes<32>, dev::utils::bytes<64>>>;

  // Timestamp now, every other field zero or empty.
  Punish() = default;
  // Timestamp now, evidence [(hash1, signature1), (hash2, signature2)],
  // height 0, suspect public key zero.
  Punish(const dev::utils::bytes<32>& hash1, const dev::utils::bytes<64>& signature1,
         const dev::utils::bytes<32>& hash2, const dev::utils::bytes<64>& signature2);
  // From the JSON form. "height" must be an unsigned 64-bit number,
  // "suspectPublicKey" a string, "evidence" null or an array of [hash,
  // signature] string pairs; other types raise Json::LogicError. Errors as
  // for BlockbodyMeta(const Json::Value&) otherwise.
  explicit Punish(const Json::Value& v);
  // Parses protocol-buffer bytes. Bytes that do not parse, or that fromProto
  // refuses, leave the punishment as Punish() makes it, with a WARNING line.
  explicit Punish(const std::string& bytes);
  explicit Punish(const PunishProto& message);
  ~Punish() override = default;

  Json::Value toJson() const override;
  std::string toJsonString() const override;
  std::string toProtoString(const bool& withSeal) const override;

  // Copies every field from the message; its evidence entries are appended,
  // in order, to the list. A public key, hash, signature or suspect key that
  // is neither absent nor of its exact width, or an evidence entry whose hash
  // is not 32 bytes or whose signature is not 64, refuses the message: false,
  // a WARNING line, and the punishment unchanged.
  [[nodiscard]] bool fromProto(const PunishProto& message);
  // A new message, owned by the caller; hash and signature only withSeal.
  PunishProto* toProto(const bool& withSeal) const;
  // Writes the fields into an existing (empty) message.
  void fillProto(PunishProto* message, bool withSeal) const;

  unsigned long long getHeight() const { return height; }
  void setHeight(unsigned long long h) { height = h; }
  const dev::utils::bytes<64>& getSuspectPublicKey() const { return suspectPublicKey; }
  void setSuspectPublicKey(const dev::utils::bytes<64>& key) { suspectPublicKey = key; }
  const Evidence& getEvidence() const { return evidence; }
  // Replaces the list.
  void setEvidence(const Evidence& e) { evidence = e; }

  // True when every evidence pair is a valid signature of its hash by the
  // suspect public key; stops at the first failure. An empty list passes.
  [[nodiscard]] bool verifyEvidenceSeal(dev::crypto::KeyFace* key) const;

  uint64_t height = 0;
  dev::utils::bytes<64> suspectPublicKey;
  Evidence evidence;
};

}  // namespace core
}  // namespace dev

// A vote: a node's bid for a place in the proposer order of the next round.
//
// number and proof are lower-case hex texts without prefix (64 digits when a
// node generates them); number orders votes (compareLess). Protocol-buffer
// form: VoteProto. JSON form: the common members plus "number" and "proof".
#pragma once

#include <json/json.h>

#include <cstddef>
#include <memory>
#include <string>

#include "core/BlockbodyMeta.h"
#include "crypto/KeyFace.h"
#include "proto/class.pb.h"

namespace dev {
namespace core {

// The longest number or proof a vote may carry: the 64 hex digits a node
// generates. Pools and block checks refuse votes with longer texts, which
// would only serve to make blocks large.
constexpr size_t c_maxVoteTextLength = 64;

class Vote : public BlockbodyMeta {
 public:
  // Timestamp now, every other field zero or empty.
  Vote() = default;
  // A fresh vote of this node: timestamp now, number and proof each 64
  // random hex digits (in that order), sealed with key. text is not used.
  Vote(dev::crypto::KeyFace* key, const std::string& text);
  // From the JSON form; "number" and "proof" lose up to two "0x" prefixes
  // and are lowered. Errors as for BlockbodyMeta(const Json::Value&).
  explicit Vote(const Json::Value& v);
  // Parses protocol-buffer bytes. Bytes that do not parse, or that fromProto
  // refuses, leave the vote as Vote() makes it, with a WARNING line.
  explicit Vote(const std::string& bytes);
  explicit Vote(const VoteProto& message);
  ~Vote() override = default;

  Json::Value toJson() const override;
  std::string toJsonString() const override;
  std::string toProtoString(const bool& withSeal) const override;

  // Copies every field from the message; number and proof lose a "0x"
  // prefix and are lowered. A public key, hash or signature that is neither
  // absent nor of its exact width refuses the message: false, a WARNING
  // line, and the vote unchanged.
  [[nodiscard]] bool fromProto(const VoteProto& message);
  // A new message, owned by the caller; hash and signature only withSeal.
  VoteProto* toProto(const bool& withSeal) const;
  // Writes the fields into an existing (empty) message.
  void fillProto(VoteProto* message, bool withSeal) const;

  // True when a's number sorts before b's as a byte string (unsigned bytes,
  // a proper prefix first).
  static bool compareLess(std::shared_ptr<Vote> a, std::shared_ptr<Vote> b);

  // number and proof are each at most c_maxVoteTextLength characters.
  bool textsWithinBounds() const {
    return number.size() <= c_maxVoteTextLength && proof.size() <= c_maxVoteTextLength;
  }

  std::string number;
  std::string proof;
};

}  // namespace core
}  // namespace dev

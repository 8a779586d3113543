// The header of a block: its place in the chain (height, index, parent hash),
// its proposer's public key, a free extra-data text, a timestamp, and the
// block hash with the proposer's signature over it.
//
// A plain value. Copies share the extra-data text; setExtraData replaces it
// with a new text instead of changing the shared one, so the text of a header
// never changes under another copy. The text is never null.
//
// Protocol-buffer form: BlockheaderProto. JSON form: "height", "index" and
// "timestamp" as numbers; "proposerPubKey", "parentHash", "hash" and
// "signature" as "0x" and hex; "extraData" as the text.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>

#include "proto/class.pb.h"
#include "utils/bytes.h"

namespace dev {
namespace core {

class Blockheader {
 public:
  // Timestamp now, empty extra data; parent hash, hash and signature zero.
  Blockheader(unsigned long long height, unsigned long long index,
              const dev::utils::bytes<64>& proposerPubKey);
  // From the JSON form. Members are read without testing for presence:
  // absent numbers read as 0, and an absent or non-string text member raises
  // Json::LogicError.
  explicit Blockheader(const Json::Value& v);
  // Parses protocol-buffer bytes. Bytes that do not parse, or that fromProto
  // refuses, leave an all-default header (empty extra data), with a WARNING
  // line.
  explicit Blockheader(const std::string& bytes);
  explicit Blockheader(const BlockheaderProto& message);

  // Copies every field from the message (the extra data as a new text). A
  // proposer key, parent hash, hash or signature that is neither absent nor
  // of its exact width refuses the message: false, a WARNING line, and the
  // header unchanged.
  [[nodiscard]] bool fromProto(const BlockheaderProto& message);

  unsigned long long getHeight() const { return m_height; }
  unsigned long long getIndex() const { return m_index; }
  unsigned long long getTimestamp() const { return m_timestamp; }
  const dev::utils::bytes<64>& getProposerPubKey() const { return m_proposerPubKey; }
  const dev::utils::bytes<32>& getParentHash() const { return m_parentHash; }
  const dev::utils::bytes<64>& getSignature() const { return m_signature; }
  const std::string& getExtraData() const { return *m_extraData; }
  dev::utils::bytes<32> getHash() const { return m_hash; }

  void setHeight(unsigned long long h) { m_height = h; }
  void setIndex(unsigned long long i) { m_index = i; }
  void setTimestamp(unsigned long long t) { m_timestamp = t; }
  void setProposerPubKey(const dev::utils::bytes<64>& key) { m_proposerPubKey = key; }
  void setSignature(const dev::utils::bytes<64>& s) { m_signature = s; }
  void setParentHash(const dev::utils::bytes<32>& h) { m_parentHash = h; }
  void setHash(const dev::utils::bytes<32>& h) { m_hash = h; }
  // Replaces the text with a new one; copies of this header keep the old.
  void setExtraData(const std::string& text) { m_extraData = std::make_shared<std::string>(text); }

  Json::Value toJson() const;
  // A new message, owned by the caller; hash and signature only withSeal.
  BlockheaderProto* toProto(const bool& withSeal) const;
  // Writes the fields into an existing (empty) message.
  void fillProto(BlockheaderProto* message, bool withSeal) const;

 private:
  uint64_t m_height = 0;
  uint64_t m_index = 0;
  dev::utils::bytes<64> m_proposerPubKey;
  dev::utils::bytes<32> m_parentHash;
  dev::utils::bytes<32> m_hash;
  dev::utils::bytes<64> m_signature;
  std::shared_ptr<std::string> m_extraData;
  uint64_t m_timestamp = 0;
};

}  // namespace core
}  // namespace dev

// Common base of the signed items carried in a block body: transactions,
// votes and punishments.
//
// An item holds the signer's public key, its creation time, its hash and the
// signature over that hash. The hash is the key's digest of the item's
// unsealed protocol-buffer encoding (toProtoString(false)); the signature is
// the key's signature over the hash. Verification reports failure only
// through its result and never logs.
//
// Items are equal when their hashes are equal; they are ordered by public key
// (byte order), then by timestamp. Fields are public: whoever owns an item
// reads and writes them directly. Items are shared by std::shared_ptr.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

#include "core/RecordHelpers.h"
#include "crypto/KeyFace.h"
#include "utils/bytes.h"

namespace dev {
namespace core {

class SignatureCache;

class BlockbodyMeta {
 public:
  // Every field zero except timestamp, which is the current time.
  BlockbodyMeta();
  // Reads "timestamp" (hex text, "0x" optional), "publicKey", "hash" and
  // "signature"; an absent member leaves its field zero. A present member
  // that is not a JSON string raises Json::LogicError; a timestamp that is
  // not hex raises std::invalid_argument (std::out_of_range above 64 bits).
  explicit BlockbodyMeta(const Json::Value& v);
  virtual ~BlockbodyMeta() = default;

  // Equal hashes, byte for byte; nothing else is compared.
  virtual bool operator==(const BlockbodyMeta& other) const;
  // Public key first (byte order), then the smaller timestamp.
  virtual bool operator<(const BlockbodyMeta& other) const;
  // The four common members; each kind adds its own.
  virtual Json::Value toJson() const;
  // toJson() written compactly: members sorted, no spaces, one line feed.
  virtual std::string toJsonString() const;
  virtual std::string toProtoString(const bool& withSeal) const = 0;

  // timestamp in lower-case hex, no prefix, no leading zeros.
  std::string getTimestampHex() const;
  // The key's digest of toProtoString(false); nothing is stored.
  virtual dev::utils::bytes<32> calculateHash(dev::crypto::KeyFace* key) const;
  // The key's signature of the stored hash; nothing is stored.
  dev::utils::bytes<64> calculateSignature(dev::crypto::KeyFace* key) const;
  // publicKey = the key's public key, then hash over the unsealed encoding
  // (which covers that public key), then signature over the hash.
  void seal(dev::crypto::KeyFace* key);
  [[nodiscard]] bool verifyHash(dev::crypto::KeyFace* key) const;
  // Checks the signature against the item's own public key, so any key object
  // of the same scheme can verify any item.
  [[nodiscard]] bool verifySignature(dev::crypto::KeyFace* key) const;
  // verifyHash, then (only if it holds) verifySignature.
  [[nodiscard]] bool verifySeal(dev::crypto::KeyFace* key) const;
  // The same verdict, taking the signature as verified when the cache (may
  // be null) holds this hash, public key and signature. The hash is always
  // computed: a cached entry says nothing about the item's contents.
  [[nodiscard]] bool verifySeal(dev::crypto::KeyFace* key, const SignatureCache* cache) const;
  // As verifySeal(key, cache), and a signature verified here enters the
  // cache (for items admitted to a pool, whose blocks will be checked later).
  [[nodiscard]] bool verifySealAndRemember(dev::crypto::KeyFace* key, SignatureCache* cache) const;

  uint64_t timestamp;
  dev::utils::bytes<64> publicKey;
  dev::utils::bytes<32> hash;
  dev::utils::bytes<64> signature;

 protected:
  // Writes the common fields into a message of any kind: timestamp and
  // public key, and hash and signature when withSeal is true.
  template <class Message>
  void writeCommon(Message* message, bool withSeal) const {
    message->set_timestamp(timestamp);
    message->set_publickey(publicKey.data(), publicKey.size());
    if (withSeal) {
      message->set_hash(hash.data(), hash.size());
      message->set_signature(signature.data(), signature.size());
    }
  }
  // Copies the common fields from a message of any kind.
  template <class Message>
  void readCommon(const Message& message) {
    timestamp = message.timestamp();
    records::copyFixed(message.publickey(), publicKey);
    records::copyFixed(message.hash(), hash);
    records::copyFixed(message.signature(), signature);
  }
};

}  // namespace core
}  // namespace dev

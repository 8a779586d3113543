/*
 * Gives signed items their common JSON form, ordering, sealing and verification. The hash is taken
 * over the unsealed encoding that the derived kind supplies through toProtoString, and the
 * signature covers only that hash. Each seal check therefore recomputes the hash first; without
 * that, a signature, whether verified now or found in the cache, would say nothing about the
 * contents.
 */
#include "core/BlockbodyMeta.h"

#include "core/RecordHelpers.h"
#include "core/SignatureCache.h"
#include "utils/utils.h"

namespace dev {
namespace core {

using records::hexJson;
using records::readHexMember;
using records::stringMember;

BlockbodyMeta::BlockbodyMeta() : timestamp(dev::utils::nowSecondTimestamp()) {}

// Starts from zero, unlike the default constructor, so an absent timestamp does not turn into the
// current time. The text is read as hex: "5f5e1000" gives 1600000000.
BlockbodyMeta::BlockbodyMeta(const Json::Value& v) : timestamp(0) {
  if (const Json::Value* member = records::findMember(v, "timestamp")) {
    timestamp = dev::utils::secondTimestampHexStrToUint64(stringMember(*member, "timestamp"));
  }
  readHexMember(v, "publicKey", publicKey);
  readHexMember(v, "hash", hash);
  readHexMember(v, "signature", signature);
}

bool BlockbodyMeta::operator==(const BlockbodyMeta& other) const { return hash == other.hash; }

// Two items with the same key and timestamp but different hashes are unequal, yet neither is
// smaller, so a std::set ordered by this would keep only one of them.
bool BlockbodyMeta::operator<(const BlockbodyMeta& other) const {
  if (publicKey != other.publicKey) return publicKey < other.publicKey;
  return timestamp < other.timestamp;
}

Json::Value BlockbodyMeta::toJson() const {
  Json::Value v(Json::objectValue);
  v[Json::StaticString("timestamp")] = getTimestampHex();
  v[Json::StaticString("publicKey")] = hexJson(publicKey, true);
  v[Json::StaticString("hash")] = hexJson(hash, true);
  v[Json::StaticString("signature")] = hexJson(signature, true);
  return v;
}

std::string BlockbodyMeta::toJsonString() const { return Json::FastWriter().write(toJson()); }

std::string BlockbodyMeta::getTimestampHex() const {
  return dev::utils::uint64ToHex(timestamp, false);
}

dev::utils::bytes<32> BlockbodyMeta::calculateHash(dev::crypto::KeyFace* key) const {
  return key->hash(toProtoString(false));
}

dev::utils::bytes<64> BlockbodyMeta::calculateSignature(dev::crypto::KeyFace* key) const {
  return key->sign(hash);
}

void BlockbodyMeta::seal(dev::crypto::KeyFace* key) {
  publicKey = key->getPublicKey();
  hash = calculateHash(key);
  signature = calculateSignature(key);
}

bool BlockbodyMeta::verifyHash(dev::crypto::KeyFace* key) const {
  return calculateHash(key) == hash;
}

bool BlockbodyMeta::verifySignature(dev::crypto::KeyFace* key) const {
  return key->verifyExternal(signature, hash, publicKey);
}

bool BlockbodyMeta::verifySeal(dev::crypto::KeyFace* key) const {
  return verifyHash(key) && verifySignature(key);
}

bool BlockbodyMeta::verifySeal(dev::crypto::KeyFace* key, const SignatureCache* cache) const {
  if (!verifyHash(key)) return false;
  // A miss falls through to the full signature check and is not recorded, as the cache is only
  // read here.
  if (cache != nullptr && cache->contains(hash, publicKey, signature)) return true;
  return verifySignature(key);
}

bool BlockbodyMeta::verifySealAndRemember(dev::crypto::KeyFace* key, SignatureCache* cache) const {
  if (!verifyHash(key)) return false;
  if (cache != nullptr && cache->contains(hash, publicKey, signature)) return true;
  if (!verifySignature(key)) return false;
  // Reached only after the signature has verified, so a failed one never enters the cache from
  // here.
  if (cache != nullptr) cache->insert(hash, publicKey, signature);
  return true;
}

}  // namespace core
}  // namespace dev

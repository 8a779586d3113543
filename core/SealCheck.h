// The seal check of a block, serially or spread over a verifier pool, with
// or without a cache of signatures already verified.
//
// The check covers, in this order: the block hash, the header's signature,
// then the seal (hash, then signature) of every vote, every punishment and
// every transaction. Whatever the pool and cache, the verdict and the first
// failing part reported are those of the serial check that stops at the first
// failure: with a pool, the failing part reported is the first in that order.
//
// A pool and a cache may be shared by any number of blocks checked at once.
// With a pool, the key's hash and verifyExternal run on several threads at
// once: pass a pool only with a key whose header allows that.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/Block.h"
#include "crypto/KeyFace.h"
#include "proto/class.pb.h"

namespace dev {
namespace core {

class SignatureCache;
class VerifierPool;

// Where a block's seal check first fails.
struct SealFailure {
  enum class Part { None, BlockHash, BlockSignature, Vote, Punish, Transaction };
  Part part = Part::None;
  // For an item: its place in its list (from 0), and whether its hash was
  // wrong (otherwise its signature does not verify).
  size_t position = 0;
  bool itemHash = false;
};

// The first failing part of the block's seal, or Part::None when it holds.
// pool and cache may be null (serial, nothing cached). When the seal holds
// and `sealed` is not null, it receives the block's message in its sealed
// form (what toProto(true) builds), for a caller that stores the block.
SealFailure findSealFailure(const Block& block, dev::crypto::KeyFace* key, VerifierPool* pool,
                            const SignatureCache* cache,
                            std::unique_ptr<BlockProto>* sealed = nullptr);

// The seal check with its result code: Valid, or BadSeal with a WARNING line
// naming the first failing part (describeSealFailure).
[[nodiscard]] int verifyBlockSeal(const Block& block, dev::crypto::KeyFace* key,
                                  VerifierPool* pool = nullptr,
                                  const SignatureCache* cache = nullptr,
                                  std::unique_ptr<BlockProto>* sealed = nullptr);

// The same for the items alone (votes, punishments, transactions), for a
// caller that has checked the header already.
[[nodiscard]] int verifyBlockItemsSeal(const Block& block, dev::crypto::KeyFace* key,
                                       VerifierPool* pool = nullptr,
                                       const SignatureCache* cache = nullptr);

// "Seal check failed at " and the part: "the block hash", "the block
// signature", or the item's kind and place in its list of so many ("transaction
// 499 of 1000"), then ": hash does not match" or ": signature does not
// verify". Empty for Part::None.
std::string describeSealFailure(const SealFailure& failure, const Block& block);

}  // namespace core
}  // namespace dev

/*
 * Numbers the parts of a block's seal as one flat range of checks and finds the lowest index that
 * fails, in a serial loop or through a verifier pool. That index is mapped back to a part and a
 * place in its list, which the callers turn into a result code and a log line. All the work is in
 * findFailure; its callers differ in whether the header's two checks take part and whether the
 * sealed message is handed back. The message built for the hash check is the one object the checks
 * leave behind, and it is reused once the seal holds.
 */
#include "core/SealCheck.h"

#include <glog/logging.h>

#include "core/SealEngine.h"
#include "core/SignatureCache.h"
#include "core/VerifierPool.h"

namespace dev {
namespace core {

namespace {

// Check positions: 0 the block hash, 1 the header's signature, then the
// votes, the punishments and the transactions, each list in order.
constexpr size_t c_headerChecks = 2;

// withHeader: positions 0 and 1 are the block hash and the header signature;
// without, the items start at position 0.
SealFailure findFailure(const Block& block, dev::crypto::KeyFace* key, VerifierPool* pool,
                        const SignatureCache* cache, std::unique_ptr<BlockProto>* sealed,
                        bool withHeader) {
  const auto& votes = block.getVotes();
  const auto& punishes = block.getPunishes();
  const auto& transactions = block.getTransactions();
  const size_t headerChecks = withHeader ? c_headerChecks : 0;
  // Each offset is the first index of its list. With the header, 3 votes, 2 punishments and 5
  // transactions they are 5 and 7 and count is 12, so index 8 is transaction 1.
  const size_t punishesAt = headerChecks + votes.size();
  const size_t transactionsAt = punishesAt + punishes.size();
  const size_t count = transactionsAt + transactions.size();

  // Written by the one thread that checks position 0, read once the batch
  // has ended.
  std::unique_ptr<BlockProto> message;
  // Captures locals by reference, so no call may still be running when findFailure goes on to read
  // message or returns.
  auto check = [&](size_t i) -> bool {
    if (i < headerChecks) {
      if (i == 1) return block.verifySignature(key);
      // The hash is taken over the unsealed form. The message is kept so that the sealed form
      // needs no second build of all the items.
      message.reset(block.toProto(false));
      return key->hash(message->SerializeAsString()) == block.header->getHash();
    }
    if (i < punishesAt) return votes[i - headerChecks]->verifySeal(key, cache);
    if (i < transactionsAt) return punishes[i - punishesAt]->verifySeal(key, cache);
    return transactions[i - transactionsAt]->verifySeal(key, cache);
  };
  // count, one past the last index, stands for "nothing failed". A block without items checked
  // without its header has count 0 and so passes at once.
  size_t first = count;
  if (pool != nullptr) {
    // A block's checks hold up its store and its relay: ahead of pooled items.
    first = pool->findFirstFailure(count, check, BatchPriority::Urgent);
  } else {
    for (size_t i = 0; i < count && first == count; ++i) {
      if (!check(i)) first = i;
    }
  }

  SealFailure failure;
  if (first == count) {
    // message exists only if position 0 was the block hash, hence the withHeader test.
    if (sealed != nullptr && withHeader) {
      // The sealed form adds only the header's hash and signature.
      BlockheaderProto* const header = message->mutable_header();
      header->set_hash(block.header->getHash().data(), block.header->getHash().size());
      header->set_signature(block.getSignature().data(), block.getSignature().size());
      *sealed = std::move(message);
    }
    return failure;
  }
  // headerChecks is 0 when the header is left out; index 0 is then the first item and must not be
  // reported as the block hash.
  if (first < headerChecks && first == 0) {
    failure.part = SealFailure::Part::BlockHash;
  } else if (first < headerChecks) {
    failure.part = SealFailure::Part::BlockSignature;
  } else {
    const BlockbodyMeta* item = nullptr;
    if (first < punishesAt) {
      failure.part = SealFailure::Part::Vote;
      failure.position = first - headerChecks;
      item = votes[failure.position].get();
    } else if (first < transactionsAt) {
      failure.part = SealFailure::Part::Punish;
      failure.position = first - punishesAt;
      item = punishes[failure.position].get();
    } else {
      failure.part = SealFailure::Part::Transaction;
      failure.position = first - transactionsAt;
      item = transactions[failure.position].get();
    }
    // Which half failed is asked again only for the one failing item.
    failure.itemHash = !item->verifyHash(key);
  }
  return failure;
}

}  // namespace

SealFailure findSealFailure(const Block& block, dev::crypto::KeyFace* key, VerifierPool* pool,
                            const SignatureCache* cache, std::unique_ptr<BlockProto>* sealed) {
  return findFailure(block, key, pool, cache, sealed, true);
}

int verifyBlockSeal(const Block& block, dev::crypto::KeyFace* key, VerifierPool* pool,
                    const SignatureCache* cache, std::unique_ptr<BlockProto>* sealed) {
  const SealFailure failure = findSealFailure(block, key, pool, cache, sealed);
  if (failure.part == SealFailure::Part::None) return Valid;
  LOG(WARNING) << describeSealFailure(failure, block);
  return BadSeal;
}

int verifyBlockItemsSeal(const Block& block, dev::crypto::KeyFace* key, VerifierPool* pool,
                         const SignatureCache* cache) {
  // Nothing builds the block's message on this path, so no sealed form can be asked for.
  const SealFailure failure = findFailure(block, key, pool, cache, nullptr, false);
  if (failure.part == SealFailure::Part::None) return Valid;
  LOG(WARNING) << describeSealFailure(failure, block);
  return BadSeal;
}

// The block must be the one the failure was found in, since the list sizes are read from it:
// position 0 of 3 votes gives "vote 0 of 3".
std::string describeSealFailure(const SealFailure& failure, const Block& block) {
  const char* kind = nullptr;
  size_t of = 0;
  switch (failure.part) {
    case SealFailure::Part::None:
      return std::string();
    case SealFailure::Part::BlockHash:
      return "Seal check failed at the block hash";
    case SealFailure::Part::BlockSignature:
      return "Seal check failed at the block signature";
    case SealFailure::Part::Vote:
      kind = "vote ";
      of = block.getVotes().size();
      break;
    case SealFailure::Part::Punish:
      kind = "punishment ";
      of = block.getPunishes().size();
      break;
    case SealFailure::Part::Transaction:
      kind = "transaction ";
      of = block.getTransactions().size();
      break;
  }
  return std::string("Seal check failed at ") + kind + std::to_string(failure.position) + " of " +
         std::to_string(of) +
         (failure.itemHash ? ": hash does not match" : ": signature does not verify");
}

}  // namespace core
}  // namespace dev

// The node's front door for blocks. Builds and owns the node's storage
// (store factory and ledger), the three pools of pending items and the seal
// engine; checks every incoming block (seal, parent, clock, proposer) before
// the ledger stores it, and removes a stored block's items from the pools.
//
// A block whose parent is unknown is announced on missingParentChannel() with
// the index just below it, so that the embedding program can fetch the
// missing blocks. Nothing is announced for a block of index 1 or less, nor
// once stop is set. The push returns when a receiver takes the index: an
// embedding program without a receiver closes the channel
// (closeMissingParentChannel), after which announcements are dropped.
//
// Thread safety: storageNewBlock and proposeBlock may be called from any
// thread; stores are serialised on the blockchain's own mutex, taken only
// once a block has passed its checks (so verifying a large block holds up no
// other store) and released before any channel push. The pools are
// thread-safe themselves.
// Destroying the blockchain stops and joins the engine's threads first.
#pragma once

#include <atomic>
#include <boost/fiber/unbuffered_channel.hpp>
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/Block.h"
#include "core/Pool.h"
#include "core/SealEngine.h"
#include "core/SignatureCache.h"
#include "core/VerifierPool.h"
#include "core/ledger.h"
#include "crypto/KeyFace.h"
#include "db/DBFactory.h"

namespace dev {
namespace core {

struct BlockchainOptions {
  SealEngineOptions engine;
  // Items each pool holds at most.
  size_t poolCapacity = c_defaultPoolCapacity;
  // Bytes of items each pool holds at most.
  size_t poolBytes = c_defaultPoolBytes;
  // Not owned; both may be null and must outlive the blockchain. The seal
  // check of incoming blocks runs on the verifier pool (the verify key must
  // then allow concurrent hash and verifyExternal) and takes the item
  // signatures found in the cache as verified.
  VerifierPool* verifierPool = nullptr;
  SignatureCache* signatureCache = nullptr;
  // How the LevelDB stores are opened; none: the storage defaults.
  std::optional<dev::db::StoreTuning> storeTuning;
};

class Blockchain {
 public:
  using MissingParentChannel = boost::fibers::unbuffered_channel<unsigned long long>;

  // Opens the stores under dbPath (the genesis block is stored on a fresh
  // database) and builds the engine, whose height clock starts at once
  // unless options.engine.manual. Throws what the engine's constructor
  // throws (a genesis block without votes, a height interval <= 0) and
  // db::DatabaseError when the stores cannot be opened or
  // options.storeTuning is out of range.
  Blockchain(const std::shared_ptr<Block>& genesis, dev::crypto::KeyFace* key,
             uint32_t maxTransactions, const boost::filesystem::path& dbPath,
             const dev::db::DatabaseKind& kind, SealEngine::HeightChannel* proposeChannel,
             SealEngine::RoundChannel* roundChannel, int heightInterval,
             std::atomic<SyncStatus>* syncStatus, dev::crypto::KeyFace* verifyKey,
             std::atomic<bool>* stopFlag, BlockchainOptions options = {});
  ~Blockchain();
  Blockchain(const Blockchain&) = delete;
  Blockchain& operator=(const Blockchain&) = delete;

  // Starts the consensus loop.
  void start() const { m_engine->startConsensus(); }
  void close() const {}

  // True when the block is stored by this call. validate: check the block's
  // seal and remove its items from the pools once stored; the parent, clock
  // and proposer checks run either way.
  bool storageNewBlock(const std::shared_ptr<Block>& block, bool validate) {
    return submitBlock(block, validate) == Valid;
  }
  // The same, with the reason: a BlockCheckResult code (AlreadyStored,
  // BadSeal, BadItem, the parent, clock and proposer codes), or Valid once
  // stored. A block the ledger itself refuses gives TimestampNotAboveParent.
  // Checks run cheapest first: already stored, proposer among the
  // validators (NotValidator), clock, parent, header seal,
  // proposer, vote texts, then the items' seals, outside the store lock.
  [[nodiscard]] int submitBlock(const std::shared_ptr<Block>& block, bool validate);
  // The block alone, as far as its proposer decides: Valid when the proposer
  // is a validator and the header's hash and signature hold, NotValidator or
  // BadSeal otherwise. Stores nothing; any thread.
  [[nodiscard]] int checkProposerSeal(const std::shared_ptr<Block>& block) const;
  // Parent stored, height above it, index one above it, timestamp after it.
  [[nodiscard]] int validateNewBlockParent(const std::shared_ptr<Block>& block) const;

  // Proposes a block at `height`, stores it and returns it; when it cannot
  // be stored its items go back into the pools and the result is null. Null
  // too, without proposing, for a height not above the last one proposed
  // here (two blocks at one height would be a fork of our own making).
  std::shared_ptr<Block> proposeBlock(unsigned long long height);

  void removeDuplicateVotes(const std::shared_ptr<Block>& block) const;
  void removeDuplicateTransactions(const std::shared_ptr<Block>& block) const;
  void removeDuplicatePunishes(const std::shared_ptr<Block>& block) const;

  // The receiving end for the embedding program. The channel lives as long
  // as the blockchain: close it (its receivers' pops then report it closed)
  // and let them finish before destroying the blockchain.
  MissingParentChannel& missingParentChannel() { return m_missingParentChannel; }
  void closeMissingParentChannel() { m_missingParentChannel.close(); }
  Ledger& ledger() { return *m_ledger; }
  SealEngine& engine() { return *m_engine; }
  Pool<Vote>& votePool() { return *m_votePool; }
  Pool<Transaction>& transactionPool() { return *m_transactionPool; }
  Pool<Punish>& punishPool() { return *m_punishPool; }
  // The cache given in the options (null: none), for its hit and miss counts.
  const SignatureCache* signatureCache() const { return m_signatureCache; }

  uint16_t logTag = 0;

 private:
  bool stopped() const { return m_stopFlag != nullptr && m_stopFlag->load(); }
  void announceMissingParent(unsigned long long index);

  std::unique_ptr<Pool<Vote>> m_votePool;
  std::unique_ptr<Pool<Transaction>> m_transactionPool;
  std::unique_ptr<Pool<Punish>> m_punishPool;
  std::unique_ptr<Ledger> m_ledger;
  dev::crypto::KeyFace* const m_verifyKey;
  VerifierPool* const m_verifierPool;
  SignatureCache* const m_signatureCache;
  std::atomic<bool>* const m_stopFlag;
  MissingParentChannel m_missingParentChannel;
  std::mutex m_storeMutex;  // serialises stores into the ledger
  std::atomic<unsigned long long> m_lastProposedHeight{0};
  std::unique_ptr<SealEngine> m_engine;
};

}  // namespace core
}  // namespace dev

#include "core/blockchain.h"

#include <glog/logging.h>

#include "core/SealCheck.h"
#include "db/DatabasePaths.h"
#include "utils/LogLimiter.h"

namespace dev {
namespace core {

namespace {

size_t varintBytes(uint64_t value) {
  size_t n = 1;
  for (; value >= 0x80; value >>= 7) ++n;
  return n;
}

// A length-delimited field with a one-byte tag.
size_t fieldBytes(size_t length) { return 1 + varintBytes(length) + length; }

// Timestamp (when not 0), public key, hash and signature: the fixed-width
// fields are written whatever their bytes.
size_t sealedCommonBytes(const BlockbodyMeta& item) {
  const size_t timestamp = item.timestamp != 0 ? 1 + varintBytes(item.timestamp) : 0;
  return timestamp + fieldBytes(64) + fieldBytes(32) + fieldBytes(64);
}

size_t textBytes(const std::string& text) { return text.empty() ? 0 : fieldBytes(text.size()); }

}  // namespace

size_t blockItemBytes(const Transaction& item) {
  return fieldBytes(sealedCommonBytes(item) + fieldBytes(64));
}

size_t blockItemBytes(const Vote& item) {
  return fieldBytes(sealedCommonBytes(item) + textBytes(item.number) + textBytes(item.proof));
}

size_t blockItemBytes(const Punish& item) {
  const size_t height = item.getHeight() != 0 ? 1 + varintBytes(item.getHeight()) : 0;
  // Each evidence pair: the hash (2 + 32 bytes) and signature (2 + 64) in
  // their own field.
  const size_t evidence = item.getEvidence().size() * fieldBytes(fieldBytes(32) + fieldBytes(64));
  return fieldBytes(sealedCommonBytes(item) + height + fieldBytes(64) + evidence);
}

Blockchain::Blockchain(const std::shared_ptr<Block>& genesis, dev::crypto::KeyFace* key,
                       uint32_t maxTransactions, const boost::filesystem::path& dbPath,
                       const dev::db::DatabaseKind& kind, SealEngine::HeightChannel* proposeChannel,
                       SealEngine::RoundChannel* roundChannel, int heightInterval,
                       std::atomic<SyncStatus>* syncStatus, dev::crypto::KeyFace* verifyKey,
                       std::atomic<bool>* stopFlag, BlockchainOptions options)
    : m_votePool(new Pool<Vote>(verifyKey, options.poolCapacity, options.poolBytes)),
      m_transactionPool(new Pool<Transaction>(verifyKey, options.poolCapacity, options.poolBytes)),
      m_punishPool(new Pool<Punish>(verifyKey, options.poolCapacity, options.poolBytes)),
      m_verifyKey(verifyKey),
      m_verifierPool(options.verifierPool),
      m_signatureCache(options.signatureCache),
      m_stopFlag(stopFlag) {
  std::unique_ptr<dev::db::DBFactory> factory(
      new dev::db::DBFactory(kind, dev::db::DatabasePaths(dbPath, genesis->header->getHash())));
  factory->setStoreTuning(options.storeTuning);
  factory->create();
  m_ledger.reset(new Ledger(genesis, std::move(factory)));
  m_ledger->logTag = logTag;
  m_engine.reset(new SealEngine(m_ledger.get(), key, maxTransactions, proposeChannel, roundChannel,
                                m_transactionPool.get(), m_votePool.get(), m_punishPool.get(),
                                heightInterval, syncStatus, stopFlag, std::move(options.engine)));
}

Blockchain::~Blockchain() {
  // The engine's threads read the ledger and the pools: they end first.
  m_engine.reset();
  m_missingParentChannel.close();
}

int Blockchain::submitBlock(const std::shared_ptr<Block>& block, bool validate) {
  // The checks run in order of cost, so that a bad block costs as little as
  // its first failing check: lookups and comparisons, then the header's one
  // digest and signature, then the proposer, and only then a signature per
  // item. None of them needs the store lock (the ledger may be read while
  // one thread stores), so a large block's items never hold up a store.
  if (m_ledger->blockExist(block->header->getHash())) return AlreadyStored;
  // Only the validators propose: anything else costs one set lookup.
  if (!m_engine->isValidator(block->getProposerPubKey())) {
    LOG_LIMITED(ERROR, "block of a non-validator")
        << logTag << " Incoming block height " << block->getHeight()
        << " is proposed by a key outside the validators:"
        << block->getProposerPubKey().toString(false).substr(0, 5);
    return NotValidator;
  }
  int result = m_engine->checkBlockTime(block);
  if (result == Valid) result = validateNewBlockParent(block);
  if (result == UnknownParent && block->getIndex() > 1)
    announceMissingParent(block->getIndex() - 1);
  if (result != Valid) return result;
  // The sealed message the header check covered is the one written.
  std::unique_ptr<BlockProto> sealed;
  if (validate && !block->verifyHeaderSeal(m_verifyKey, sealed)) {
    LOG(ERROR) << logTag << " 区块Seal验证不通过," << block->info();
    return BadSeal;
  }
  result = m_engine->precheckNewBlock(block);
  if (result != Valid) return result;
  if (validate) {
    for (const auto& vote : block->getVotes()) {
      if (vote->textsWithinBounds()) continue;
      LOG(ERROR) << logTag << " Incoming block carries a vote text longer than "
                 << c_maxVoteTextLength << " digits, height: " << block->getHeight();
      return BadItem;
    }
    // On the verifier pool when there is one; signatures verified on pool
    // admission are taken from the cache.
    if (verifyBlockItemsSeal(*block, m_verifyKey, m_verifierPool, m_signatureCache) != Valid) {
      LOG(ERROR) << logTag << " 区块Seal验证不通过," << block->info();
      return BadSeal;
    }
  }

  ConsensusSignals signals;
  {
    std::lock_guard<std::mutex> lock(m_storeMutex);
    // Another thread may have stored the block, or rolled the round, since
    // the checks above; the parent stays stored and the clock only moves on.
    if (m_ledger->blockExist(block->header->getHash())) {
      result = AlreadyStored;
    } else {
      result = m_engine->checkNewBlock(block, signals);
      if (result == Valid && !m_ledger->storeAbsentBlock(block, sealed.get()))
        result = TimestampNotAboveParent;
    }
  }
  m_engine->deliver(signals);
  if (result != Valid || !validate) return result;
  removeDuplicateVotes(block);
  removeDuplicateTransactions(block);
  removeDuplicatePunishes(block);
  return Valid;
}

int Blockchain::checkProposerSeal(const std::shared_ptr<Block>& block) const {
  if (!m_engine->isValidator(block->getProposerPubKey())) return NotValidator;
  std::unique_ptr<BlockProto> sealed;
  return block->verifyHeaderSeal(m_verifyKey, sealed) ? Valid : BadSeal;
}

void Blockchain::announceMissingParent(unsigned long long index) {
  if (stopped()) return;
  // Returns once a receiver takes the index, or once the channel is closed.
  (void)m_missingParentChannel.push(index);
}

int Blockchain::validateNewBlockParent(const std::shared_ptr<Block>& block) const {
  const Blockheader& header = *block->header;
  const std::shared_ptr<Block> parent = m_ledger->getBlock(header.getParentHash());
  if (!parent) {
    LOG(ERROR) << logTag << " Incoimg block's parent is not exist, height: " << header.getHeight()
               << ", parent hash: " << header.getParentHash().toString(false).substr(0, 5);
    return UnknownParent;
  }
  if (header.getHeight() <= parent->getHeight()) {
    LOG(ERROR) << "Incoimg block height " << header.getHeight() << " is less than parent height "
               << parent->getHeight();
    return HeightNotAboveParent;
  }
  if (header.getIndex() != parent->getIndex() + 1) {
    LOG(ERROR) << "Wrong incoimg block index " << header.getIndex() << " is wrong, want "
               << parent->getIndex() + 1;
    return WrongIndex;
  }
  if (header.getTimestamp() <= parent->header->getTimestamp()) {
    LOG(ERROR) << "Incoming block timestamp " << header.getTimestamp()
               << " is not after its parent's " << parent->header->getTimestamp();
    return TimestampNotAboveParent;
  }
  return Valid;
}

std::shared_ptr<Block> Blockchain::proposeBlock(unsigned long long height) {
  // One proposal per height at most: two would be a fork of our own making.
  unsigned long long last = m_lastProposedHeight.load();
  do {
    if (height <= last) return nullptr;
  } while (!m_lastProposedHeight.compare_exchange_weak(last, height));
  std::shared_ptr<Block> block = m_engine->proposeNewBlock(height);
  if (submitBlock(block, true) == Valid) return block;
  // Never stored, so never seen by anyone: the height is free again.
  m_engine->returnItems(block);
  unsigned long long reserved = height;
  m_lastProposedHeight.compare_exchange_strong(reserved, last);
  return nullptr;
}

void Blockchain::removeDuplicateVotes(const std::shared_ptr<Block>& block) const {
  for (const auto& vote : block->getVotes()) m_votePool->removeItem(vote);
}

void Blockchain::removeDuplicateTransactions(const std::shared_ptr<Block>& block) const {
  for (const auto& transaction : block->getTransactions())
    m_transactionPool->removeItem(transaction);
}

void Blockchain::removeDuplicatePunishes(const std::shared_ptr<Block>& block) const {
  for (const auto& punish : block->getPunishes()) m_punishPool->removeItem(punish);
}

}  // namespace core
}  // namespace dev

#include "core/blockchain.h"

#include <glog/logging.h>

#include "core/SealCheck.h"
#include "db/DatabasePaths.h"

namespace dev {
namespace core {

Blockchain::Blockchain(const std::shared_ptr<Block>& genesis, dev::crypto::KeyFace* key,
                       uint32_t maxTransactions, const boost::filesystem::path& dbPath,
                       const dev::db::DatabaseKind& kind, SealEngine::HeightChannel* proposeChannel,
                       SealEngine::RoundChannel* roundChannel, int heightInterval,
                       std::atomic<SyncStatus>* syncStatus, dev::crypto::KeyFace* verifyKey,
                       std::atomic<bool>* stopFlag, BlockchainOptions options)
    : m_votePool(new Pool<Vote>(verifyKey, options.poolCapacity)),
      m_transactionPool(new Pool<Transaction>(verifyKey, options.poolCapacity)),
      m_punishPool(new Pool<Punish>(verifyKey, options.poolCapacity)),
      m_verifyKey(verifyKey),
      m_verifierPool(options.verifierPool),
      m_signatureCache(options.signatureCache),
      m_stopFlag(stopFlag) {
  std::unique_ptr<dev::db::DBFactory> factory(
      new dev::db::DBFactory(kind, dev::db::DatabasePaths(dbPath, genesis->header->getHash())));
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
  ConsensusSignals signals;
  unsigned long long missingIndex = 0;
  int result = Valid;
  {
    std::lock_guard<std::mutex> lock(m_storeMutex);
    if (m_ledger->blockExist(block->header->getHash())) return AlreadyStored;
    // The sealed message the check covered is the one written.
    std::unique_ptr<BlockProto> sealed;
    if (validate &&
        verifyBlockSeal(*block, m_verifyKey, m_verifierPool, m_signatureCache, &sealed) != Valid) {
      LOG(ERROR) << logTag << " 区块Seal验证不通过," << block->info();
      return BadSeal;
    }
    // Checks that change nothing come first: a refused block leaves no trace.
    result = m_engine->checkBlockTime(block);
    if (result == Valid) result = validateNewBlockParent(block);
    if (result == UnknownParent) missingIndex = block->getIndex();
    if (result == Valid) result = m_engine->checkNewBlock(block, signals);
    // Found absent above, under the same lock.
    if (result == Valid && !m_ledger->storeAbsentBlock(block, sealed.get()))
      result = TimestampNotAboveParent;
  }
  m_engine->deliver(signals);
  if (missingIndex > 1) announceMissingParent(missingIndex - 1);
  if (result != Valid || !validate) return result;
  removeDuplicateVotes(block);
  removeDuplicateTransactions(block);
  removeDuplicatePunishes(block);
  return Valid;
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

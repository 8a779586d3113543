#include "node/ChainDriver.h"

#include <glog/logging.h>

#include <algorithm>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/blockchain.h"
#include "node/ChainIndex.h"
#include "node/PeerMemory.h"
#include "node/TxJournal.h"
#include "utils/LogLimiter.h"

namespace dev {
namespace node {

namespace {

std::string shortKey(const utils::bytes<64>& key) { return key.toString(false).substr(0, 5); }

}  // namespace

ChainDriver::ChainDriver(const NodeConfig& config, const NodeCounters& counters,
                         core::Blockchain& chain, ChainIndex& index, Admitter& admitter,
                         p2p::Host& host, const std::atomic<bool>& stopping)
    : m_config(config),
      m_counters(counters),
      m_chain(chain),
      m_index(index),
      m_admitter(admitter),
      m_host(host),
      m_stopping(stopping),
      // Never propose at or below a height already stored: after a restart in
      // the middle of a height that would sign a second block there.
      m_lastProposedHeight(chain.ledger().ledgerHeight()) {}

void ChainDriver::stop() { m_queue.stop(); }

bool ChainDriver::enqueueProposal(uint64_t height) {
  ChainTask task;
  task.proposeHeight = height;
  return m_queue.push(std::move(task));
}

bool ChainDriver::enqueueReceived(std::shared_ptr<core::Block> block, std::string source) {
  ChainTask task;
  task.block = std::move(block);
  task.source = std::move(source);
  return m_queue.push(std::move(task));
}

template <class T>
void ChainDriver::relay(p2p::Channel<std::shared_ptr<T>>& channel, const std::shared_ptr<T>& item) {
  // Returns once the host's relay thread took it, or once the host closed
  // the channel on stop.
  if (!m_stopping) (void)channel.push(item);
}

void ChainDriver::run() {
  while (std::optional<ChainTask> task = m_queue.pop()) {
    if (task->proposeHeight != 0)
      propose(task->proposeHeight);
    else if (task->block && task->fetched)
      task->fetched->set_value(storeReceived(task->block, false));
    else if (task->block)
      storeReceived(task->block, true, task->source);
  }
}

void ChainDriver::propose(uint64_t height) {
  if (height <= m_lastProposedHeight) return;
  core::SealEngine& engine = m_chain.engine();
  // The block is this validator's finality vote: one per epoch, never with
  // a source below its lock (core/Finality.h). A vote it may not cast is a
  // turn skipped. The record is kept before the block can leave.
  const std::shared_ptr<core::Block> parent = m_index.preferredTip();
  const std::optional<core::ChainState> parentState =
      parent ? m_index.stateOf(parent->header->getHash()) : std::nullopt;
  if (!parentState) return;
  const core::FinalityVote vote = m_index.finalityRule().voteOn(*parentState, height);
  const core::VoteRecord record = m_index.voteRecord();
  const core::VoteCheck check = core::checkVote(record, vote);
  if (check != core::VoteCheck::Allowed) {
    LOG(WARNING) << "Not proposing at height " << height << " on block " << parent->getIndex()
                 << ": " << core::voteCheckName(check) << " (epoch " << vote.epoch
                 << ", source epoch " << vote.source.epoch << ", lock epoch " << record.lockEpoch
                 << ")";
    return;
  }
  if (!(record.any && record.last == vote)) m_index.saveVoteRecord(core::recordVote(record, vote));
  std::shared_ptr<core::Block> block = engine.proposeNewBlockFromParent(height, parent);
  // Items the preferred chain already carries (a peer's copy pooled while a
  // block with it was being stored) and punishments for a height the engine
  // already punished stay out; the block is sealed again without them.
  bool filtered = false;
  auto keep = [&](const auto& items) {
    std::vector<typename std::decay<decltype(items)>::type::value_type> out;
    for (const auto& item : items) {
      if (m_index.isIncluded(item->hash)) {
        filtered = true;
        continue;
      }
      out.push_back(item);
    }
    return out;
  };
  block->setTransactions(keep(block->getTransactions()));
  block->setVotes(keep(block->getVotes()));
  std::vector<std::shared_ptr<core::Punish>> punishes;
  std::set<std::pair<utils::bytes<64>, uint64_t>> punished;
  for (const auto& punish : keep(block->getPunishes())) {
    const bool recorded = engine.hasPunish(punish).second >= 1;
    if (recorded || !punished.insert({punish->getSuspectPublicKey(), punish->getHeight()}).second) {
      filtered = true;
      continue;
    }
    punishes.push_back(punish);
  }
  block->setPunishes(punishes);
  if (filtered) block->seal(m_config.key);

  const int result = m_chain.submitBlock(block, true);
  m_counters.countStore(result);
  if (result != core::Valid) {
    LOG(WARNING) << "Own proposal at height " << height << " refused by the chain, result "
                 << result << ";" << block->info();
    engine.returnItems(block);
    return;
  }
  m_lastProposedHeight = height;
  // The twin leaves first, so that peers prefer it and hold the block with
  // the transactions beside their chain.
  if (m_config.equivocate) sendTwin(block);
  afterStored(block);
}

int ChainDriver::storeFetched(const std::shared_ptr<core::Block>& block) {
  ChainTask task;
  task.block = block;
  task.fetched = std::make_shared<std::promise<int>>();
  std::future<int> result = task.fetched->get_future();
  if (!m_queue.push(std::move(task))) return -1;
  try {
    return result.get();
  } catch (const std::future_error&) {
    return -1;  // the chain thread stopped first
  }
}

int ChainDriver::storeReceived(const std::shared_ptr<core::Block>& block, bool relayIt,
                               const std::string& source) {
  // Before anything else: a block beside the final chain is never taken.
  if (m_index.conflictsWithFinal(*block)) {
    m_counters.countStore(core::ConflictsWithFinal);
    const core::Checkpoint final = m_index.finalCheckpoint();
    LOG_LIMITED(WARNING, "block conflicting with the final block")
        << "Refused block " << block->getIndex() << " "
        << block->header->getHash().toString(false).substr(0, 8)
        << ": it conflicts with final block " << final.index << " "
        << final.hash.toString(false).substr(0, 8);
    return core::ConflictsWithFinal;
  }
  core::Ledger& ledger = m_chain.ledger();
  if (ledger.blockExist(block->header->getHash())) {
    m_counters.countStore(core::AlreadyStored);
    return core::AlreadyStored;
  }
  if (ledger.blockExist(block->header->getParentHash())) {
    if (const auto repeated = m_index.findRepeatedItem(block)) {
      m_counters.blocksRepeatingItems->inc();
      LOG(WARNING) << "Refused a block that repeats item " << repeated->toString(false).substr(0, 8)
                   << " of its chain;" << block->info();
      return core::BadItem;
    }
  }
  const int result = m_chain.submitBlock(block, true);
  m_counters.countStore(result);
  if (result == core::Valid) afterStored(block, relayIt, source);
  return result;
}

void ChainDriver::afterStored(const std::shared_ptr<core::Block>& block, bool relayIt,
                              const std::string& source) {
  // The block is stored and valid: it leaves first, because the next
  // proposer has to hold it before its own turn, and the bookkeeping below
  // (item index, pools) takes a while for a large block.
  if (relayIt && m_blockRelay)
    m_blockRelay(block, source);
  else if (relayIt)
    relay(m_host.outBlocks, block);
  const PreferredChange change = m_index.indexBlock(block);
  // What joined the preferred chain leaves the pools (a peer's copy may have
  // been pooled meanwhile); what left it goes back unless still carried.
  for (const auto& added : change.added) {
    m_chain.removeDuplicateVotes(added);
    m_chain.removeDuplicateTransactions(added);
    m_chain.removeDuplicatePunishes(added);
    m_committedTransactions += added->getTransactions().size();
    m_counters.transactionsCommitted->inc(added->getTransactions().size());
    if (m_journal) m_journal->noteCommitted(added->getTransactions().size());
  }
  for (const auto& removed : change.removed) {
    // A rewrite of the journal may have dropped them while this block was
    // preferred: they are journaled again.
    const auto returned = returnUncarried(removed);
    if (m_journal && !returned.empty()) (void)m_journal->append(returned);
    const uint64_t count = removed->getTransactions().size();
    m_committedTransactions -= std::min<uint64_t>(count, m_committedTransactions.load());
  }
  // A block stored beside the preferred chain: the blockchain took its items
  // out of the pools on storing it (or the proposal popped them), yet no
  // block of the preferred chain carries them.
  const bool joined = std::any_of(change.added.begin(), change.added.end(), [&](const auto& added) {
    return added->header->getHash() == block->header->getHash();
  });
  if (!joined) returnUncarried(block);
  reportEquivocation(block);
}

std::vector<std::shared_ptr<core::Transaction>> ChainDriver::returnUncarried(
    const std::shared_ptr<core::Block>& block) {
  std::vector<std::shared_ptr<core::Transaction>> transactions;
  for (const auto& transaction : block->getTransactions())
    if (!m_index.isIncluded(transaction->hash)) transactions.push_back(transaction);
  m_chain.transactionPool().returnItems(transactions);
  std::vector<std::shared_ptr<core::Punish>> punishes;
  for (const auto& punish : block->getPunishes())
    if (!m_index.isIncluded(punish->hash)) punishes.push_back(punish);
  m_chain.punishPool().returnItems(punishes);
  return transactions;
}

void ChainDriver::sendTwin(const std::shared_ptr<core::Block>& block) {
  auto twin = std::make_shared<core::Block>(*block->header);
  twin->header->setTimestamp(block->header->getTimestamp() + 1);
  twin->setVotes(block->getVotes());
  twin->setPunishes(block->getPunishes());
  twin->seal(m_config.key);
  LOG(WARNING) << "Misbehaving: a second block at height " << block->getHeight() << ", "
               << twin->header->getHash().toString(false).substr(0, 8) << " beside "
               << block->header->getHash().toString(false).substr(0, 8);
  relay(m_host.outBlocks, twin);
}

void ChainDriver::reportEquivocation(const std::shared_ptr<core::Block>& block) {
  const utils::bytes<64>& suspect = block->getProposerPubKey();
  const uint64_t height = block->getHeight();
  if (m_reported.count({height, suspect}) != 0) return;
  for (const auto& other : m_chain.ledger().getBlock(height)) {
    if (other->header->getHash() == block->header->getHash()) continue;
    if (other->getProposerPubKey() != suspect) continue;
    auto punish = std::make_shared<core::Punish>(other->header->getHash(), other->getSignature(),
                                                 block->header->getHash(), block->getSignature());
    punish->setHeight(height);
    punish->setSuspectPublicKey(suspect);
    punish->seal(m_config.key);
    // The lowest heights are forgotten first: a report made again finds
    // the engine's record and pools nothing.
    insertBounded(m_reported, {height, suspect}, c_maxReportedEquivocations);
    const Admission admission = m_admitter.admitPunish(punish);
    LOG(WARNING) << "Two blocks at height " << height << " by " << shortKey(suspect)
                 << ": punishment " << punish->hash.toString(false).substr(0, 8)
                 << (admission == Admission::Added ? " pooled" : " not pooled");
    if (admission == Admission::Added && !m_stopping)
      m_host.broadcast(std::vector<std::shared_ptr<core::Punish>>{punish});
    return;
  }
}

void ChainDriver::voteForRound() {
  const std::vector<uint64_t> starts = m_chain.engine().roundStartHeights();
  const uint64_t round = starts.empty() ? 0 : starts.back();
  // A node whose key is not a validator's has no vote that counts.
  if (!m_chain.engine().isValidator(m_config.key->getPublicKey())) return;
  // One own vote per round at most: the round thread and the caught-up hook
  // both come here, and exactly one of them wins the round.
  uint64_t last = m_lastVotedRound.load();
  do {
    if (round <= last && last != 0) return;
  } while (!m_lastVotedRound.compare_exchange_weak(last, round));
  auto vote = std::make_shared<core::Vote>(m_config.key, "");
  if (m_admitter.admit(m_chain.votePool(), vote) == Admission::Added && !m_stopping)
    m_host.broadcast(std::vector<std::shared_ptr<core::Vote>>{vote});
}

}  // namespace node
}  // namespace dev

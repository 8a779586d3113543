#include "node/Node.h"

#include <glog/logging.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/blockchain.h"
#include "node/ChainIndex.h"
#include "node/Metrics.h"
#include "node/NodeRpc.h"
#include "node/Sync.h"
#include "node/WorkQueue.h"
#include "p2p/host.h"
#include "p2p/node.h"
#include "rpc/HttpServer.h"
#include "rpc/JsonRpc.h"
#include "utils/utils.h"
#include "web/StatusPage.h"

namespace dev {
namespace node {

namespace {

// Blocks (received or to propose) waiting for the chain thread. A full queue
// holds up the host's block delivery, and through it the peers' sessions.
constexpr size_t c_chainQueueCapacity = 256;

// How the node opens its two LevelDB stores. Block bodies are mostly
// signatures, hashes and keys, which hardly compress: compressing them costs
// the chain thread CPU on every flush, compaction and read for little disk
// space. A memtable four times the engine's default means fewer flushes and
// compactions per stored block (about 1 MB each at full load). Memory: each
// store holds at most two memtables (one taking writes, one being written
// out) of a little over the write buffer each, so the two stores use at most
// about 4 x 16 MiB = 64 MiB. Data written compressed by an earlier run stays
// readable.
constexpr bool c_compressStores = false;
constexpr size_t c_storeWriteBufferBytes = size_t{16} << 20;

// One job of the chain thread: propose at a height, or store a block a peer
// sent.
struct ChainTask {
  uint64_t proposeHeight = 0;
  std::shared_ptr<core::Block> block;
  // Set for a block the synchroniser fetched: it gets the chain's result
  // code, and the block is not relayed (the peers have it).
  std::shared_ptr<std::promise<int>> fetched;
};

std::string shortKey(const utils::bytes<64>& key) { return key.toString(false).substr(0, 5); }

// The label of each BlockCheckResult code, by code.
const char* const c_blockResultNames[] = {
    "Valid",
    "BadHash",
    "BadSignature",
    "UnknownParent",
    "NotInRound",
    "WrongProposer",
    "WrongIndex",
    "HeightNotAboveParent",
    "TimestampNotAboveParent",
    "HeightAboveClock",
    "TimestampInFuture",
    "AlreadyStored",
    "BadSeal",
    "BadItem",
    "ConflictsWithFinal",
};
constexpr size_t c_blockResults = sizeof(c_blockResultNames) / sizeof(c_blockResultNames[0]);
static_assert(c_blockResults == core::ConflictsWithFinal + 1,
              "a label for every BlockCheckResult code");

// Error codes that get a label of their own in the RPC error counter: the
// range JSON-RPC reserves for the protocol's and the server's errors. Any
// other code counts as "other", so the label set stays bounded whatever a
// handler throws.
constexpr int c_lowestLabelledRpcCode = -32768;
constexpr int c_highestLabelledRpcCode = -32000;

// The method label of requests that named no method the node serves.
const char c_otherRpcMethod[] = "other";

}  // namespace

// Counters of what the node's threads do, registered once per node so that
// they keep counting across a stop and a start. Every pointer is set.
struct NodeCounters {
  Counter* blocksStored = nullptr;
  // Refused blocks by BlockCheckResult code (Valid's slot unused), codes
  // past the table, and blocks the node refuses itself for repeating an
  // item of their chain.
  std::array<Counter*, c_blockResults> blocksRefused{};
  Counter* blocksRefusedOther = nullptr;
  Counter* blocksRepeatingItems = nullptr;
  Counter* transactionsCommitted = nullptr;

  // Counts one store attempt's result.
  void countStore(int result) const {
    if (result == core::Valid) {
      blocksStored->inc();
    } else if (result > 0 && static_cast<size_t>(result) < c_blockResults) {
      blocksRefused[result]->inc();
    } else {
      blocksRefusedOther->inc();
    }
  }
};

// Everything that exists while the node runs; made by start(), ended and
// dropped by stop(), so that a node can be started again on its stores. The
// threads and the stop order (stopAndJoin) are those stated in Node.h.
struct Runtime {
  Runtime(const NodeConfig& config, const NodeCounters& counters);
  ~Runtime() { stopAndJoin(); }

  void startThreads();
  void stopAndJoin();

  // Admission of one item (the node's own vote, a punishment).
  template <class T>
  Admission admit(core::Pool<T>& pool, const std::shared_ptr<T>& item);
  // Admits a burst as one batch: one verdict per item, in order. A burst
  // from peers (fromPeers) answers Known for a copy of a pooled item without
  // looking further: only what is Added matters to its relay.
  template <class T>
  std::vector<Admission> admitAll(core::Pool<T>& pool, const std::vector<std::shared_ptr<T>>& items,
                                  bool fromPeers = false);
  Admission admitPunish(const std::shared_ptr<core::Punish>& punish);
  template <class T>
  void relay(p2p::Channel<std::shared_ptr<T>>& channel, const std::shared_ptr<T>& item);

  void chainLoop();
  void propose(uint64_t height);
  int storeReceived(const std::shared_ptr<core::Block>& block, bool relayIt = true);
  void afterStored(const std::shared_ptr<core::Block>& block, bool relayIt = true);
  int storeFetched(const std::shared_ptr<core::Block>& block);
  void reportEquivocation(const std::shared_ptr<core::Block>& block);
  // Puts a block's transactions and punishments that the preferred chain
  // does not carry back into the pools.
  void returnUncarried(const std::shared_ptr<core::Block>& block);
  // config.equivocate: a second signed block beside `block`, to the peers.
  void sendTwin(const std::shared_ptr<core::Block>& block);
  void voteForRound();
  template <class T>
  void itemLoop(p2p::BatchQueue<T>& channel,
                const std::function<std::vector<Admission>(const std::vector<std::shared_ptr<T>>&)>&
                    admitItems,
                const char* kind);
  void notePeer(const p2p::SessionPtr& session);
  std::vector<PeerInfo> peers() const;
  NodeStatus status() const;

  const NodeConfig& config;
  const NodeCounters& counters;
  std::atomic<bool> engineStop{false};
  bool hostStop = false;  // read by the host once, at start
  std::atomic<bool> stopping{false};
  std::atomic<core::SyncStatus> syncStatus{core::SyncStatus::InStep};
  core::SealEngine::HeightChannel proposeChannel;
  core::SealEngine::RoundChannel roundChannel;
  p2p::BlockChannel inBlocks;
  p2p::HeaderChannel inBlockInvs;
  p2p::HeaderChannel inGetBlocks;
  p2p::TransactionChannel inTransactions;
  p2p::VoteChannel inVotes;
  p2p::PunishChannel inPunishes;
  p2p::TransactionBatchQueue transactionBatches;
  p2p::VoteBatchQueue voteBatches;
  p2p::PunishBatchQueue punishBatches;

  // Before the blockchain, which uses them until it is destroyed.
  core::VerifierPool verifiers;
  core::SignatureCache signatures;
  std::unique_ptr<core::Blockchain> chain;
  std::unique_ptr<ChainIndex> index;
  std::shared_ptr<p2p::Host> host;
  std::unique_ptr<Synchroniser> sync;
  WorkQueue<ChainTask> chainQueue{c_chainQueueCapacity};
  std::vector<std::thread> threads;
  bool joined = false;

  // Chain thread only.
  uint64_t lastProposedHeight = 0;
  std::set<std::pair<utils::bytes<64>, uint64_t>> reported;  // (suspect, height)

  std::atomic<uint64_t> committedTransactions{0};
  std::atomic<uint64_t> lastVotedRound{0};

  mutable std::mutex peersMutex;
  std::unordered_map<std::string, std::weak_ptr<p2p::Session>> seenPeers;
};

Runtime::Runtime(const NodeConfig& c, const NodeCounters& n)
    : config(c), counters(n), verifiers(c.verifierThreads), signatures(c.signatureCacheBytes) {
  core::BlockchainOptions options;
  options.poolCapacity = config.poolCapacity;
  options.verifierPool = &verifiers;
  options.signatureCache = &signatures;
  options.storeTuning = db::StoreTuning{c_compressStores, c_storeWriteBufferBytes};
  options.engine.clock = config.clock;
  // The first stored block of the highest index: the tip the node's index
  // calls preferred, so that proposals extend the chain the node reports.
  options.engine.forkChoice = [](size_t) { return size_t{0}; };
  options.engine.preferredTip = [this] { return index->preferredTip(); };
  chain.reset(new core::Blockchain(config.genesis, config.key, config.maxTransactions,
                                   config.dataDir, config.storeKind, &proposeChannel, &roundChannel,
                                   config.heightInterval, &syncStatus, config.key, &engineStop,
                                   options));
  index.reset(new ChainIndex(chain->ledger()));
  // Never propose at or below a height already stored: after a restart in
  // the middle of a height that would sign a second block there.
  lastProposedHeight = chain->ledger().ledgerHeight();

  p2p::HostOptions hostOptions;
  hostOptions.bindAddress = config.listenAddress;
  hostOptions.advertisedAddress =
      config.listenAddress == "0.0.0.0" ? std::string(p2p::c_localhostIp) : config.listenAddress;
  hostOptions.policyInterval = std::chrono::seconds(config.peerPolicyInterval);
  hostOptions.connectCooldown = std::chrono::seconds(5 * config.peerPolicyInterval);
  host = std::make_shared<p2p::Host>(config.key->getPublicKey(), config.bootstrap,
                                     config.listenPort, config.listenPort, config.key, &inBlocks,
                                     &inBlockInvs, &inGetBlocks, &inTransactions, &inVotes,
                                     &inPunishes, &hostStop, hostOptions);
  p2p::BatchQueues batches;
  batches.transactions = &transactionBatches;
  batches.votes = &voteBatches;
  batches.punishes = &punishBatches;
  host->setBatchQueues(batches);
  for (const std::string& enode : config.bootstrap) host->addNode(enode);
  SyncHooks hooks;
  hooks.blockAt = [this](uint64_t i) { return index->preferredBlockAt(i); };
  hooks.localIndex = [this]() -> uint64_t {
    const std::shared_ptr<core::Block> tip = index->preferredTip();
    return tip ? tip->getIndex() : 0;
  };
  hooks.store = [this](const std::shared_ptr<core::Block>& block) { return storeFetched(block); };
  hooks.finalIndex = [this] { return index->finalCheckpoint().index; };
  // What a round signal does: the node votes as at a round start. Called
  // directly rather than through the engine's round channel, whose only
  // producer stays the engine.
  hooks.caughtUp = [this] {
    if (!stopping) voteForRound();
  };
  SyncOptions syncOptions;
  syncOptions.timings = config.syncTimings;
  // A node with peers to dial waits for them before it takes part alone.
  if (!config.bootstrap.empty()) syncOptions.timings.catchUpAlone = false;
  sync.reset(
      new Synchroniser(*chain, *host, syncStatus, inBlockInvs, inGetBlocks, hooks, syncOptions));
}

void Runtime::startThreads() {
  sync->start();
  threads.emplace_back([this] {
    utils::setThreadName("tw-chain");
    chainLoop();
  });
  threads.emplace_back([this] {
    utils::setThreadName("tw-propose");
    unsigned long long height = 0;
    while (proposeChannel.pop(height) == boost::fibers::channel_op_status::success) {
      ChainTask task;
      task.proposeHeight = height;
      if (!chainQueue.push(std::move(task))) break;
    }
  });
  threads.emplace_back([this] {
    utils::setThreadName("tw-round");
    bool signal = false;
    while (roundChannel.pop(signal) == boost::fibers::channel_op_status::success) voteForRound();
  });
  threads.emplace_back([this] {
    utils::setThreadName("tw-blocks-in");
    std::pair<p2p::SessionPtr, std::shared_ptr<core::Block>> received;
    while (inBlocks.pop(received) == boost::fibers::channel_op_status::success) {
      notePeer(received.first);
      ChainTask task;
      task.block = std::move(received.second);
      received.first.reset();
      if (!chainQueue.push(std::move(task))) break;
    }
  });
  threads.emplace_back([this] {
    utils::setThreadName("tw-txs-in");
    itemLoop<core::Transaction>(
        transactionBatches,
        [this](const std::vector<std::shared_ptr<core::Transaction>>& items) {
          return admitAll(chain->transactionPool(), items, true);
        },
        "transaction");
  });
  threads.emplace_back([this] {
    utils::setThreadName("tw-votes-in");
    itemLoop<core::Vote>(
        voteBatches,
        [this](const std::vector<std::shared_ptr<core::Vote>>& items) {
          return admitAll(chain->votePool(), items, true);
        },
        "vote");
  });
  threads.emplace_back([this] {
    utils::setThreadName("tw-punish-in");
    itemLoop<core::Punish>(
        punishBatches,
        [this](const std::vector<std::shared_ptr<core::Punish>>& items) {
          // Rare, and each has evidence to check against the engine.
          std::vector<Admission> out;
          out.reserve(items.size());
          for (const auto& item : items) out.push_back(admitPunish(item));
          return out;
        },
        "punishment");
  });
  chain->start();
  if (!host->start_network()) throw std::runtime_error("the peer host could not be started");
}

void Runtime::stopAndJoin() {
  if (joined) return;
  joined = true;
  stopping = true;
  engineStop = true;
  chain->engine().stop();
  inBlocks.close();
  inTransactions.close();
  inVotes.close();
  inPunishes.close();
  transactionBatches.close();
  voteBatches.close();
  punishBatches.close();
  chainQueue.stop();
  sync->close();
  host->stop_network();
  for (std::thread& thread : threads)
    if (thread.joinable()) thread.join();
  sync->join();
  threads.clear();
  verifiers.stop();
}

template <class T>
void Runtime::relay(p2p::Channel<std::shared_ptr<T>>& channel, const std::shared_ptr<T>& item) {
  // Returns once the host's relay thread took it, or once the host closed
  // the channel on stop.
  if (!stopping) (void)channel.push(item);
}

template <class T>
Admission Runtime::admit(core::Pool<T>& pool, const std::shared_ptr<T>& item) {
  return admitAll(pool, std::vector<std::shared_ptr<T>>{item}).front();
}

template <class T>
std::vector<Admission> Runtime::admitAll(core::Pool<T>& pool,
                                         const std::vector<std::shared_ptr<T>>& items,
                                         bool fromPeers) {
  std::vector<Admission> out(items.size(), Admission::Added);
  // What a block already carries is not checked at all. Every peer relays
  // what it pooled, so most of a burst from peers is copies of pooled items,
  // which cost a pool lookup here instead of an index lookup and a hash.
  std::vector<std::shared_ptr<T>> candidates;
  std::vector<size_t> at;
  candidates.reserve(items.size());
  at.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (fromPeers && pool.holdsCopyOf(*items[i])) {
      out[i] = Admission::Known;
    } else if (index->isIncluded(items[i]->hash)) {
      out[i] = Admission::Included;
    } else {
      candidates.push_back(items[i]);
      at.push_back(i);
    }
  }
  if (candidates.empty()) return out;
  // One seal is checked here; a burst is spread over the verifier pool.
  const std::vector<core::PoolAddResult> results =
      pool.addItems(candidates, candidates.size() > 1 ? &verifiers : nullptr, &signatures);
  for (size_t j = 0; j < candidates.size(); ++j) {
    Admission& admission = out[at[j]];
    switch (results[j]) {
      case core::PoolAddResult::Known:
        admission = Admission::Known;
        break;
      case core::PoolAddResult::Full:
        admission = Admission::Full;
        break;
      case core::PoolAddResult::BadSeal:
        admission = Admission::BadSeal;
        break;
      case core::PoolAddResult::TooLarge:
        admission = Admission::TooLarge;
        break;
      case core::PoolAddResult::Added:
        // The chain thread may have indexed a block carrying the item
        // between the first look and the pooling; it removes a stored
        // block's items from the pools after indexing them, so one of the
        // two sees the other.
        if (index->isIncluded(candidates[j]->hash)) {
          pool.removeItem(candidates[j]);
          admission = Admission::Included;
        }
        break;
    }
  }
  return out;
}

Admission Runtime::admitPunish(const std::shared_ptr<core::Punish>& punish) {
  if (index->isIncluded(punish->hash)) return Admission::Included;
  if (chain->punishPool().contains(punish->hash)) return Admission::Known;
  if (!punish->verifySeal(config.key)) return Admission::BadSeal;
  if (!chain->engine().validatePunish(punish)) return Admission::BadEvidence;
  // The engine already punished the suspect for this height.
  if (chain->engine().hasPunish(punish).second >= 1) return Admission::Included;
  return admit(chain->punishPool(), punish);
}

template <class T>
void Runtime::itemLoop(
    p2p::BatchQueue<T>& channel,
    const std::function<std::vector<Admission>(const std::vector<std::shared_ptr<T>>&)>& admitItems,
    const char* kind) {
  p2p::RecordBatch<T> received;
  std::vector<std::shared_ptr<T>> items;
  std::vector<std::shared_ptr<T>> added;
  p2p::Host::Holders holders;
  std::unordered_map<utils::bytes<32>, size_t, utils::h256_hash> addedAt;
  while (channel.pop(received)) {
    items.clear();
    added.clear();
    holders.clear();
    addedAt.clear();
    const p2p::Session* noted = nullptr;
    for (auto& record : received) {
      // A burst mostly comes from a few sessions, in runs.
      if (record.first.get() != noted) {
        notePeer(record.first);
        noted = record.first.get();
      }
      items.push_back(std::move(record.second));
    }
    const std::vector<Admission> admissions = admitItems(items);
    for (size_t i = 0; i < items.size(); ++i) {
      const Admission admission = admissions[i];
      if (admission == Admission::Full) {
        // Refused, not lost: the sender still has it, and clients asking
        // this node directly get the refusal.
        LOG_EVERY_N(WARNING, 1000) << "Dropped a " << kind << " from a peer: the pool is full ("
                                   << google::COUNTER << " so far)";
      }
      if (admission == Admission::BadSeal || admission == Admission::BadEvidence) {
        LOG_LIMITED(WARNING, "dropped record")
            << "Dropped a " << kind << " from a peer: "
            << (admission == Admission::BadSeal ? "its seal does not verify"
                                                : "its evidence does not hold")
            << ", hash " << items[i]->hash.toString(false).substr(0, 8);
      }
      if (admission == Admission::Added) {
        addedAt.emplace(items[i]->hash, added.size());
        holders.emplace_back(added.size(), received[i].first.get());
        added.push_back(items[i]);
      }
    }
    // Peers relay what they pooled, so a burst may carry a record from
    // several of them: each such peer has it and is not sent it again.
    for (size_t i = 0; i < items.size(); ++i) {
      if (admissions[i] != Admission::Known) continue;
      const auto at = addedAt.find(items[i]->hash);
      if (at != addedAt.end()) holders.emplace_back(at->second, received[i].first.get());
    }
    // Serialised once each and handed to every session together, except
    // the ones that sent it. The burst holds its sessions until then, so a
    // holder cannot name a newer session at its address.
    if (!added.empty() && !stopping) host->broadcast(added, holders);
    received.clear();
  }
}

void Runtime::chainLoop() {
  while (std::optional<ChainTask> task = chainQueue.pop()) {
    if (task->proposeHeight != 0)
      propose(task->proposeHeight);
    else if (task->block && task->fetched)
      task->fetched->set_value(storeReceived(task->block, false));
    else if (task->block)
      storeReceived(task->block);
  }
}

void Runtime::propose(uint64_t height) {
  if (height <= lastProposedHeight) return;
  core::SealEngine& engine = chain->engine();
  // The block is this validator's finality vote: one per epoch, never with
  // a source below its lock (core/Finality.h). A vote it may not cast is a
  // turn skipped. The record is kept before the block can leave.
  const std::shared_ptr<core::Block> parent = index->preferredTip();
  const std::optional<core::ChainState> parentState =
      parent ? index->stateOf(parent->header->getHash()) : std::nullopt;
  if (!parentState) return;
  const core::FinalityVote vote = index->finalityRule().voteOn(*parentState, height);
  const core::VoteRecord record = index->voteRecord();
  const core::VoteCheck check = core::checkVote(record, vote);
  if (check != core::VoteCheck::Allowed) {
    LOG(WARNING) << "Not proposing at height " << height << " on block " << parent->getIndex()
                 << ": " << core::voteCheckName(check) << " (epoch " << vote.epoch
                 << ", source epoch " << vote.source.epoch << ", lock epoch " << record.lockEpoch
                 << ")";
    return;
  }
  if (!(record.any && record.last == vote)) index->saveVoteRecord(core::recordVote(record, vote));
  std::shared_ptr<core::Block> block = engine.proposeNewBlockFromParent(height, parent);
  // Items the preferred chain already carries (a peer's copy pooled while a
  // block with it was being stored) and punishments for a height the engine
  // already punished stay out; the block is sealed again without them.
  bool filtered = false;
  auto keep = [&](const auto& items) {
    std::vector<typename std::decay<decltype(items)>::type::value_type> out;
    for (const auto& item : items) {
      if (index->isIncluded(item->hash)) {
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
  if (filtered) block->seal(config.key);

  const int result = chain->submitBlock(block, true);
  counters.countStore(result);
  if (result != core::Valid) {
    LOG(WARNING) << "Own proposal at height " << height << " refused by the chain, result "
                 << result << ";" << block->info();
    engine.returnItems(block);
    return;
  }
  lastProposedHeight = height;
  // The twin leaves first, so that peers prefer it and hold the block with
  // the transactions beside their chain.
  if (config.equivocate) sendTwin(block);
  afterStored(block);
}

int Runtime::storeFetched(const std::shared_ptr<core::Block>& block) {
  ChainTask task;
  task.block = block;
  task.fetched = std::make_shared<std::promise<int>>();
  std::future<int> result = task.fetched->get_future();
  if (!chainQueue.push(std::move(task))) return -1;
  try {
    return result.get();
  } catch (const std::future_error&) {
    return -1;  // the chain thread stopped first
  }
}

int Runtime::storeReceived(const std::shared_ptr<core::Block>& block, bool relayIt) {
  // Before anything else: a block beside the final chain is never taken.
  if (index->conflictsWithFinal(*block)) {
    counters.countStore(core::ConflictsWithFinal);
    const core::Checkpoint final = index->finalCheckpoint();
    LOG_LIMITED(WARNING, "block conflicting with the final block")
        << "Refused block " << block->getIndex() << " "
        << block->header->getHash().toString(false).substr(0, 8)
        << ": it conflicts with final block " << final.index << " "
        << final.hash.toString(false).substr(0, 8);
    return core::ConflictsWithFinal;
  }
  core::Ledger& ledger = chain->ledger();
  if (ledger.blockExist(block->header->getHash())) {
    counters.countStore(core::AlreadyStored);
    return core::AlreadyStored;
  }
  if (ledger.blockExist(block->header->getParentHash())) {
    if (const auto repeated = index->findRepeatedItem(block)) {
      counters.blocksRepeatingItems->inc();
      LOG(WARNING) << "Refused a block that repeats item " << repeated->toString(false).substr(0, 8)
                   << " of its chain;" << block->info();
      return core::BadItem;
    }
  }
  const int result = chain->submitBlock(block, true);
  counters.countStore(result);
  if (result == core::Valid) afterStored(block, relayIt);
  return result;
}

void Runtime::afterStored(const std::shared_ptr<core::Block>& block, bool relayIt) {
  // The block is stored and valid: it leaves first, because the next
  // proposer has to hold it before its own turn, and the bookkeeping below
  // (item index, pools) takes a while for a large block.
  if (relayIt) relay(host->outBlocks, block);
  const PreferredChange change = index->indexBlock(block);
  // What joined the preferred chain leaves the pools (a peer's copy may have
  // been pooled meanwhile); what left it goes back unless still carried.
  for (const auto& added : change.added) {
    chain->removeDuplicateVotes(added);
    chain->removeDuplicateTransactions(added);
    chain->removeDuplicatePunishes(added);
    committedTransactions += added->getTransactions().size();
    counters.transactionsCommitted->inc(added->getTransactions().size());
  }
  for (const auto& removed : change.removed) {
    returnUncarried(removed);
    const uint64_t count = removed->getTransactions().size();
    committedTransactions -= std::min<uint64_t>(count, committedTransactions.load());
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

void Runtime::returnUncarried(const std::shared_ptr<core::Block>& block) {
  std::vector<std::shared_ptr<core::Transaction>> transactions;
  for (const auto& transaction : block->getTransactions())
    if (!index->isIncluded(transaction->hash)) transactions.push_back(transaction);
  chain->transactionPool().returnItems(transactions);
  std::vector<std::shared_ptr<core::Punish>> punishes;
  for (const auto& punish : block->getPunishes())
    if (!index->isIncluded(punish->hash)) punishes.push_back(punish);
  chain->punishPool().returnItems(punishes);
}

void Runtime::sendTwin(const std::shared_ptr<core::Block>& block) {
  auto twin = std::make_shared<core::Block>(*block->header);
  twin->header->setTimestamp(block->header->getTimestamp() + 1);
  twin->setVotes(block->getVotes());
  twin->setPunishes(block->getPunishes());
  twin->seal(config.key);
  LOG(WARNING) << "Misbehaving: a second block at height " << block->getHeight() << ", "
               << twin->header->getHash().toString(false).substr(0, 8) << " beside "
               << block->header->getHash().toString(false).substr(0, 8);
  relay(host->outBlocks, twin);
}

void Runtime::reportEquivocation(const std::shared_ptr<core::Block>& block) {
  const utils::bytes<64>& suspect = block->getProposerPubKey();
  const uint64_t height = block->getHeight();
  if (reported.count({suspect, height}) != 0) return;
  for (const auto& other : chain->ledger().getBlock(height)) {
    if (other->header->getHash() == block->header->getHash()) continue;
    if (other->getProposerPubKey() != suspect) continue;
    auto punish = std::make_shared<core::Punish>(other->header->getHash(), other->getSignature(),
                                                 block->header->getHash(), block->getSignature());
    punish->setHeight(height);
    punish->setSuspectPublicKey(suspect);
    punish->seal(config.key);
    reported.insert({suspect, height});
    const Admission admission = admitPunish(punish);
    LOG(WARNING) << "Two blocks at height " << height << " by " << shortKey(suspect)
                 << ": punishment " << punish->hash.toString(false).substr(0, 8)
                 << (admission == Admission::Added ? " pooled" : " not pooled");
    if (admission == Admission::Added) relay(host->outPunishes, punish);
    return;
  }
}

void Runtime::voteForRound() {
  const std::vector<uint64_t> starts = chain->engine().roundStartHeights();
  const uint64_t round = starts.empty() ? 0 : starts.back();
  // One own vote per round at most (the channel also signals a catch-up).
  uint64_t last = lastVotedRound.load();
  if (round <= last && last != 0) return;
  lastVotedRound = round;
  auto vote = std::make_shared<core::Vote>(config.key, "");
  if (admit(chain->votePool(), vote) == Admission::Added) relay(host->outVotes, vote);
}

void Runtime::notePeer(const p2p::SessionPtr& session) {
  if (!session) return;
  std::lock_guard<std::mutex> lock(peersMutex);
  seenPeers[session->remoteId().toString(false)] = session;
}

std::vector<PeerInfo> Runtime::peers() const {
  std::unordered_map<std::string, p2p::SessionPtr> live;
  {
    std::lock_guard<std::mutex> lock(peersMutex);
    for (const auto& entry : seenPeers)
      if (p2p::SessionPtr session = entry.second.lock()) live[entry.first] = session;
  }
  for (const p2p::SessionPtr& session : host->outboundSessions())
    live[session->remoteId().toString(false)] = session;
  std::vector<PeerInfo> out;
  for (const auto& entry : live) {
    const p2p::SessionPtr& session = entry.second;
    if (!session->isOpen()) continue;
    // The map may hold an older session of a peer that has a newer one.
    const auto current = host->peerSession(session->remoteId());
    if (!current || *current != session) continue;
    PeerInfo info;
    info.id = session->remoteId();
    info.enode = session->remoteInfo.enode;
    info.inbound = !session->outbound;
    out.push_back(info);
  }
  std::sort(out.begin(), out.end(),
            [](const PeerInfo& a, const PeerInfo& b) { return a.enode < b.enode; });
  return out;
}

NodeStatus Runtime::status() const {
  NodeStatus s;
  if (const std::shared_ptr<core::Block> tip = index->preferredTip()) {
    s.index = tip->getIndex();
    s.height = tip->getHeight();
    s.tipHash = tip->header->getHash().toString(true);
  }
  s.syncStatus = syncStatus.load();
  s.peers = host->peerCount();
  s.pendingTransactions = chain->transactionPool().size();
  s.pendingVotes = chain->votePool().size();
  s.pendingPunishments = chain->punishPool().size();
  s.isProposer = chain->engine().isProposer();
  const std::vector<uint64_t> starts = chain->engine().roundStartHeights();
  s.roundStart = starts.empty() ? 0 : starts.back();
  s.publicKey = config.key->getPublicKey().toString(true);
  const core::Checkpoint final = index->finalCheckpoint();
  s.finalIndex = final.index;
  s.finalHash = final.hash.toString(true);
  s.committedTransactions = committedTransactions.load();
  s.missingParentIndex = sync->missingParentIndex();
  s.missingParents = sync->missingParents();
  s.syncMessages = sync->syncMessages();
  s.sync = sync->progress();
  return s;
}

// The node: its configuration, the RPC methods and server, and the runtime
// while running. m_mutex is held shared by every reader of the runtime and
// exclusively only to install or take it away (never while anything runs
// that could block on the runtime's threads).
class Node::Impl : public NodeRpcBackend {
 public:
  explicit Impl(NodeConfig config) : m_config(std::move(config)) {
    registerNodeMethods(m_dispatcher, *this);
    registerMetrics();
  }
  ~Impl() override { stop(); }

  void start();
  void stop();

  bool running() const override {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_runtime != nullptr;
  }
  NodeStatus status() const override {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    if (!m_runtime) return NodeStatus();
    return m_runtime->status();
  }
  // The peers' burst admission: seals checked together on the verifier pool
  // (one alone on this thread), then one relay of what was taken, in order.
  std::vector<Admission> submitTransactions(
      const std::vector<std::shared_ptr<core::Transaction>>& transactions) override {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    if (!m_runtime || m_runtime->stopping)
      return std::vector<Admission>(transactions.size(), Admission::NotRunning);
    const std::vector<Admission> admissions =
        m_runtime->admitAll(m_runtime->chain->transactionPool(), transactions);
    std::vector<std::shared_ptr<core::Transaction>> added;
    for (size_t i = 0; i < transactions.size(); ++i)
      if (admissions[i] == Admission::Added) added.push_back(transactions[i]);
    if (!added.empty() && !m_runtime->stopping) m_runtime->host->broadcast(added);
    return admissions;
  }
  std::optional<TransactionLocation> findTransaction(const utils::bytes<32>& hash) const override {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    if (!m_runtime) return std::nullopt;
    if (const auto inclusion = m_runtime->index->findIncluded(hash)) {
      if (auto block = m_runtime->chain->ledger().getBlock(inclusion->blockHash)) {
        for (const auto& transaction : block->getTransactions()) {
          if (transaction->hash != hash) continue;
          TransactionLocation location;
          location.transaction = transaction;
          location.blockHash = inclusion->blockHash;
          location.index = inclusion->index;
          // Its block is on the preferred chain, which holds the final block.
          const uint64_t tip = m_runtime->index->preferredIndex();
          location.confirmations = tip >= inclusion->index ? tip - inclusion->index + 1 : 0;
          location.final = inclusion->index <= m_runtime->index->finalCheckpoint().index;
          return location;
        }
      }
    }
    if (auto pooled = m_runtime->chain->transactionPool().find(hash)) {
      TransactionLocation location;
      location.transaction = pooled;
      location.pending = true;
      return location;
    }
    return std::nullopt;
  }
  std::shared_ptr<core::Block> preferredBlockAt(uint64_t index) const override {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_runtime ? m_runtime->index->preferredBlockAt(index) : nullptr;
  }
  std::shared_ptr<core::Block> finalBlock() const override {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_runtime ? m_runtime->chain->ledger().getBlock(m_runtime->index->finalCheckpoint().hash)
                     : nullptr;
  }
  std::shared_ptr<core::Block> blockByHash(const utils::bytes<32>& hash) const override {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_runtime ? m_runtime->chain->ledger().getBlock(hash) : nullptr;
  }
  std::vector<PeerInfo> peers() const override {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_runtime ? m_runtime->peers() : std::vector<PeerInfo>();
  }
  bool removePeer(const std::string& enode) override {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_runtime && m_runtime->host->removePeer(enode);
  }
  bool addPeer(const std::string& enode) override {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_runtime && m_runtime->host->addPeer(enode);
  }

  std::string enodeText() const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_enode;
  }

  // What one scrape of the metrics reads: taken once per render, under the
  // registry's mutex (see registerMetrics).
  struct Scrape {
    NodeStatus status;
    p2p::HostTraffic traffic;
    uint64_t signatureCacheHits = 0;
    uint64_t signatureCacheMisses = 0;
  };
  Scrape takeScrape() const {
    Scrape scrape;
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    if (!m_runtime) return scrape;
    scrape.status = m_runtime->status();
    scrape.traffic = m_runtime->host->traffic();
    if (const core::SignatureCache* cache = m_runtime->chain->signatureCache()) {
      scrape.signatureCacheHits = cache->hits();
      scrape.signatureCacheMisses = cache->misses();
    }
    return scrape;
  }

  // The node's families, in the order they are written: counters of the
  // node's threads, of its RPC and of the host and signature cache, then
  // gauges. Readers take their values from m_scrape, which the scrape hook
  // fills once per render. The RPC error counter's label sets appear as
  // errors occur (see observeRpc).
  void registerMetrics() {
    m_metrics.onScrape([this] { m_scrape = takeScrape(); });

    m_counters.blocksStored =
        &m_metrics.counter("tarnwick_blocks_stored_total",
                           "Blocks stored into the chain: own proposals and blocks from peers.");
    const char* const refusedHelp =
        "Blocks not stored, by the chain's result code (RepeatedItem: a block that repeats an "
        "item of its chain).";
    for (size_t code = 1; code < c_blockResults; ++code) {
      m_counters.blocksRefused[code] = &m_metrics.counter(
          "tarnwick_blocks_refused_total", refusedHelp, {{"result", c_blockResultNames[code]}});
    }
    m_counters.blocksRepeatingItems = &m_metrics.counter("tarnwick_blocks_refused_total",
                                                         refusedHelp, {{"result", "RepeatedItem"}});
    m_counters.blocksRefusedOther =
        &m_metrics.counter("tarnwick_blocks_refused_total", refusedHelp, {{"result", "other"}});
    m_counters.transactionsCommitted =
        &m_metrics.counter("tarnwick_transactions_committed_total",
                           "Transactions in blocks that joined the preferred chain (a block a fork "
                           "switch removes is not taken back).");

    for (const std::string& method : m_dispatcher.methods()) {
      m_rpcRequests[method] = &rpcRequestCounter(method);
    }
    m_rpcRequests[c_otherRpcMethod] = &rpcRequestCounter(c_otherRpcMethod);
    m_dispatcher.setObserver([this](const rpc::CallOutcome& outcome) { observeRpc(outcome); });

    struct TrafficFigure {
      const char* name;
      const char* help;
      const char* direction;
      uint64_t p2p::HostTraffic::*member;
    };
    const char* const bytesHelp = "Bytes of frames exchanged with peers since the node started.";
    const char* const messagesHelp = "Messages exchanged with peers since the node started.";
    const TrafficFigure traffic[] = {
        {"tarnwick_peer_bytes_total", bytesHelp, "in", &p2p::HostTraffic::bytesIn},
        {"tarnwick_peer_bytes_total", bytesHelp, "out", &p2p::HostTraffic::bytesOut},
        {"tarnwick_peer_messages_total", messagesHelp, "in", &p2p::HostTraffic::messagesIn},
        {"tarnwick_peer_messages_total", messagesHelp, "out", &p2p::HostTraffic::messagesOut},
    };
    for (const TrafficFigure& figure : traffic) {
      const auto member = figure.member;
      m_metrics.counterFrom(figure.name, figure.help,
                            [this, member] { return m_scrape.traffic.*member; },
                            {{"direction", figure.direction}});
    }
    m_metrics.counterFrom("tarnwick_peer_transactions_shed_total",
                          "Transactions from peers dropped unread because the node was behind "
                          "with admitting them.",
                          [this] { return m_scrape.traffic.transactionFramesShed; });
    m_metrics.counterFrom("tarnwick_signature_cache_hits_total",
                          "Item signatures found verified in the signature cache since start.",
                          [this] { return m_scrape.signatureCacheHits; });
    m_metrics.counterFrom("tarnwick_signature_cache_misses_total",
                          "Item signatures looked up and not found in the signature cache since "
                          "start.",
                          [this] { return m_scrape.signatureCacheMisses; });

    using Field = std::function<double(const NodeStatus&)>;
    const std::pair<const char*, const char*> names[] = {
        {"tarnwick_ledger_index", "Index of the preferred chain's tip."},
        {"tarnwick_ledger_height", "Height of the preferred chain's tip."},
        {"tarnwick_final_index", "Index of the final block: it never leaves the chain."},
        {"tarnwick_peers", "Peers with a session."},
        {"tarnwick_committed_transactions",
         "Transactions that joined the preferred chain since start."},
        {"tarnwick_missing_parent_blocks", "Blocks that arrived before their parent since start."},
        {"tarnwick_sync_messages", "Synchronisation messages received since start."},
        {"tarnwick_is_proposer", "1 when this node proposes in the current round."},
        {"tarnwick_round_start", "Start height of the current round."},
        {"tarnwick_sync_target_index", "Index a running fetch of blocks goes up to (0: none)."},
        {"tarnwick_sync_done_index", "Local index during a fetch of blocks."},
        {"tarnwick_sync_blocks_per_second", "Blocks fetched per second since the fetch began."},
    };
    const Field fields[] = {
        [](const NodeStatus& s) { return double(s.index); },
        [](const NodeStatus& s) { return double(s.height); },
        [](const NodeStatus& s) { return double(s.finalIndex); },
        [](const NodeStatus& s) { return double(s.peers); },
        [](const NodeStatus& s) { return double(s.committedTransactions); },
        [](const NodeStatus& s) { return double(s.missingParents); },
        [](const NodeStatus& s) { return double(s.syncMessages); },
        [](const NodeStatus& s) { return s.isProposer ? 1.0 : 0.0; },
        [](const NodeStatus& s) { return double(s.roundStart); },
        [](const NodeStatus& s) { return double(s.sync.target); },
        [](const NodeStatus& s) { return double(s.sync.done); },
        [](const NodeStatus& s) { return s.sync.rate; },
    };
    static_assert(sizeof(fields) / sizeof(fields[0]) == sizeof(names) / sizeof(names[0]),
                  "one field per gauge");
    for (size_t i = 0; i < sizeof(fields) / sizeof(fields[0]); ++i) {
      const Field field = fields[i];
      m_metrics.gauge(names[i].first, names[i].second,
                      [this, field] { return field(m_scrape.status); });
    }
    const std::pair<const char*, size_t NodeStatus::*> pools[] = {
        {"transactions", &NodeStatus::pendingTransactions},
        {"votes", &NodeStatus::pendingVotes},
        {"punishments", &NodeStatus::pendingPunishments},
    };
    for (const auto& pool : pools) {
      const auto member = pool.second;
      m_metrics.gauge("tarnwick_pool_items", "Items waiting in each pool.",
                      [this, member] { return double(m_scrape.status.*member); },
                      {{"pool", pool.first}});
    }
    const std::pair<const char*, core::SyncStatus> states[] = {
        {"InStep", core::SyncStatus::InStep},
        {"Behind", core::SyncStatus::Behind},
        {"Syncing", core::SyncStatus::Syncing},
    };
    for (const auto& state : states) {
      const core::SyncStatus value = state.second;
      m_metrics.gauge("tarnwick_sync_status", "1 for the node's synchronisation state.",
                      [this, value] { return m_scrape.status.syncStatus == value ? 1.0 : 0.0; },
                      {{"state", state.first}});
    }
  }

  Counter& rpcRequestCounter(const std::string& method) {
    return m_metrics.counter(
        "tarnwick_rpc_requests_total",
        "JSON-RPC requests by method (other: a method the node does not serve, or no valid "
        "request).",
        {{"method", method}});
  }

  // Runs on the RPC worker that answered the request. The method label is a
  // method the dispatcher serves or "other", the code label one of a bounded
  // range or "other": no client can grow the label sets.
  void observeRpc(const rpc::CallOutcome& outcome) {
    const std::string& method = outcome.method != nullptr ? *outcome.method : m_otherRpcMethod;
    const auto found = m_rpcRequests.find(method);
    // A method added to the dispatcher after the node was built is counted
    // all the same (through the registry's lock).
    Counter& requests = found != m_rpcRequests.end() ? *found->second : rpcRequestCounter(method);
    requests.inc();
    if (outcome.errorCode == 0) return;
    const bool labelled = outcome.errorCode >= c_lowestLabelledRpcCode &&
                          outcome.errorCode <= c_highestLabelledRpcCode;
    m_metrics
        .counter("tarnwick_rpc_errors_total",
                 "JSON-RPC error answers by method and error code (other: a code outside "
                 "-32768..-32000).",
                 {{"method", method},
                  {"code", labelled ? std::to_string(outcome.errorCode) : std::string("other")}})
        .inc();
  }

  NodeConfig m_config;
  Metrics m_metrics;
  NodeCounters m_counters;
  Scrape m_scrape;  // under the registry's mutex, during a render
  // Request counters by method; filled by registerMetrics, then only read.
  std::unordered_map<std::string, Counter*> m_rpcRequests;
  const std::string m_otherRpcMethod{c_otherRpcMethod};
  rpc::Dispatcher m_dispatcher;
  std::unique_ptr<rpc::HttpServer> m_server;
  mutable std::shared_mutex m_mutex;
  std::unique_ptr<Runtime> m_runtime;
  std::mutex m_controlMutex;  // start() and stop()
  std::atomic<uint16_t> m_listenPort{0};
  std::atomic<uint16_t> m_rpcPort{0};
  std::string m_enode;  // under m_mutex
};

void Node::Impl::start() {
  std::lock_guard<std::mutex> control(m_controlMutex);
  if (m_runtime) return;
  std::unique_ptr<Runtime> runtime;
  try {
    runtime.reset(new Runtime(m_config, m_counters));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("cannot start the node: ") + e.what());
  }
  runtime->startThreads();
  m_listenPort = runtime->host->listenPort();
  {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_enode = runtime->host->enode();
    m_runtime = std::move(runtime);
  }
  if (!m_config.rpcAddress.empty()) {
    rpc::HttpServerOptions options;
    options.address = m_config.rpcAddress;
    options.port = m_config.rpcPort;
    m_server.reset(new rpc::HttpServer(options, &m_dispatcher));
    m_server->addGet("/", [] {
      return rpc::HttpServer::GetResponse{"text/html; charset=utf-8", web::statusPage()};
    });
    m_server->addGet("/metrics", [this] {
      return rpc::HttpServer::GetResponse{"text/plain; version=0.0.4; charset=utf-8",
                                          m_metrics.render()};
    });
    try {
      m_server->start();
    } catch (const std::exception&) {
      m_server.reset();
      std::unique_ptr<Runtime> failed;
      {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        failed = std::move(m_runtime);
      }
      failed.reset();
      throw;
    }
    m_rpcPort = m_server->port();
  }
  LOG(INFO) << "Node started: " << enodeText();
}

void Node::Impl::stop() {
  std::lock_guard<std::mutex> control(m_controlMutex);
  {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    if (!m_runtime) return;
    // Closes every channel a request could be waiting on, so that the RPC
    // workers finish their requests.
    m_runtime->stopping = true;
    m_runtime->stopAndJoin();
  }
  if (m_server) m_server->stop();
  m_server.reset();
  std::unique_ptr<Runtime> runtime;
  {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    runtime = std::move(m_runtime);
  }
  runtime.reset();
  LOG(INFO) << "Node stopped: " << enodeText();
}

Node::Node(NodeConfig config) {
  if (config.key == nullptr) throw std::invalid_argument("node config: no key");
  if (!config.genesis) throw std::invalid_argument("node config: no genesis block");
  if (config.heightInterval <= 0)
    throw std::invalid_argument("node config: the height interval must be above 0 seconds");
  if (config.maxTransactions == 0)
    throw std::invalid_argument("node config: most transactions per block must be above 0");
  if (config.poolCapacity == 0)
    throw std::invalid_argument("node config: the pool capacity must be above 0");
  if (config.verifierThreads > c_maxVerifierThreads)
    throw std::invalid_argument("node config: at most " + std::to_string(c_maxVerifierThreads) +
                                " verifier threads");
  if (config.peerPolicyInterval <= 0)
    throw std::invalid_argument("node config: the peer policy interval must be above 0 seconds");
  for (const std::string& enode : config.bootstrap)
    if (p2p::NodeInfo(enode).ip.empty())
      throw std::invalid_argument("node config: invalid bootstrap enode URL: " + enode);
  m_impl.reset(new Impl(std::move(config)));
}

Node::~Node() { stop(); }

void Node::start() { m_impl->start(); }
void Node::stop() { m_impl->stop(); }

uint16_t Node::listenPort() const { return m_impl->m_listenPort; }
uint16_t Node::rpcPort() const { return m_impl->m_rpcPort; }
std::string Node::enode() const {
  std::shared_lock<std::shared_mutex> lock(m_impl->m_mutex);
  return m_impl->m_enode;
}
NodeStatus Node::status() const { return m_impl->status(); }

std::string Node::handleRpc(const std::string& body, bool fromLoopback) const {
  rpc::CallContext context;
  context.fromLoopback = fromLoopback;
  return m_impl->m_dispatcher.handle(body, context);
}

std::string Node::metricsText() const { return m_impl->m_metrics.render(); }

}  // namespace node
}  // namespace dev

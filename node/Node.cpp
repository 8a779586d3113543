#include "node/Node.h"

#include <glog/logging.h>

#include <algorithm>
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
#include "web/StatusPage.h"

namespace dev {
namespace node {

namespace {

// Blocks (received or to propose) waiting for the chain thread. A full queue
// holds up the host's block delivery, and through it the peers' sessions.
constexpr size_t c_chainQueueCapacity = 256;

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

}  // namespace

// Everything that exists while the node runs; made by start(), ended and
// dropped by stop(), so that a node can be started again on its stores. The
// threads and the stop order (stopAndJoin) are those stated in Node.h.
struct Runtime {
  explicit Runtime(const NodeConfig& config);
  ~Runtime() { stopAndJoin(); }

  void startThreads();
  void stopAndJoin();

  // Admission of items from RPC (relay: true) and from peers.
  template <class T>
  Admission admit(core::Pool<T>& pool, const std::shared_ptr<T>& item);
  Admission admitPunish(const std::shared_ptr<core::Punish>& punish);
  template <class T>
  void relay(p2p::Channel<std::shared_ptr<T>>& channel, const std::shared_ptr<T>& item);

  void chainLoop();
  void propose(uint64_t height);
  int storeReceived(const std::shared_ptr<core::Block>& block, bool relayIt = true);
  void afterStored(const std::shared_ptr<core::Block>& block, bool relayIt = true);
  int storeFetched(const std::shared_ptr<core::Block>& block);
  void reportEquivocation(const std::shared_ptr<core::Block>& block);
  void voteForRound();
  template <class T>
  void itemLoop(p2p::Channel<std::pair<p2p::SessionPtr, std::shared_ptr<T>>>& channel,
                const std::function<Admission(const std::shared_ptr<T>&)>& admitItem,
                const char* kind);
  void notePeer(const p2p::SessionPtr& session);
  std::vector<PeerInfo> peers() const;
  NodeStatus status() const;

  const NodeConfig& config;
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

Runtime::Runtime(const NodeConfig& c) : config(c) {
  core::BlockchainOptions options;
  options.poolCapacity = config.poolCapacity;
  options.engine.clock = config.clock;
  // The first stored block of the highest index: the tip the node's index
  // calls preferred, so that proposals extend the chain the node reports.
  options.engine.forkChoice = [](size_t) { return size_t{0}; };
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
  for (const std::string& enode : config.bootstrap) host->addNode(enode);
  SyncHooks hooks;
  hooks.blockAt = [this](uint64_t i) { return index->preferredBlockAt(i); };
  hooks.localIndex = [this]() -> uint64_t {
    const std::shared_ptr<core::Block> tip = index->preferredTip();
    return tip ? tip->getIndex() : 0;
  };
  hooks.store = [this](const std::shared_ptr<core::Block>& block) { return storeFetched(block); };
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
  threads.emplace_back([this] { chainLoop(); });
  threads.emplace_back([this] {
    unsigned long long height = 0;
    while (proposeChannel.pop(height) == boost::fibers::channel_op_status::success) {
      ChainTask task;
      task.proposeHeight = height;
      if (!chainQueue.push(std::move(task))) break;
    }
  });
  threads.emplace_back([this] {
    bool signal = false;
    while (roundChannel.pop(signal) == boost::fibers::channel_op_status::success) voteForRound();
  });
  threads.emplace_back([this] {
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
    itemLoop<core::Transaction>(
        inTransactions,
        [this](const std::shared_ptr<core::Transaction>& item) {
          return admit(chain->transactionPool(), item);
        },
        "transaction");
  });
  threads.emplace_back([this] {
    itemLoop<core::Vote>(
        inVotes,
        [this](const std::shared_ptr<core::Vote>& item) { return admit(chain->votePool(), item); },
        "vote");
  });
  threads.emplace_back([this] {
    itemLoop<core::Punish>(
        inPunishes, [this](const std::shared_ptr<core::Punish>& item) { return admitPunish(item); },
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
  chainQueue.stop();
  sync->close();
  host->stop_network();
  for (std::thread& thread : threads)
    if (thread.joinable()) thread.join();
  sync->join();
  threads.clear();
}

template <class T>
void Runtime::relay(p2p::Channel<std::shared_ptr<T>>& channel, const std::shared_ptr<T>& item) {
  // Returns once the host's relay thread took it, or once the host closed
  // the channel on stop.
  if (!stopping) (void)channel.push(item);
}

template <class T>
Admission Runtime::admit(core::Pool<T>& pool, const std::shared_ptr<T>& item) {
  if (index->isIncluded(item->hash)) return Admission::Included;
  switch (pool.addItem(item)) {
    case core::PoolAddResult::Known:
      return Admission::Known;
    case core::PoolAddResult::Full:
      return Admission::Full;
    case core::PoolAddResult::BadSeal:
      return Admission::BadSeal;
    case core::PoolAddResult::TooLarge:
      return Admission::TooLarge;
    case core::PoolAddResult::Added:
      break;
  }
  // The chain thread may have indexed a block carrying the item between the
  // first look and the pooling; it removes a stored block's items from the
  // pools after indexing them, so one of the two sees the other.
  if (index->isIncluded(item->hash)) {
    pool.removeItem(item);
    return Admission::Included;
  }
  return Admission::Added;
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
void Runtime::itemLoop(p2p::Channel<std::pair<p2p::SessionPtr, std::shared_ptr<T>>>& channel,
                       const std::function<Admission(const std::shared_ptr<T>&)>& admitItem,
                       const char* kind) {
  std::pair<p2p::SessionPtr, std::shared_ptr<T>> received;
  while (channel.pop(received) == boost::fibers::channel_op_status::success) {
    notePeer(received.first);
    const std::shared_ptr<T> item = std::move(received.second);
    received.first.reset();
    const Admission admission = admitItem(item);
    if (admission == Admission::Full) {
      // Refused, not lost: the sender still has it, and clients asking this
      // node directly get the refusal.
      LOG_EVERY_N(WARNING, 1000) << "Dropped a " << kind << " from a peer: the pool is full ("
                                 << google::COUNTER << " so far)";
    }
    if (admission == Admission::BadSeal || admission == Admission::BadEvidence) {
      LOG_LIMITED(WARNING, "dropped record")
          << "Dropped a " << kind << " from a peer: "
          << (admission == Admission::BadSeal ? "its seal does not verify"
                                              : "its evidence does not hold")
          << ", hash " << item->hash.toString(false).substr(0, 8);
    }
    if (admission != Admission::Added) continue;
    if constexpr (std::is_same<T, core::Transaction>::value) relay(host->outTransactions, item);
    if constexpr (std::is_same<T, core::Vote>::value) relay(host->outVotes, item);
    if constexpr (std::is_same<T, core::Punish>::value) relay(host->outPunishes, item);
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
  std::shared_ptr<core::Block> block = engine.proposeNewBlock(height);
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
  if (result != core::Valid) {
    LOG(WARNING) << "Own proposal at height " << height << " refused by the chain, result "
                 << result << ";" << block->info();
    engine.returnItems(block);
    return;
  }
  lastProposedHeight = height;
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
  core::Ledger& ledger = chain->ledger();
  if (ledger.blockExist(block->header->getHash())) return core::AlreadyStored;
  if (ledger.blockExist(block->header->getParentHash())) {
    if (const auto repeated = index->findRepeatedItem(block)) {
      LOG(WARNING) << "Refused a block that repeats item " << repeated->toString(false).substr(0, 8)
                   << " of its chain;" << block->info();
      return core::BadItem;
    }
  }
  const int result = chain->submitBlock(block, true);
  if (result == core::Valid) afterStored(block, relayIt);
  return result;
}

void Runtime::afterStored(const std::shared_ptr<core::Block>& block, bool relayIt) {
  const PreferredChange change = index->indexBlock(block);
  // What joined the preferred chain leaves the pools (a peer's copy may have
  // been pooled meanwhile); what left it goes back unless still carried.
  for (const auto& added : change.added) {
    chain->removeDuplicateVotes(added);
    chain->removeDuplicateTransactions(added);
    chain->removeDuplicatePunishes(added);
    committedTransactions += added->getTransactions().size();
  }
  for (const auto& removed : change.removed) {
    std::vector<std::shared_ptr<core::Transaction>> back;
    for (const auto& transaction : removed->getTransactions())
      if (!index->isIncluded(transaction->hash)) back.push_back(transaction);
    chain->transactionPool().returnItems(back);
    const uint64_t count = removed->getTransactions().size();
    committedTransactions -= std::min<uint64_t>(count, committedTransactions.load());
  }
  reportEquivocation(block);
  if (relayIt) relay(host->outBlocks, block);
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
  Admission submitTransaction(const std::shared_ptr<core::Transaction>& transaction) override {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    if (!m_runtime || m_runtime->stopping) return Admission::NotRunning;
    const Admission admission = m_runtime->admit(m_runtime->chain->transactionPool(), transaction);
    if (admission == Admission::Added)
      m_runtime->relay(m_runtime->host->outTransactions, transaction);
    return admission;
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
  std::shared_ptr<core::Block> blockByHash(const utils::bytes<32>& hash) const override {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_runtime ? m_runtime->chain->ledger().getBlock(hash) : nullptr;
  }
  std::vector<PeerInfo> peers() const override {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_runtime ? m_runtime->peers() : std::vector<PeerInfo>();
  }

  std::string enodeText() const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_enode;
  }

  // Gauges read from the status snapshot when the metrics are scraped.
  void registerMetrics() {
    using Field = std::function<double(const NodeStatus&)>;
    const std::pair<const char*, const char*> names[] = {
        {"tarnwick_ledger_index", "Index of the preferred chain's tip."},
        {"tarnwick_ledger_height", "Height of the preferred chain's tip."},
        {"tarnwick_peers", "Peers with a session."},
        {"tarnwick_committed_transactions",
         "Transactions that joined the preferred chain since start."},
        {"tarnwick_missing_parent_blocks", "Blocks that arrived before their parent since start."},
        {"tarnwick_sync_messages", "Synchronisation messages received since start."},
        {"tarnwick_is_proposer", "1 when this node proposes in the current round."},
        {"tarnwick_round_start", "Start height of the current round."},
    };
    const Field fields[] = {
        [](const NodeStatus& s) { return double(s.index); },
        [](const NodeStatus& s) { return double(s.height); },
        [](const NodeStatus& s) { return double(s.peers); },
        [](const NodeStatus& s) { return double(s.committedTransactions); },
        [](const NodeStatus& s) { return double(s.missingParents); },
        [](const NodeStatus& s) { return double(s.syncMessages); },
        [](const NodeStatus& s) { return s.isProposer ? 1.0 : 0.0; },
        [](const NodeStatus& s) { return double(s.roundStart); },
    };
    for (size_t i = 0; i < sizeof(fields) / sizeof(fields[0]); ++i) {
      const Field field = fields[i];
      m_metrics.gauge(names[i].first, names[i].second, [this, field] { return field(status()); });
    }
    const std::pair<const char*, size_t NodeStatus::*> pools[] = {
        {"transactions", &NodeStatus::pendingTransactions},
        {"votes", &NodeStatus::pendingVotes},
        {"punishments", &NodeStatus::pendingPunishments},
    };
    for (const auto& pool : pools) {
      const auto member = pool.second;
      m_metrics.gauge("tarnwick_pool_items", "Items waiting in each pool.",
                      [this, member] { return double(status().*member); }, {{"pool", pool.first}});
    }
    const std::pair<const char*, core::SyncStatus> states[] = {
        {"InStep", core::SyncStatus::InStep},
        {"Behind", core::SyncStatus::Behind},
        {"Syncing", core::SyncStatus::Syncing},
    };
    for (const auto& state : states) {
      const core::SyncStatus value = state.second;
      m_metrics.gauge("tarnwick_sync_status", "1 for the node's synchronisation state.",
                      [this, value] { return status().syncStatus == value ? 1.0 : 0.0; },
                      {{"state", state.first}});
    }
  }

  NodeConfig m_config;
  Metrics m_metrics;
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
    runtime.reset(new Runtime(m_config));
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

std::string Node::handleRpc(const std::string& body) const {
  return m_impl->m_dispatcher.handle(body);
}

}  // namespace node
}  // namespace dev

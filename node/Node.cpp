#include "node/Node.h"

#include <glog/logging.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "db/DatabasePaths.h"
#include "node/NodeMetrics.h"
#include "node/NodeRpc.h"
#include "node/RpcBackend.h"
#include "node/Runtime.h"
#include "p2p/node.h"
#include "rpc/HttpServer.h"
#include "rpc/JsonRpc.h"
#include "utils/utils.h"
#include "web/StatusPage.h"

namespace dev {
namespace node {

namespace {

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

// After a restart, transactions pooled again from the journal are relayed
// once the node has a peer; it waits this long for one (checking every
// c_reloadRelayPoll), then leaves them to its own proposals.
constexpr std::chrono::seconds c_reloadRelayWait{60};
constexpr std::chrono::milliseconds c_reloadRelayPoll{100};

}  // namespace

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
  const std::set<utils::bytes<64>>& validators = chain->engine().validators();
  index.reset(new ChainIndex(chain->ledger(), {validators.begin(), validators.end()}));

  p2p::HostOptions hostOptions;
  hostOptions.bindAddress = config.listenAddress;
  hostOptions.advertisedAddress =
      config.listenAddress == "0.0.0.0" ? std::string(p2p::c_localhostIp) : config.listenAddress;
  hostOptions.policyInterval = std::chrono::seconds(config.peerPolicyInterval);
  hostOptions.connectCooldown = std::chrono::seconds(5 * config.peerPolicyInterval);
  // The network's validators, whom the node keeps room for.
  for (const auto& vote : config.genesis->getVotes()) {
    if (vote && vote->publicKey != config.key->getPublicKey())
      hostOptions.reserved.push_back(vote->publicKey);
  }
  if (config.peerSecurity == PeerSecurity::Tls) {
    std::string error;
    hostOptions.tls = p2p::TlsIdentity::create(config.key, &error);
    if (!hostOptions.tls) throw std::runtime_error("peer TLS: " + error);
  }
  // Only blocks, which the chain thread hands over without serialising
  // them, get a relay thread; the node's own votes and punishments and the
  // bursts of pooled items go out through Host::broadcast().
  hostOptions.relays = p2p::RelayChannels{false, true, false, false, false, false};
  // Block inventories and block requests (types 12 and 13) carry the
  // compact relay's exchange: the host delivers them to the relay's own
  // channels (setCompactChannels below), not to these.
  host = std::make_shared<p2p::Host>(
      config.key->getPublicKey(), config.bootstrap, config.listenPort, config.listenPort,
      config.key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &hostStop, hostOptions);
  p2p::BatchQueues batches;
  batches.transactions = &transactionBatches;
  batches.votes = &voteBatches;
  batches.punishes = &punishBatches;
  host->setBatchQueues(batches);
  host->setBlockSink([this](p2p::SessionPtr session, std::shared_ptr<core::Block> block) {
    notePeer(session);
    std::string source;
    if (session && block) {
      source = relayPeerName(*session);
      compact->onWholeBlock(source, block->header->getHash());
    }
    session.reset();
    (void)driver->enqueueReceived(std::move(block), std::move(source));
  });
  for (const std::string& enode : config.bootstrap) host->addNode(enode);
  admitter.reset(new Admitter(*chain, *index, verifiers, signatures, config.key, *host, stopping,
                              [this](const p2p::SessionPtr& session) { notePeer(session); }));
  driver.reset(new ChainDriver(config, counters, *chain, *index, *admitter, *host, stopping));
  // Stored blocks go out in compact form, rebuilt by peers from their pools.
  CompactLookups lookups;
  lookups.pooledTransaction = [this](const utils::bytes<32>& hash) {
    return chain->transactionPool().find(hash);
  };
  lookups.stored = [this](const utils::bytes<32>& hash) {
    return chain->ledger().blockExist(hash);
  };
  lookups.storedBlock = [this](const utils::bytes<32>& hash) {
    return chain->ledger().getBlock(hash);
  };
  compact.reset(new CompactRelay(*host, lookups,
                                 [this](const std::string& source, std::shared_ptr<core::Block> b) {
                                   return !stopping && driver->enqueueReceived(std::move(b), source);
                                 }));
  host->setCompactChannels(&compact->compactBlocks(), &compact->blockRequests());
  driver->setBlockRelay([this](const std::shared_ptr<core::Block>& block, const std::string& source) {
    if (!stopping) compact->onStored(block, source);
  });
  // The journal lives with the chain's stores; an in-memory chain is gone at
  // a restart, and so would be what a journal's transactions are checked
  // against.
  if (config.journal && config.storeKind == db::DatabaseKind::LevelDB) {
    openJournal();
    driver->setJournal(journal.get());
  }
  SyncHooks hooks;
  hooks.blockAt = [this](uint64_t i) { return index->preferredBlockAt(i); };
  hooks.localIndex = [this]() -> uint64_t {
    const std::shared_ptr<core::Block> tip = index->preferredTip();
    return tip ? tip->getIndex() : 0;
  };
  hooks.store = [this](const std::shared_ptr<core::Block>& block) {
    return driver->storeFetched(block);
  };
  hooks.finalIndex = [this] { return index->finalCheckpoint().index; };
  // What a round signal does: the node votes as at a round start. Called
  // directly rather than through the engine's round channel, whose only
  // producer stays the engine.
  hooks.caughtUp = [this] {
    if (!stopping) driver->voteForRound();
  };
  SyncOptions syncOptions;
  syncOptions.timings = config.syncTimings;
  // A node with peers to dial waits for them before it takes part alone.
  if (!config.bootstrap.empty()) syncOptions.timings.catchUpAlone = false;
  sync.reset(new Synchroniser(*chain, *host, syncStatus, hooks, syncOptions));
}

void Runtime::openJournal() {
  const boost::filesystem::path file =
      db::DatabasePaths(config.dataDir, config.genesis->header->getHash()).chainPath() /
      c_journalFileName;
  journal.reset(new TxJournal(file, c_journalRecordsPerPoolItem * config.poolCapacity));
  JournalRecovery recovery = journal->recover();
  // Checked as a client's batch would be: what a block already carries, a
  // bad seal or a full pool drops the record; a second copy is skipped.
  const std::vector<Admission> admissions =
      admitter->admitAll(chain->transactionPool(), recovery.transactions);
  uint64_t dropped = recovery.unreadable;
  for (size_t i = 0; i < admissions.size(); ++i) {
    if (admissions[i] == Admission::Added)
      reloaded.push_back(recovery.transactions[i]);
    else if (admissions[i] != Admission::Known)
      ++dropped;
  }
  counters.journalReloaded->inc(reloaded.size());
  counters.journalDropped->inc(dropped);
  LOG(INFO) << "Transaction journal: reloaded " << reloaded.size() << ", dropped " << dropped
            << " (in the chain already or failing their checks)";
  journal->start(reloaded,
                 [this](const utils::bytes<32>& hash) { return index->isIncluded(hash); });
}

void Runtime::relayReloaded() {
  const auto deadline = std::chrono::steady_clock::now() + c_reloadRelayWait;
  {
    std::unique_lock<std::mutex> lock(relayMutex);
    while (!stopping && host->peerCount() == 0 && std::chrono::steady_clock::now() < deadline)
      relayWake.wait_for(lock, c_reloadRelayPoll);
  }
  if (stopping || host->peerCount() == 0) return;
  std::vector<std::shared_ptr<core::Transaction>> pooled;
  for (const auto& transaction : reloaded)
    if (chain->transactionPool().contains(transaction->hash)) pooled.push_back(transaction);
  if (!pooled.empty()) host->broadcast(pooled);
  // Only this thread reads the list once it runs.
  reloaded = {};
}

void Runtime::startThreads() {
  sync->start();
  compact->start();
  if (!reloaded.empty()) {
    threads.emplace_back([this] {
      utils::setThreadName("tw-reload-relay");
      relayReloaded();
    });
  }
  threads.emplace_back([this] {
    utils::setThreadName("tw-chain");
    driver->run();
  });
  threads.emplace_back([this] {
    utils::setThreadName("tw-propose");
    unsigned long long height = 0;
    while (proposeChannel.pop(height) == boost::fibers::channel_op_status::success) {
      if (!driver->enqueueProposal(height)) break;
    }
  });
  threads.emplace_back([this] {
    utils::setThreadName("tw-round");
    bool signal = false;
    while (roundChannel.pop(signal) == boost::fibers::channel_op_status::success)
      driver->voteForRound();
  });
  threads.emplace_back([this] {
    utils::setThreadName("tw-admit-txs");
    admitter->serveBursts<core::Transaction>(
        transactionBatches,
        [this](const std::vector<std::shared_ptr<core::Transaction>>& items) {
          return admitter->admitAll(chain->transactionPool(), items, true);
        },
        "transaction");
  });
  threads.emplace_back([this] {
    utils::setThreadName("tw-admit-votes");
    admitter->serveBursts<core::Vote>(
        voteBatches,
        [this](const std::vector<std::shared_ptr<core::Vote>>& items) {
          return admitter->admitAll(chain->votePool(), items, true);
        },
        "vote");
  });
  threads.emplace_back([this] {
    utils::setThreadName("tw-admit-punish");
    admitter->serveBursts<core::Punish>(
        punishBatches,
        [this](const std::vector<std::shared_ptr<core::Punish>>& items) {
          // Rare, and each has evidence to check against the engine.
          std::vector<Admission> out;
          out.reserve(items.size());
          for (const auto& item : items) out.push_back(admitter->admitPunish(item));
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
  { std::lock_guard<std::mutex> lock(relayMutex); }
  relayWake.notify_all();
  engineStop = true;
  chain->engine().stop();
  transactionBatches.close();
  voteBatches.close();
  punishBatches.close();
  driver->stop();
  compact->close();
  sync->close();
  host->stop_network();
  for (std::thread& thread : threads)
    if (thread.joinable()) thread.join();
  sync->join();
  compact->join();
  threads.clear();
  // After the chain thread, which appends what a fork switch puts back.
  if (journal) journal->stop();
  verifiers.stop();
}

// The node: its configuration, the RPC methods and server, the metrics, and
// the runtime while running (in the backend's slot, see node/RpcBackend.h).
class Node::Impl {
 public:
  explicit Impl(NodeConfig config) : m_config(std::move(config)) {
    registerNodeMethods(m_dispatcher, m_backend);
    registerSubscriptionMethods(m_dispatcher, m_hub, m_backend);
    m_metrics.reset(new NodeMetrics(m_dispatcher, [this] { return m_backend.scrape(); }));
  }
  ~Impl() { stop(); }

  void start();
  void stop();

  NodeConfig m_config;
  rpc::Dispatcher m_dispatcher;
  // WebSocket clients' subscriptions; told of the preferred chain's changes
  // by the runtime's index.
  rpc::SubscriptionHub m_hub;
  RpcBackend m_backend;
  std::unique_ptr<NodeMetrics> m_metrics;
  std::unique_ptr<rpc::HttpServer> m_server;
  std::mutex m_controlMutex;  // start() and stop()
  std::atomic<uint16_t> m_listenPort{0};
  std::atomic<uint16_t> m_rpcPort{0};
};

void Node::Impl::start() {
  std::lock_guard<std::mutex> control(m_controlMutex);
  if (m_backend.runtime() != nullptr) return;
  std::unique_ptr<Runtime> runtime;
  try {
    runtime.reset(new Runtime(m_config, m_metrics->counters()));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("cannot start the node: ") + e.what());
  }
  runtime->index->setChangeListener(
      [this](const PreferredChange& change) { publishPreferredChange(m_hub, change); });
  runtime->startThreads();
  m_listenPort = runtime->host->listenPort();
  const std::string enode = runtime->host->enode();
  m_backend.install(std::move(runtime), enode);
  if (!m_config.rpcAddress.empty()) {
    rpc::HttpServerOptions options;
    options.address = m_config.rpcAddress;
    options.port = m_config.rpcPort;
    m_server.reset(new rpc::HttpServer(options, &m_dispatcher));
    m_server->setWebSocket(c_rpcWebSocketPath, [this](uint64_t id) { m_hub.drop(id); });
    m_server->addGet("/", [] {
      return rpc::HttpServer::GetResponse{"text/html; charset=utf-8", web::statusPage()};
    });
    m_server->addGet("/metrics", [this] {
      return rpc::HttpServer::GetResponse{"text/plain; version=0.0.4; charset=utf-8",
                                          m_metrics->render()};
    });
    try {
      m_server->start();
    } catch (const std::exception&) {
      m_server.reset();
      m_backend.take().reset();
      throw;
    }
    m_rpcPort = m_server->port();
  }
  LOG(INFO) << "Node started: " << m_backend.enode();
}

void Node::Impl::stop() {
  std::lock_guard<std::mutex> control(m_controlMutex);
  // Only this thread installs or takes the runtime, so it stays in the slot
  // while it is stopped here, with no lock held: the RPC workers keep reading
  // it, and every channel a request could be waiting on is closed, so that
  // they finish their requests.
  Runtime* running = m_backend.runtime();
  if (running == nullptr) return;
  running->stopping = true;
  running->stopAndJoin();
  if (m_server) m_server->stop();
  m_server.reset();
  m_backend.take().reset();
  LOG(INFO) << "Node stopped: " << m_backend.enode();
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
std::string Node::enode() const { return m_impl->m_backend.enode(); }
NodeStatus Node::status() const { return m_impl->m_backend.status(); }

std::string Node::handleRpc(const std::string& body, bool fromLoopback) const {
  rpc::CallContext context;
  context.fromLoopback = fromLoopback;
  return m_impl->m_dispatcher.handle(body, context);
}

std::string Node::metricsText() const { return m_impl->m_metrics->render(); }

}  // namespace node
}  // namespace dev

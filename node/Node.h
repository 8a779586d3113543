// A running node: joins one Blockchain (storage, pools, seal engine) and one
// Host (peers) with the threads that serve their channels, and serves the
// node's JSON-RPC. Several nodes may run in one process (each owns all it
// uses; nothing is process-wide apart from the log).
//
// The start and stop order, the threads and their owners are stated in the
// class comment of Node below. node/Node.cpp holds that wiring and order; the
// work is in units of its own: node/Admission.h (taking items from clients
// and peers), node/ChainDriver.h (the chain thread: proposals, stores and what
// follows them), node/Sync.h (synchronisation), node/NodeMetrics.h (the
// metrics) and node/RpcBackend.h (the JSON-RPC methods' view of the node).
#pragma once

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Block.h"
#include "core/Pool.h"
#include "core/SealEngine.h"
#include "core/SignatureCache.h"
#include "core/VerifierPool.h"
#include "crypto/KeyFace.h"
#include "db/DBFactory.h"
#include "node/SyncFetcher.h"

namespace dev {
namespace node {

// How peer sessions are secured: TLS 1.3 bound to the node key (sessions
// carry proven IDs), or the plain handshake (for tests and nodes that do
// not speak TLS; IDs are only claimed).
enum class PeerSecurity { Tls, Plain };

// Everything a node is configured with. Defaults suit a local network.
// Items a node's pool holds unless configured otherwise: the pools' own
// default.
constexpr size_t c_defaultNodePoolCapacity = core::c_defaultPoolCapacity;

// Most threads a node's verifier pool may be configured with.
constexpr size_t c_maxVerifierThreads = 256;

struct NodeConfig {
  // The node's signing key (secp256k1); not owned, must outlive the node.
  crypto::KeyFace* key = nullptr;
  // The genesis block every node of the network shares.
  std::shared_ptr<core::Block> genesis;
  // Root of the node's databases.
  boost::filesystem::path dataDir;
  db::DatabaseKind storeKind = db::DatabaseKind::LevelDB;
  // Peer listener (TCP and UDP share the port); 0 picks a free port.
  std::string listenAddress = "127.0.0.1";
  uint16_t listenPort = 0;
  // Enode URLs of the peers to dial and seed discovery with.
  std::vector<std::string> bootstrap;
  // How peer sessions are secured. Either way the validators (the keys of
  // the genesis block's votes) always find room among the node's peers.
  PeerSecurity peerSecurity = PeerSecurity::Tls;
  // Seconds per height.
  int heightInterval = 5;
  // Most transactions per proposed block.
  uint32_t maxTransactions = 1000;
  // JSON-RPC; an empty address serves no RPC. Port 0 picks a free port.
  std::string rpcAddress = "127.0.0.1";
  uint16_t rpcPort = 0;
  // Items each pool (transactions, votes, punishments) holds at most; a
  // full pool refuses new items.
  size_t poolCapacity = c_defaultNodePoolCapacity;
  // Seconds between two connection-policy rounds of the host (dialling the
  // bootstrap peers and the table's nodes).
  int peerPolicyInterval = 1;
  // Worker threads that check signatures in parallel, for block validation
  // and for bursts of items being pooled; 0 checks them on the thread that
  // asks. At most c_maxVerifierThreads.
  size_t verifierThreads = core::VerifierPool::defaultThreads();
  // Memory of the cache of signatures already verified (an item checked when
  // pooled is not checked again in its block).
  size_t signatureCacheBytes = core::c_defaultSignatureCacheBytes;
  // Injected clock of the seal engine; null: the system clock.
  std::shared_ptr<core::EngineClock> clock;
  // For testing how a network treats a faulty validator: at each height it
  // proposes at, the node also signs a second block at the same height and
  // index (same parent, a later timestamp, no transactions) and sends it to
  // its peers before the first. It stores only the first.
  bool equivocate = false;
  // Transactions accepted over JSON-RPC are written to the transaction
  // journal (node/TxJournal.h) before their hash is answered, and pooled
  // again after a restart. Off only to measure what it costs; a node with an
  // in-memory store keeps no journal either way.
  bool journal = true;
  // Timeouts and intervals of block synchronisation. A node with bootstrap
  // peers never takes part alone (catchUpAlone is ignored).
  SyncTimings syncTimings;
};

// A snapshot of what a node is doing, for status lines and the RPC.
struct NodeStatus {
  uint64_t index = 0;   // the preferred tip's index
  uint64_t height = 0;  // ... and height
  // The height the node's clock has reached (the seal engine's current
  // height): above the tip's height while blocks are late or missing.
  uint64_t clockHeight = 0;
  std::string tipHash;  // "0x" + 64 hex digits
  // The final block: it never leaves the preferred chain (core/Finality.h).
  uint64_t finalIndex = 0;
  std::string finalHash;
  core::SyncStatus syncStatus = core::SyncStatus::InStep;
  size_t peers = 0;
  size_t pendingTransactions = 0;
  size_t pendingVotes = 0;
  size_t pendingPunishments = 0;
  bool isProposer = false;
  uint64_t roundStart = 0;  // the current round's start height
  std::string publicKey;    // the node key's, "0x" + 128 hex digits
  // The network's validators (the keys of the genesis block's votes): how
  // many, and whether the node key is one.
  size_t validators = 0;
  bool isValidator = false;
  // The current round's proposer keys in their order, "0x" + 128 hex digits.
  std::vector<std::string> proposers;
  // Transactions in the blocks of the preferred chain that joined it since
  // start() (less those of blocks a fork switch removed from it).
  uint64_t committedTransactions = 0;
  // The last index below a block whose parent was missing (0: none yet), and
  // how many such blocks arrived.
  uint64_t missingParentIndex = 0;
  uint64_t missingParents = 0;
  // Synchronisation messages received.
  uint64_t syncMessages = 0;
  // While fetching blocks: the index fetched up to, the local index and the
  // blocks per second so far (target 0: not fetching).
  SyncProgress sync;
};

// The node. start() opens the stores, starts the host, the channel threads
// and the RPC server; stop() ends and joins all of them. A stopped node can
// be started again on its stores.
//
// Threads, each owned by the node and joined by stop():
//   chain        every store into the blockchain (own proposals and blocks
//                from peers) runs here, one at a time, as the ledger needs;
//                then the block is indexed, checked for a second block of its
//                proposer at its height (equivocation: a punishment is made,
//                pooled and sent) and relayed
//   propose      the engine's proposal heights -> the chain thread (the
//                engine hands them over on a channel of its interface)
//   round        the engine's round signals -> one own vote per round
//   admit-txs, admit-votes, admit-punish
//                bursts of items from peers (the host hands over whatever
//                arrived together) -> admission of the burst as one batch
//                (seals checked on the verifier pool, what verified entering
//                the signature cache; replay, pool limit), then one relay of
//                what was taken (the sendTransaction requests of one
//                JSON-RPC batch are admitted the same way, on the RPC worker
//                that answers them)
//   sync (five)  the synchroniser (node/Sync.h): its loop, which fetches
//                blocks through the chain thread and moves the sync status,
//                the answering of peers' requests, and the receivers of
//                missing parents and of the host's sync channels
//   reload relay after a start that pooled transactions from the journal:
//                waits for the first peer (bounded) and relays them
//   journal      the transaction journal's rewrite thread (node/TxJournal.h),
//                owned by the journal, stopped after the chain thread
// Blocks from peers go from the host's block delivery thread straight into
// the chain queue (Host::setBlockSink). Plus the engine's two threads (owned
// by the blockchain), the host's own (only the block relay among its relays,
// and no delivery thread for the kinds the node does not take),
// the RPC server's and the verifier pool's workers. The node owns the pool and
// the signature cache; the blockchain, the pools' admission and the RPC use
// them.
//
// Stop order, and why no step can block: (1) the engine stops, closing its
// propose and round channels, so their receivers end and its own pushes
// give up; (2) the node closes the burst queues it owns and the chain
// queue, so a host delivery thread pushing into them (a block included) and
// every node thread waiting on them returns; (3) the missing-parent channel closes, so a store
// announcing a gap returns; (4) the host stops: it closes its outgoing
// channels (a relay push of the node returns) and joins its threads; (5) the
// node's threads are joined: everything they could wait on is closed by
// now (a block or a burst being verified finishes its check first; the
// verifier pool runs until then); the verifier pool stops, later checks (the
// engine's) run on their callers; (6) the RPC server stops (its requests return: they only wait on
// the channels closed above); (7) the host and the blockchain are destroyed, the blockchain joining
// the engine's threads.
//
// Thread safety: start() and stop() from one controlling thread; the
// accessors, status() and handleRpc() from any thread.
class Node {
 public:
  // Throws std::invalid_argument for an unusable configuration (no key, no
  // genesis block, a height interval <= 0) with a one-line text.
  explicit Node(NodeConfig config);
  ~Node();  // stop()
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Throws std::runtime_error with a one-line text when a port cannot be
  // bound or the stores cannot be opened.
  void start();
  // Idempotent; returns once every thread the node started has ended.
  void stop();

  // After start(): the ports actually bound and the own enode URL.
  uint16_t listenPort() const;
  uint16_t rpcPort() const;
  std::string enode() const;

  // Safe from any thread, also before start() (zeros) and after stop().
  NodeStatus status() const;

  // Answers one JSON-RPC request body as the RPC server would (the methods
  // are listed in node/NodeRpc.h), for a client on a loopback address or
  // elsewhere. Before start() and after stop() every method answers the
  // node's "not running" error.
  std::string handleRpc(const std::string& body, bool fromLoopback = false) const;

  // The node's metrics in the Prometheus text format, as GET /metrics on the
  // RPC port answers them. Safe from any thread, also before start().
  std::string metricsText() const;

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace node
}  // namespace dev

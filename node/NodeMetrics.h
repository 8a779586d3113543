// The node's metrics: the families it serves on GET /metrics, registered
// once per node so that counters keep counting across a stop and a start.
//
// Counters the node's threads bump (NodeCounters) live here; everything
// else (the preferred tip, pools, peers, traffic, sync progress) is read
// once per render from a snapshot (NodeScrape) that the node's hook takes,
// so that one scrape is consistent. The RPC counters are bumped by the
// dispatcher's observer on the RPC worker that answered a request; their
// label sets are bounded (a served method or "other"; a code in
// -32768..-32000 or "other").
//
// Threads: none. Owner: the node (Node::Impl), which outlives every thread
// that bumps a counter.
//
// Thread safety: render() and the counters from any thread (see Metrics.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "core/SealEngine.h"
#include "node/Metrics.h"
#include "node/Node.h"
#include "node/TxJournal.h"
#include "p2p/host.h"
#include "rpc/JsonRpc.h"

namespace dev {
namespace node {

// The label of each BlockCheckResult code, by code.
extern const char* const c_blockResultNames[];
constexpr size_t c_blockResults = core::ConflictsWithFinal + 1;

// Counters of what the node's threads do. Every pointer is set.
struct NodeCounters {
  Counter* blocksStored = nullptr;
  // Refused blocks by BlockCheckResult code (Valid's slot unused), codes
  // past the table, and blocks the node refuses itself for repeating an
  // item of their chain.
  std::array<Counter*, c_blockResults> blocksRefused{};
  Counter* blocksRefusedOther = nullptr;
  Counter* blocksRepeatingItems = nullptr;
  Counter* transactionsCommitted = nullptr;
  // Journaled transactions pooled again, and records dropped, at a start.
  Counter* journalReloaded = nullptr;
  Counter* journalDropped = nullptr;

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

// What one scrape of the metrics reads: taken once per render.
struct NodeScrape {
  NodeStatus status;
  p2p::HostTraffic traffic;
  uint64_t signatureCacheHits = 0;
  uint64_t signatureCacheMisses = 0;
  // The compact relay's counters (node/CompactRelay.h).
  uint64_t compactAnnounced = 0;
  uint64_t compactSentWhole = 0;
  uint64_t compactRebuilt = 0;
  uint64_t compactFetched = 0;
  uint64_t compactSourceFailures = 0;
  uint64_t compactGivenUp = 0;
  // Votes refused at admission: their key is not a validator's.
  uint64_t votesNotValidator = 0;
  JournalStats journal;  // zeros without a journal
};

class NodeMetrics {
 public:
  // Registers every family; the dispatcher's methods must be registered
  // already (each gets its request counter), and its observer is set here.
  // takeScrape runs at the start of every render, under the registry's
  // mutex. The dispatcher must outlive the registry's use.
  NodeMetrics(rpc::Dispatcher& dispatcher, std::function<NodeScrape()> takeScrape);
  NodeMetrics(const NodeMetrics&) = delete;
  NodeMetrics& operator=(const NodeMetrics&) = delete;

  const NodeCounters& counters() const { return m_counters; }
  // The Prometheus text format.
  std::string render() const { return m_metrics.render(); }

 private:
  void registerMetrics(rpc::Dispatcher& dispatcher);
  Counter& rpcRequestCounter(const std::string& method);
  void observeRpc(const rpc::CallOutcome& outcome);

  std::function<NodeScrape()> m_takeScrape;
  Metrics m_metrics;
  NodeCounters m_counters;
  NodeScrape m_scrape;  // under the registry's mutex, during a render
  // Request counters by method; filled by registerMetrics, then only read.
  std::unordered_map<std::string, Counter*> m_rpcRequests;
  const std::string m_otherRpcMethod;
};

}  // namespace node
}  // namespace dev

/*
 * Registers a node's metric families and counts the JSON-RPC requests it answers. Figures reach
 * the registry in two ways: counters that threads bump, kept in m_counters and m_rpcRequests, and
 * callbacks that read m_scrape while a render runs. The scrape hook refills m_scrape at the start
 * of a render, so the callbacks' figures all come from one snapshot. The dispatcher's methods must
 * be in place before construction, because the request counters are made from its method list.
 */
#include "node/NodeMetrics.h"

#include <utility>

namespace dev {
namespace node {

// Indexed by BlockCheckResult code, so the order has to follow that enum: position 3,
// "UnknownParent", labels code 3. The names appear as label values in the served metrics.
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
    "NotValidator",
    "ConflictsWithFinal",
};
// Checks the number of names, not their order: two swapped entries still compile and would put
// refusals under each other's label.
static_assert(sizeof(c_blockResultNames) / sizeof(c_blockResultNames[0]) == c_blockResults,
              "a label for every BlockCheckResult code");

namespace {

// Error codes that get a label of their own in the RPC error counter: the
// range JSON-RPC reserves for the protocol's and the server's errors. Any
// other code counts as "other", so the label set stays bounded whatever a
// handler throws.
constexpr int c_lowestLabelledRpcCode = -32768;
constexpr int c_highestLabelledRpcCode = -32000;

// The method label of requests that named no method the node serves.
const char c_otherRpcMethod[] = "other";

}  // namespace

NodeMetrics::NodeMetrics(rpc::Dispatcher& dispatcher, std::function<NodeScrape()> takeScrape)
    : m_takeScrape(std::move(takeScrape)), m_otherRpcMethod(c_otherRpcMethod) {
  registerMetrics(dispatcher);
}

// Runs once, from the constructor body, when all members exist. The tables below are locals, so
// whatever a callback needs from them is copied into its capture.
void NodeMetrics::registerMetrics(rpc::Dispatcher& dispatcher) {
  // Replaces the whole snapshot before the render reads it. Hook and callbacks both run under the
  // registry's mutex, so m_scrape needs no lock of its own; code outside a render must not read
  // it.
  m_metrics.onScrape([this] { m_scrape = m_takeScrape(); });

  // The address of each counter is kept so that a thread can bump it without a lookup by name and
  // labels. This needs the registry to keep a counter in the same place for as long as it lives.
  m_counters.blocksStored =
      &m_metrics.counter("tarnwick_blocks_stored_total",
                         "Blocks stored into the chain: own proposals and blocks from peers.");
  const char* const refusedHelp =
      "Blocks not stored, by the chain's result code (RepeatedItem: a block that repeats an "
      "item of its chain).";
  // Starts at 1 because code 0 is Valid, which is no refusal: blocksRefused[0] stays null, and
  // countStore tests for Valid before it indexes the array.
  for (size_t code = 1; code < c_blockResults; ++code) {
    m_counters.blocksRefused[code] = &m_metrics.counter(
        "tarnwick_blocks_refused_total", refusedHelp, {{"result", c_blockResultNames[code]}});
  }
  // RepeatedItem is no BlockCheckResult code, so countStore cannot reach this counter; it has to
  // be bumped directly.
  m_counters.blocksRepeatingItems = &m_metrics.counter("tarnwick_blocks_refused_total", refusedHelp,
                                                       {{"result", "RepeatedItem"}});
  // Takes the results countStore finds outside the table: with 16 codes, a result of 16 or -1
  // lands here.
  m_counters.blocksRefusedOther =
      &m_metrics.counter("tarnwick_blocks_refused_total", refusedHelp, {{"result", "other"}});
  // Only grows, unlike committedTransactions in the status. If a block with 10 transactions joins
  // and a fork switch replaces it by one with 8, this counter goes up by 18 and the status figure
  // by 8.
  m_counters.transactionsCommitted =
      &m_metrics.counter("tarnwick_transactions_committed_total",
                         "Transactions in blocks that joined the preferred chain (a block a fork "
                         "switch removes is not taken back).");

  m_counters.journalReloaded =
      &m_metrics.counter("tarnwick_journal_reloaded_total",
                         "Transactions pooled again from the transaction journal at a start.");
  m_counters.journalDropped = &m_metrics.counter(
      "tarnwick_journal_dropped_total",
      "Journal records dropped at a start: already in the chain, failing their checks, or "
      "unreadable.");

  // Making a counter per served method in advance lets observeRpc find it in the map without
  // taking the registry's lock.
  for (const std::string& method : dispatcher.methods()) {
    m_rpcRequests[method] = &rpcRequestCounter(method);
  }
  m_rpcRequests[c_otherRpcMethod] = &rpcRequestCounter(c_otherRpcMethod);
  // Set after the map is filled: RPC workers read m_rpcRequests without a lock, which holds only
  // while nothing is inserted any more. The observer captures this, so no request may be answered
  // once this object is gone.
  dispatcher.setObserver([this](const rpc::CallOutcome& outcome) { observeRpc(outcome); });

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
    // Copied out of the row because the callback runs at later renders, when the table is gone.
    const auto member = figure.member;
    m_metrics.counterFrom(figure.name, figure.help,
                          [this, member] { return m_scrape.traffic.*member; },
                          {{"direction", figure.direction}});
  }
  m_metrics.counterFrom("tarnwick_peer_transactions_shed_total",
                        "Transactions from peers dropped unread because the node was behind "
                        "with admitting them.",
                        [this] { return m_scrape.traffic.transactionFramesShed; });
  // What the network costs per transaction: bytes received from peers over
  // transactions committed, since start (0 before the first commit).
  m_metrics.gauge("tarnwick_peer_bytes_in_per_committed_transaction",
                  "Bytes received from peers per transaction committed, since start.", [this] {
                    const uint64_t committed = m_scrape.status.committedTransactions;
                    // A gauge, since the quotient can fall as well as rise. The cast makes the
                    // division a floating-point one: 1000 bytes over 3 transactions give 333.33
                    // and not 333.
                    return committed == 0 ? 0.0 : double(m_scrape.traffic.bytesIn) / committed;
                  });
  const char* const compactHelp =
      "Blocks of the compact relay since start, by what happened: announced and sent whole (per "
      "peer), rebuilt from the pool, completed by an answer, announcers that lost their turn, "
      "blocks no announcer delivered.";
  const std::pair<const char*, uint64_t NodeScrape::*> compact[] = {
      {"announced", &NodeScrape::compactAnnounced},
      {"sent_whole", &NodeScrape::compactSentWhole},
      {"rebuilt", &NodeScrape::compactRebuilt},
      {"fetched", &NodeScrape::compactFetched},
      {"source_failed", &NodeScrape::compactSourceFailures},
      {"given_up", &NodeScrape::compactGivenUp},
  };
  for (const auto& figure : compact) {
    const auto member = figure.second;
    m_metrics.counterFrom("tarnwick_compact_blocks_total", compactHelp,
                          [this, member] { return m_scrape.*member; },
                          {{"outcome", figure.first}});
  }
  m_metrics.counterFrom("tarnwick_signature_cache_hits_total",
                        "Item signatures found verified in the signature cache since start.",
                        [this] { return m_scrape.signatureCacheHits; });
  m_metrics.counterFrom("tarnwick_votes_refused_total",
                        "Votes refused at admission since start, by reason (NotValidator: the "
                        "key is not one of the network's validators).",
                        [this] { return m_scrape.votesNotValidator; },
                        {{"reason", "NotValidator"}});
  m_metrics.counterFrom("tarnwick_signature_cache_misses_total",
                        "Item signatures looked up and not found in the signature cache since "
                        "start.",
                        [this] { return m_scrape.signatureCacheMisses; });
  m_metrics.counterFrom("tarnwick_journal_appended_total",
                        "Transactions written to the transaction journal since start.",
                        [this] { return m_scrape.journal.appended; });
  m_metrics.counterFrom("tarnwick_journal_syncs_total",
                        "Group writes of the transaction journal (one write and one data sync "
                        "each) since start.",
                        [this] { return m_scrape.journal.syncs; });
  m_metrics.counterFrom("tarnwick_journal_compactions_total",
                        "Rewrites of the transaction journal without committed transactions "
                        "since start.",
                        [this] { return m_scrape.journal.compactions; });
  // Gauges rather than counters, because a rewrite that leaves out committed transactions can make
  // the journal smaller.
  m_metrics.gauge("tarnwick_journal_records", "Records in the transaction journal.",
                  [this] { return double(m_scrape.journal.records); });
  m_metrics.gauge("tarnwick_journal_bytes", "Size of the transaction journal in bytes.",
                  [this] { return double(m_scrape.journal.bytes); });

  using Field = std::function<double(const NodeStatus&)>;
  // Paired by position with fields below: names[2], the final index, gets its value from
  // fields[2]. A new gauge goes into both arrays at the same place.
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
  // Each entry turns one status member into the double a gauge holds, a flag into 1 or 0. Integers
  // are exact in a double up to 2^53.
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
  // Catches an entry missing from one array, but not a different order, which would show a value
  // under another gauge's name.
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
  // A metric value is a number, so the state is spread over one series per value: while Behind,
  // they read InStep 0, Behind 1, Syncing 0. A SyncStatus without a row here would leave all of
  // them at 0.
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

// Serves the counters made in advance and the methods observeRpc does not find in its map. The
// second use depends on the registry answering the same name and labels with the same counter.
Counter& NodeMetrics::rpcRequestCounter(const std::string& method) {
  return m_metrics.counter(
      "tarnwick_rpc_requests_total",
      "JSON-RPC requests by method (other: a method the node does not serve, or no valid "
      "request).",
      {{"method", method}});
}

// Runs on the RPC worker that answered the request. The method label is a
// method the dispatcher serves or "other", the code label one of a bounded
// range or "other": no client can grow the label sets.
void NodeMetrics::observeRpc(const rpc::CallOutcome& outcome) {
  // A null method marks a request that named no served method. The fallback is a member string, so
  // the reference binds to it without building a string for each request.
  const std::string& method = outcome.method != nullptr ? *outcome.method : m_otherRpcMethod;
  const auto found = m_rpcRequests.find(method);
  // A method added to the dispatcher after the node was built is counted
  // all the same (through the registry's lock).
  Counter& requests = found != m_rpcRequests.end() ? *found->second : rpcRequestCounter(method);
  // Counted before the error check, so a failed request appears in both the request and the error
  // family.
  requests.inc();
  if (outcome.errorCode == 0) return;
  // With -32602 the code label is "-32602"; with -31999 or 7 it is "other".
  const bool labelled =
      outcome.errorCode >= c_lowestLabelledRpcCode && outcome.errorCode <= c_highestLabelledRpcCode;
  m_metrics
      .counter("tarnwick_rpc_errors_total",
               "JSON-RPC error answers by method and error code (other: a code outside "
               "-32768..-32000).",
               {{"method", method},
                {"code", labelled ? std::to_string(outcome.errorCode) : std::string("other")}})
      .inc();
}

}  // namespace node
}  // namespace dev

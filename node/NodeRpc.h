// The node's JSON-RPC methods, registered on an rpc::Dispatcher:
//
//   status                      -> {"index", "height", "tipHash", "finalIndex",
//                                   "finalHash", "syncStatus",
//                                   "peers", "pending": {"transactions", "votes",
//                                   "punishments"}, "isProposer", "roundStart",
//                                   "publicKey", "validators" (how many),
//                                   "isValidator", "proposers" (the round's
//                                   keys in order), "sync"}
//   sendTransaction [tx JSON]   -> the transaction hash, "0x" + 64 hex digits
//   getTransaction [hash]       -> {"transaction", "blockHash", "index",
//                                  "confirmations", "final"} once in a block
//                                  of the preferred chain (confirmations: the
//                                  blocks from it to the tip, itself
//                                  included; final: true once it can never
//                                  leave the chain),
//                                  {"transaction", "pending": true} while
//                                  pooled, null otherwise
//   getBlockByIndex [index]     -> the preferred chain's block there, or null;
//                                  the index "final" names the final block
//   getBlockByHash [hash]       -> the stored block, or null
//     Both take an optional second param, fullTransactions (a boolean, true
//     when absent): false answers the same block object with "transactions"
//     holding each transaction's hash ("0x" + 64 hex digits) in block order,
//     which costs no transaction's JSON form.
//   peers                       -> [{"id", "enode", "inbound"}]
//   admin_removePeer [enode]    -> true: the peer's session is closed and the
//                                  node neither dials nor accepts it again
//   admin_addPeer [enode]       -> true: the peer may connect again and is
//                                  dialled at once
//
// The admin_ methods answer only clients on a loopback address (-32005
// otherwise, before their params are looked at); an enode URL that does not
// parse, or names this node, is -32602.
//
// Wrong params answer -32602 with a message that says what was expected; the
// node's own refusals use the codes below. The methods run on the RPC
// server's worker threads; the backend must be thread-safe.
//
// Over WebSocket (the RPC port's path c_rpcWebSocketPath) two more methods
// are served, and answer -32007 over plain HTTP:
//
//   subscribe ["newBlocks"]           -> a subscription id ("0x" + 16 hex
//                                        digits); then, for each block that
//                                        joins the preferred chain, in chain
//                                        order: {"type": "block", "index",
//                                        "hash", "transactions" (their count),
//                                        "finalIndex" (the final block's
//                                        index once it joined), "header"
//                                        (the header's JSON form)};
//                                        a fork switch first sends
//                                        {"type": "removed", "blocks":
//                                        [{"index", "hash"}, ...]} (lowest
//                                        index first), then the blocks that
//                                        took their place
//   subscribe ["transaction", hash]   -> an id; then {"hash", "included":
//                                        true, "blockHash", "index"} once a
//                                        block of the preferred chain carries
//                                        the transaction (at once when one
//                                        already does), and again each time a
//                                        fork switch moves it: to another
//                                        block, or out ({"hash", "included":
//                                        false})
//   unsubscribe [id]                  -> true, or false for an id the
//                                        connection does not hold
//
// Notifications are {"jsonrpc": "2.0", "method": "subscription", "params":
// {"subscription": id, "result": ...}} (rpc/Subscriptions.h). A connection
// holds at most rpc::c_maxSubscriptionsPerConnection subscriptions (-32008
// past it).
//
// sendTransaction is a batched method: the sendTransaction requests of one
// batch body reach the backend as one submitTransactions call (their seals
// checked together), each answered as it would be alone. A node with its
// transaction journal on answers a hash only once the transaction is on
// disk (node/TxJournal.h).
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Block.h"
#include "core/Transaction.h"
#include "node/Admission.h"
#include "node/ChainIndex.h"
#include "node/Node.h"
#include "rpc/JsonRpc.h"
#include "rpc/Subscriptions.h"
#include "utils/bytes.h"

namespace dev {
namespace node {

// The transaction's hash or signature does not verify.
constexpr int c_rpcBadSeal = -32000;
// The transaction is not a transaction in the records' JSON form.
constexpr int c_rpcMalformed = -32001;
// The transaction pool holds as many transactions as it may.
constexpr int c_rpcPoolFull = -32002;
// The transaction is already in a block of the preferred chain.
constexpr int c_rpcAlreadyIncluded = -32003;
// The node is not running (before start() or after stop()).
constexpr int c_rpcNotRunning = -32004;
// An admin method called by a client that is not on a loopback address.
constexpr int c_rpcForbidden = -32005;
// The transaction could not be written to the node's transaction journal, so
// the node does not take it (a disk that is full or failing).
constexpr int c_rpcNotDurable = -32006;
// subscribe or unsubscribe over plain HTTP.
constexpr int c_rpcNeedsWebSocket = -32007;
// The connection holds as many subscriptions as it may.
constexpr int c_rpcTooManySubscriptions = -32008;

// Where the RPC port serves JSON-RPC over WebSocket.
const std::string c_rpcWebSocketPath = "/ws";
// The subscription topics.
const std::string c_topicNewBlocks = "newBlocks";
const std::string c_topicTransaction = "transaction";

struct PeerInfo {
  dev::utils::bytes<64> id;
  std::string enode;
  bool inbound = false;
};

// Where a transaction is.
struct TransactionLocation {
  std::shared_ptr<core::Transaction> transaction;
  bool pending = false;  // pooled; otherwise in the block below
  dev::utils::bytes<32> blockHash;
  uint64_t index = 0;
  uint64_t confirmations = 0;  // blocks from it to the tip, itself included
  bool final = false;
};

// What the methods need from a node. Thread-safe.
class NodeRpcBackend {
 public:
  virtual ~NodeRpcBackend() = default;
  virtual bool running() const = 0;
  virtual NodeStatus status() const = 0;
  // Admits the transactions as one batch: one verdict per transaction, in
  // order, each what admitting them one after the other would give (a second
  // copy of a hash is Known once the first was pooled).
  virtual std::vector<Admission> submitTransactions(
      const std::vector<std::shared_ptr<core::Transaction>>& transactions) = 0;
  virtual std::optional<TransactionLocation> findTransaction(
      const dev::utils::bytes<32>& hash) const = 0;
  virtual std::shared_ptr<core::Block> preferredBlockAt(uint64_t index) const = 0;
  // The final block (the genesis block at least); null when not running.
  virtual std::shared_ptr<core::Block> finalBlock() const = 0;
  virtual std::shared_ptr<core::Block> blockByHash(const dev::utils::bytes<32>& hash) const = 0;
  virtual std::vector<PeerInfo> peers() const = 0;
  // False when the URL names this node.
  virtual bool removePeer(const std::string& enode) = 0;
  virtual bool addPeer(const std::string& enode) = 0;
};

// Registers every method above; the backend must outlive the dispatcher's
// use.
void registerNodeMethods(rpc::Dispatcher& dispatcher, NodeRpcBackend& backend);

// Registers subscribe and unsubscribe on `hub`; hub and backend must
// outlive the dispatcher's use.
void registerSubscriptionMethods(rpc::Dispatcher& dispatcher, rpc::SubscriptionHub& hub,
                                 NodeRpcBackend& backend);

// Tells the subscribers of both topics what one change of the preferred
// chain did, as described above. Runs on the chain thread; never blocks
// (it only queues on connections), and costs nothing per transaction while
// nobody follows a transaction.
void publishPreferredChange(rpc::SubscriptionHub& hub, const PreferredChange& change);

// The text of a sync status in the RPC ("InStep", "Behind", "Syncing").
std::string syncStatusName(core::SyncStatus status);

}  // namespace node
}  // namespace dev

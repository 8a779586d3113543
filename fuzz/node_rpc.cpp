// Request bodies as RPC clients send them, answered by the node's methods
// over a backend with fixed answers. Every body gets either no answer (a
// notification) or JSON that parses, with "jsonrpc":"2.0"; a transaction the
// node takes is answered with exactly the hash of one that reached the backend,
// a block answered lists its one transaction whole or as that transaction's
// hash, and every error code is a standard one or one of the node's own.
// Inputs of odd length come over a WebSocket connection, where subscribe and
// unsubscribe are served: a subscription id answered is "0x" and 16 hex
// digits, and the connection never holds more than its bound.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "core/Blockheader.h"
#include "node/NodeRpc.h"
#include "p2p/node.h"
#include "rpc/JsonRpc.h"
#include "rpc/Subscriptions.h"

namespace {

// A WebSocket connection that counts what it is sent.
class CountingConnection : public dev::rpc::WsConnection {
 public:
  uint64_t id() const override { return 1; }
  void notify(std::string) override { ++sent; }
  bool open() const override { return true; }
  size_t sent = 0;
};

const std::string c_blockTransactionHash = "0x" + std::string(64, 'a');

// The one block the backend holds (index 1, and every hash): one transaction.
std::shared_ptr<dev::core::Block> fixedBlock() {
  Json::Value transaction(Json::objectValue);
  transaction["timestamp"] = "6553f100";
  transaction["publicKey"] = "0x" + std::string(128, 'b');
  transaction["hash"] = c_blockTransactionHash;
  transaction["signature"] = "0x" + std::string(128, 'c');
  transaction["data"] = std::string(128, 'd');
  auto block = std::make_shared<dev::core::Block>(dev::core::Blockheader(1, 1, {}));
  block->setTransactions({std::make_shared<dev::core::Transaction>(transaction)});
  return block;
}

class FixedBackend : public dev::node::NodeRpcBackend {
 public:
  bool running() const override { return true; }
  dev::node::NodeStatus status() const override { return dev::node::NodeStatus(); }
  std::vector<dev::node::Admission> submitTransactions(
      const std::vector<std::shared_ptr<dev::core::Transaction>>& transactions) override {
    for (const auto& transaction : transactions) submitted.insert(transaction->hash.toString(true));
    return std::vector<dev::node::Admission>(transactions.size(), dev::node::Admission::Added);
  }
  std::optional<dev::node::TransactionLocation> findTransaction(
      const dev::utils::bytes<32>&) const override {
    return std::nullopt;
  }
  std::shared_ptr<dev::core::Block> preferredBlockAt(uint64_t index) const override {
    return index == 1 ? block : nullptr;
  }
  std::shared_ptr<dev::core::Block> finalBlock() const override { return block; }
  std::shared_ptr<dev::core::Block> blockByHash(const dev::utils::bytes<32>&) const override {
    return block;
  }
  std::vector<dev::node::PeerInfo> peers() const override { return {}; }
  // Only URLs that parse reach these.
  bool removePeer(const std::string& enode) override { return checkEnode(enode); }
  bool addPeer(const std::string& enode) override { return checkEnode(enode); }
  static bool checkEnode(const std::string& enode) {
    if (dev::p2p::NodeInfo(enode).ip.empty()) std::abort();
    return true;
  }

  std::set<std::string> submitted;  // hashes
  const std::shared_ptr<dev::core::Block> block = fixedBlock();
};

const std::set<int> c_codes = {-32700,
                               -32600,
                               -32601,
                               -32602,
                               -32603,
                               dev::node::c_rpcBadSeal,
                               dev::node::c_rpcMalformed,
                               dev::node::c_rpcPoolFull,
                               dev::node::c_rpcAlreadyIncluded,
                               dev::node::c_rpcNotRunning,
                               dev::node::c_rpcForbidden,
                               dev::node::c_rpcNeedsWebSocket,
                               dev::node::c_rpcTooManySubscriptions};

void checkAnswer(const Json::Value& answer, const FixedBackend& backend) {
  if (!answer.isObject() || answer["jsonrpc"] != "2.0") std::abort();
  if (answer.isMember("error")) {
    if (c_codes.count(answer["error"]["code"].asInt()) == 0) std::abort();
    return;
  }
  const Json::Value& result = answer["result"];
  if (result.isString() && result.asString().size() == 18) {
    // A subscription id.
    const std::string id = result.asString();
    if (id.compare(0, 2, "0x") != 0 ||
        id.find_first_not_of("0123456789abcdef", 2) != std::string::npos)
      std::abort();
  }
  if (result.isString() && result.asString().size() == 66) {
    // Only sendTransaction answers a 66-character text.
    if (backend.submitted.count(result.asString()) == 0) std::abort();
  }
  if (result.isObject() && result.isMember("header") && result.isMember("votes")) {
    // A block: its transaction whole, or its hash alone.
    const Json::Value& transactions = result["transactions"];
    if (!transactions.isArray() || transactions.size() != 1) std::abort();
    const Json::Value& only = transactions[0];
    const Json::Value& hash = only.isObject() ? only["hash"] : only;
    if (hash != c_blockTransactionHash) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FixedBackend backend;
  static dev::rpc::SubscriptionHub hub;
  static dev::rpc::Dispatcher* dispatcher = [] {
    auto* d = new dev::rpc::Dispatcher();
    dev::node::registerNodeMethods(*d, backend);
    dev::node::registerSubscriptionMethods(*d, hub, backend);
    return d;
  }();
  static const auto connection = std::make_shared<CountingConnection>();
  backend.submitted.clear();
  hub.drop(connection->id());
  // Half the inputs come from a loopback client, which the admin methods
  // serve; inputs of odd length come over a WebSocket connection.
  dev::rpc::CallContext context;
  context.fromLoopback = size % 2 == 0;
  if (size % 2 == 1) context.connection = connection;
  const std::string answer =
      dispatcher->handle(std::string(reinterpret_cast<const char*>(data), size), context);
  if (answer.empty()) return 0;
  Json::Value parsed;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(answer.data(), answer.data() + answer.size(), &parsed, &errors)) std::abort();
  if (parsed.isArray()) {
    for (const Json::Value& each : parsed) checkAnswer(each, backend);
  } else {
    checkAnswer(parsed, backend);
  }
  if (hub.size() > dev::rpc::c_maxSubscriptionsPerConnection) std::abort();
  if (context.connection == nullptr && hub.size() != 0) std::abort();
  return 0;
}

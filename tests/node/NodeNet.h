// Nodes for tests: fixed keys, one genesis block voting for every validator,
// nodes on loopback that dial the ones started before them, and JSON-RPC
// through the node's dispatcher.
#pragma once

#include <json/json.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/Block.h"
#include "core/Transaction.h"
#include "crypto/SKey.h"
#include "node/Node.h"
#include "tests/core/ConsensusNet.h"
#include "tests/support/TempDir.h"

namespace nodetest {

using dev::node::Node;
using dev::node::NodeConfig;

// A genesis block at `timestamp` whose votes make validators 0..n-1 the
// first round's proposers, in that order.
inline std::shared_ptr<dev::core::Block> makeGenesis(
    const std::vector<std::unique_ptr<dev::crypto::SKey>>& keys, int validators,
    uint64_t timestamp) {
  dev::core::Blockheader header(1, 1, keys[0]->getPublicKey());
  header.setTimestamp(timestamp);
  auto genesis = std::make_shared<dev::core::Block>(header);
  std::vector<std::shared_ptr<dev::core::Vote>> votes;
  for (int i = 0; i < validators; ++i)
    votes.push_back(consensustest::voteWithNumber(keys[i].get(), consensustest::genesisNumber(i)));
  genesis->setVotes(votes);
  genesis->seal(keys[0].get());
  return genesis;
}

inline uint64_t nowSeconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// A transaction sealed by `key`, its data made from n.
inline std::shared_ptr<dev::core::Transaction> makeTransaction(dev::crypto::KeyFace* key, int n) {
  auto transaction = std::make_shared<dev::core::Transaction>();
  transaction->timestamp = 1700000000;
  transaction->data.data()[0] = static_cast<uint8_t>(n >> 24);
  transaction->data.data()[1] = static_cast<uint8_t>(n >> 16);
  transaction->data.data()[2] = static_cast<uint8_t>(n >> 8);
  transaction->data.data()[3] = static_cast<uint8_t>(n);
  transaction->seal(key);
  return transaction;
}

// The response object of one JSON-RPC call through the node's dispatcher.
inline Json::Value call(const Node& node, const std::string& method,
                        const Json::Value& params = Json::Value(Json::arrayValue)) {
  Json::Value request(Json::objectValue);
  request["jsonrpc"] = "2.0";
  request["id"] = 1;
  request["method"] = method;
  request["params"] = params;
  const std::string body = node.handleRpc(Json::FastWriter().write(request));
  Json::Value response;
  Json::Reader().parse(body, response);
  return response;
}

inline Json::Value params1(const Json::Value& value) {
  Json::Value params(Json::arrayValue);
  params.append(value);
  return params;
}

struct Net {
  // `count` nodes of which the first `validators` are in the genesis block;
  // the genesis time is `delay` seconds from now.
  Net(int count, int validators, int interval = 1,
      dev::db::DatabaseKind kind = dev::db::DatabaseKind::MemoryDB, int delay = 1) {
    for (int i = 0; i < count + 1; ++i) keys.push_back(consensustest::fixedKey(i));
    genesis = makeGenesis(keys, validators, nowSeconds() + delay);
    for (int i = 0; i < count; ++i) {
      NodeConfig config;
      config.key = keys[i].get();
      config.genesis = genesis;
      config.dataDir = dir / ("node" + std::to_string(i));
      config.storeKind = kind;
      config.heightInterval = interval;
      config.rpcAddress = "";  // the tests call the dispatcher
      configs.push_back(config);
    }
  }
  ~Net() {
    for (auto& node : nodes)
      if (node) node->stop();
  }

  // Starts node i, dialling every node started before it.
  Node& start(int i) {
    if (static_cast<int>(nodes.size()) <= i) nodes.resize(i + 1);
    NodeConfig config = configs[i];
    for (int j = 0; j < static_cast<int>(nodes.size()); ++j)
      if (j != i && nodes[j] && !nodes[j]->enode().empty()) config.bootstrap.push_back(nodes[j]->enode());
    nodes[i].reset(new Node(config));
    nodes[i]->start();
    return *nodes[i];
  }
  void startAll() {
    for (size_t i = 0; i < configs.size(); ++i) start(static_cast<int>(i));
  }

  testsupport::TempDir dir;
  std::vector<std::unique_ptr<dev::crypto::SKey>> keys;  // the last one is a client's
  std::shared_ptr<dev::core::Block> genesis;
  std::vector<NodeConfig> configs;
  std::vector<std::unique_ptr<Node>> nodes;
};

}  // namespace nodetest

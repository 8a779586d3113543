// Whole networks of nodes in one process, on loopback, with 1-second heights.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/node/NodeNet.h"
#include "tests/support/RawPeer.h"

namespace nodetest {
namespace {

using testsupport::eventually;

uint64_t indexOf(const Node& node) { return node.status().index; }

TEST(NodeNetwork, SingleValidatorKeepsItsLedgerAcrossARestart) {
  Net net(1, 1, 1, dev::db::DatabaseKind::LevelDB);
  Node& node = net.start(0);
  ASSERT_TRUE(eventually([&] { return indexOf(node) >= 3; }, std::chrono::seconds(15)));
  node.stop();
  const dev::node::NodeStatus before = node.status();
  EXPECT_EQ(before.index, 0u);  // a stopped node reports nothing
  const Json::Value stoppedAnswer = call(node, "status");
  EXPECT_EQ(stoppedAnswer["error"]["code"].asInt(), -32004);
  EXPECT_EQ(stoppedAnswer["error"]["message"].asString(), "node is not running");

  // A new node object on the same store.
  Node& again = net.start(0);
  const dev::node::NodeStatus reopened = again.status();
  EXPECT_GE(reopened.index, 3u);
  const uint64_t reopenedIndex = reopened.index;
  ASSERT_TRUE(eventually([&] { return indexOf(again) >= reopenedIndex + 2; },
                         std::chrono::seconds(15)));
  // The chain is one chain from the genesis block up.
  for (uint64_t i = 2; i <= indexOf(again); ++i) {
    const Json::Value block = call(again, "getBlockByIndex", params1(Json::UInt64(i)))["result"];
    const Json::Value parent =
        call(again, "getBlockByIndex", params1(Json::UInt64(i - 1)))["result"];
    ASSERT_TRUE(block.isObject()) << i;
    EXPECT_EQ(block["header"]["parentHash"], parent["header"]["hash"]) << i;
  }
}

TEST(NodeNetwork, FourValidatorsConvergeAndIncludeEveryTransactionOnce) {
  constexpr int c_nodes = 4;
  constexpr int c_transactions = 200;
  constexpr int c_meetingSeconds = 4;
  // The first height comes once the nodes have had time to meet: a block
  // sent before a node is connected never reaches it.
  Net net(c_nodes, c_nodes, 1, dev::db::DatabaseKind::MemoryDB, c_meetingSeconds);
  net.startAll();
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& node : net.nodes)
          if (node->status().peers < c_nodes - 1) return false;
        return true;
      },
      std::chrono::seconds(c_meetingSeconds)));

  dev::crypto::KeyFace* client = net.keys[c_nodes].get();
  std::vector<std::string> hashes;
  for (int i = 0; i < c_transactions; ++i) {
    const auto transaction = makeTransaction(client, i);
    const Json::Value answer =
        call(*net.nodes[i % c_nodes], "sendTransaction", params1(transaction->toJson()));
    ASSERT_EQ(answer["result"].asString(), transaction->hash.toString(true)) << answer;
    hashes.push_back(transaction->hash.toString(true));
  }

  // Every transaction ends up in a block every node prefers.
  ASSERT_TRUE(eventually(
      [&] {
        for (const std::string& hash : hashes)
          for (auto& node : net.nodes)
            if (!call(*node, "getTransaction", params1(hash))["result"].isMember("blockHash"))
              return false;
        return true;
      },
      std::chrono::seconds(40)));
  // Every validator has had its turn.
  ASSERT_TRUE(eventually([&] { return indexOf(*net.nodes[0]) >= 10; }, std::chrono::seconds(20)));

  // The same block at every index below the lowest tip, on every node.
  uint64_t lowest = UINT64_MAX;
  for (auto& node : net.nodes) lowest = std::min(lowest, indexOf(*node));
  std::map<std::string, int> included;
  std::set<std::string> proposers;
  for (uint64_t i = 1; i < lowest; ++i) {
    const Json::Value block =
        call(*net.nodes[0], "getBlockByIndex", params1(Json::UInt64(i)))["result"];
    ASSERT_TRUE(block.isObject());
    for (int n = 1; n < c_nodes; ++n)
      EXPECT_EQ(call(*net.nodes[n], "getBlockByIndex", params1(Json::UInt64(i)))["result"]["header"]
                    ["hash"],
                block["header"]["hash"])
          << "node " << n << " index " << i;
    proposers.insert(block["header"]["proposerPubKey"].asString());
    for (const Json::Value& transaction : block["transactions"])
      ++included[transaction["hash"].asString()];
  }
  for (const std::string& hash : hashes) EXPECT_EQ(included[hash], 1) << hash;
  EXPECT_EQ(included.size(), hashes.size());
  EXPECT_EQ(proposers.size(), static_cast<size_t>(c_nodes));
}

}  // namespace
}  // namespace nodetest

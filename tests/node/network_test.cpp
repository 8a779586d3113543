// Whole networks of nodes in one process, on loopback, with 1-second heights.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "tests/node/NodeNet.h"
#include "tests/support/RawPeer.h"

namespace nodetest {
namespace {

using testsupport::eventually;

uint64_t indexOf(const Node& node) { return node.status().index; }

// One HTTP/1.1 POST of `body` to 127.0.0.1:port, the connection closed by
// the server after the answer; the whole answer, or "" on any failure.
std::string httpPost(uint16_t port, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
    }
  }
  ::close(fd);
  return answer;
}

TEST(NodeNetwork, ServesItsRpcOverHttpOnLoopback) {
  // The genesis time far ahead: the node only answers.
  Net net(1, 1, 1, dev::db::DatabaseKind::MemoryDB, 1000);
  net.configs[0].rpcAddress = "127.0.0.1";
  Node& node = net.start(0);
  ASSERT_NE(node.rpcPort(), 0);
  const std::string answer = httpPost(
      node.rpcPort(), R"({"jsonrpc":"2.0","id":7,"method":"getBlockByIndex","params":[2]})");
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  const std::string body = R"({"id":7,"jsonrpc":"2.0","result":null})";
  ASSERT_GE(answer.size(), body.size());
  EXPECT_EQ(answer.substr(answer.size() - body.size()), body);
  node.stop();
  EXPECT_EQ(httpPost(node.rpcPort(), "{}"), "");  // nothing listens any more
}

// The admin methods through the node: refused to a client off loopback,
// served over HTTP on loopback; a removed peer stays away (its redials are
// refused) until it is added again.
TEST(NodeNetwork, AdminRpcRemovesAndAddsAPeerForLoopbackClientsOnly) {
  // The genesis time far ahead: the nodes only meet.
  Net net(2, 2, 1, dev::db::DatabaseKind::MemoryDB, 1000);
  net.configs[0].rpcAddress = "127.0.0.1";
  Node& a = net.start(0);
  Node& b = net.start(1);
  ASSERT_TRUE(eventually([&] { return a.status().peers == 1 && b.status().peers == 1; }));
  const std::string remove =
      R"({"jsonrpc":"2.0","id":3,"method":"admin_removePeer","params":[")" + b.enode() + R"("]})";
  EXPECT_EQ(a.handleRpc(remove),
            R"({"error":{"code":-32005,"message":"admin_removePeer is served to loopback )"
            R"(clients only"},"id":3,"jsonrpc":"2.0"})");
  EXPECT_EQ(a.status().peers, 1u);

  const std::string answer = httpPost(a.rpcPort(), remove);
  const std::string removed = R"({"id":3,"jsonrpc":"2.0","result":true})";
  ASSERT_GE(answer.size(), removed.size());
  EXPECT_EQ(answer.substr(answer.size() - removed.size()), removed);
  ASSERT_TRUE(eventually([&] { return a.status().peers == 0 && b.status().peers == 0; }));
  // b dials a again every policy round; a refuses it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(a.status().peers, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  EXPECT_EQ(a.handleRpc(R"({"jsonrpc":"2.0","id":4,"method":"admin_addPeer","params":[")" +
                            b.enode() + R"("]})",
                        true),
            R"({"id":4,"jsonrpc":"2.0","result":true})");
  EXPECT_TRUE(eventually([&] { return a.status().peers == 1 && b.status().peers == 1; }));
}

TEST(NodeNetwork, SingleValidatorKeepsItsLedgerAcrossARestart) {
  Net net(1, 1, 1, dev::db::DatabaseKind::LevelDB);
  Node& node = net.start(0);
  ASSERT_TRUE(eventually([&] { return indexOf(node) >= 3; }, std::chrono::seconds(15)));
  const dev::node::NodeStatus running = node.status();
  node.stop();
  const dev::node::NodeStatus before = node.status();
  EXPECT_EQ(before.index, 0u);  // a stopped node reports nothing
  const Json::Value stoppedAnswer = call(node, "status");
  EXPECT_EQ(stoppedAnswer["error"]["code"].asInt(), -32004);
  EXPECT_EQ(stoppedAnswer["error"]["message"].asString(), "node is not running");

  // A new node object on the same store.
  Node& again = net.start(0);
  const dev::node::NodeStatus reopened = again.status();
  EXPECT_GE(reopened.index, running.index);
  EXPECT_EQ(call(again, "getBlockByIndex",
                 params1(Json::UInt64(running.index)))["result"]["header"]["hash"]
                .asString(),
            running.tipHash);
  // (Whether it proposes again depends on the time it was away: a lone
  // validator that missed heights stays behind until it can fetch blocks.)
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
#ifdef __SANITIZE_THREAD__
  constexpr int c_meetingSeconds = 20;  // everything runs several times slower
#else
  constexpr int c_meetingSeconds = 6;
#endif
  // The first block comes (at the second height) once the nodes have had
  // time to meet: without block synchronisation, a block sent before a node
  // is connected never reaches it.
  Net net(c_nodes, c_nodes, 1, dev::db::DatabaseKind::MemoryDB, c_meetingSeconds);
  net.startAll();
  const auto firstBlock = std::chrono::system_clock::time_point(
      std::chrono::seconds(net.genesis->header->getTimestamp() + 1));
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& node : net.nodes)
          if (node->status().peers < c_nodes - 1) return false;
        return true;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(firstBlock -
                                                            std::chrono::system_clock::now())))
      << "the nodes did not meet before the first block";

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
      EXPECT_EQ(call(*net.nodes[n], "getBlockByIndex",
                     params1(Json::UInt64(i)))["result"]["header"]["hash"],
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

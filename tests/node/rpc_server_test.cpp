// A running node's RPC port as clients meet it: a flood of idle connections
// and of clients sending their headers a byte a second leaves status,
// metrics and the status page answering within a second; a WebSocket
// subscriber is told of new blocks and of its transaction's commit.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "node/NodeRpc.h"
#include "rpc/HttpServer.h"
#include "tests/node/NodeNet.h"
#include "tests/rpc/RawHttp.h"
#include "tests/rpc/RawWs.h"
#include "tests/support/RawPeer.h"

namespace {

using std::chrono::milliseconds;
using testsupport::RawPeer;

constexpr milliseconds c_wait{20000};

void raiseOpenFiles(rlim_t wanted) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

std::string request(const std::string& method, const std::string& target,
                    const std::string& body = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!body.empty())
    text +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

const std::string c_status = R"({"jsonrpc":"2.0","method":"status","id":1})";

// A single validator making a block every second, its RPC on loopback.
struct RpcNode {
  RpcNode() : net(1, 1, 1) {
    net.configs[0].rpcAddress = "127.0.0.1";
    node = &net.start(0);
  }
  nodetest::Net net;
  dev::node::Node* node = nullptr;
};

// A JSON text's value.
Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

TEST(NodeRpcServer, IdleAndSlowClientsNeverKeepStatusMetricsOrThePageWaiting) {
  raiseOpenFiles(5000);
  RpcNode running;
  const uint16_t port = running.node->rpcPort();
  std::vector<RawPeer> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(RawPeer::connect(port));
    ASSERT_TRUE(idle.back().valid()) << i;
  }
  const std::string slowRequest = request("POST", "/", c_status);
  std::vector<RawPeer> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(RawPeer::connect(port));
    ASSERT_TRUE(slow.back().valid()) << i;
  }
  const std::vector<std::string> asks = {request("POST", "/", c_status), request("GET", "/metrics"),
                                         request("GET", "/")};
  const milliseconds deadline{1000};
  const auto start = std::chrono::steady_clock::now();
  for (int second = 0; second < 3; ++second) {
    for (RawPeer& s : slow) s.send(slowRequest.substr(static_cast<size_t>(second), 1));
    for (const std::string& ask : asks) {
      SCOPED_TRACE(ask.substr(0, ask.find('\r')));
      const auto begin = std::chrono::steady_clock::now();
      RawPeer client = RawPeer::connect(port);
      ASSERT_TRUE(client.send(ask));
      const std::string answer = rpctest::readMessage(client, deadline);
      EXPECT_LT(std::chrono::steady_clock::now() - begin, deadline);
      EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
    }
    std::this_thread::sleep_until(start + std::chrono::seconds(second + 1));
  }
}

TEST(NodeRpcServer, AWebSocketSubscriberIsToldOfNewBlocksAndOfItsTransactionsCommit) {
  RpcNode running;
  const uint16_t port = running.node->rpcPort();
  RawPeer blocks = rpctest::connectWs(port, dev::node::c_rpcWebSocketPath);
  ASSERT_TRUE(blocks.valid());
  ASSERT_TRUE(blocks.send(rpctest::clientFrame(
      0x1, R"({"jsonrpc":"2.0","method":"subscribe","params":["newBlocks"],"id":1})")));
  const Json::Value subscribed = parse(rpctest::readText(blocks, c_wait));
  ASSERT_TRUE(subscribed["result"].isString());
  // Two blocks in a row, each as the chain holds it.
  uint64_t previous = 0;
  for (int i = 0; i < 2; ++i) {
    const Json::Value notice = parse(rpctest::readText(blocks, c_wait));
    EXPECT_EQ(notice["method"].asString(), "subscription");
    EXPECT_EQ(notice["params"]["subscription"], subscribed["result"]);
    const Json::Value& block = notice["params"]["result"];
    ASSERT_EQ(block["type"].asString(), "block");
    const uint64_t index = block["index"].asUInt64();
    if (previous != 0) {
      EXPECT_EQ(index, previous + 1);
    }
    previous = index;
    const Json::Value stored =
        nodetest::call(*running.node, "getBlockByIndex", nodetest::params1(Json::UInt64(index)));
    EXPECT_EQ(block["header"], stored["result"]["header"]);
    EXPECT_EQ(block["transactions"].asUInt64(), stored["result"]["transactions"].size());
  }

  // A transaction sent, then followed: one notification, where getTransaction
  // finds it.
  const auto transaction = nodetest::makeTransaction(running.net.keys.back().get(), 4242);
  const std::string hash = transaction->hash.toString(true);
  RawPeer follower = rpctest::connectWs(port, dev::node::c_rpcWebSocketPath);
  ASSERT_TRUE(follower.valid());
  const Json::Value sent =
      nodetest::call(*running.node, "sendTransaction", nodetest::params1(transaction->toJson()));
  ASSERT_EQ(sent["result"].asString(), hash);
  ASSERT_TRUE(follower.send(rpctest::clientFrame(
      0x1, R"({"jsonrpc":"2.0","method":"subscribe","params":["transaction",")" + hash +
               R"("],"id":2})")));
  const Json::Value followed = parse(rpctest::readText(follower, c_wait));
  ASSERT_TRUE(followed["result"].isString()) << followed;
  const Json::Value told = parse(rpctest::readText(follower, c_wait));
  const Json::Value& where = told["params"]["result"];
  EXPECT_EQ(where["hash"].asString(), hash);
  EXPECT_TRUE(where["included"].asBool());
  const Json::Value found =
      nodetest::call(*running.node, "getTransaction", nodetest::params1(hash));
  EXPECT_EQ(where["blockHash"], found["result"]["blockHash"]);
  EXPECT_EQ(where["index"], found["result"]["index"]);
  // Nothing more about it while the chain goes on.
  EXPECT_EQ(rpctest::readText(follower, milliseconds(2500)), "");
}

}  // namespace

// The load generator end to end against JSON-RPC servers whose chains are
// fakes: every `status` call puts the transactions pooled so far into a new
// block, so commits follow the sends closely and every number of the report
// is known. What becomes of each transaction a fake node takes is set per
// node, so that the final check meets committed, pending and lost ones.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "node/cli/Load.h"
#include "node/cli/Signals.h"
#include "rpc/HttpServer.h"
#include "rpc/JsonRpc.h"
#include "rpc/Subscriptions.h"

namespace {

enum class Fate {
  Refuse,  // answered with an error, as a full pool would
  Pool,    // pooled; the next `status` call puts it into a block
  Hold,    // pooled for good: pending until the end
  Drop,    // answered with its hash, then forgotten: lost
  Block,   // put into a block the polled node never has
};

class FakeChain {
 public:
  // Decides the fate of the n-th transaction the node is sent.
  using Fates = std::function<Fate(size_t)>;

  FakeChain(dev::rpc::Dispatcher& d, Fates fates) : m_fates(std::move(fates)) {
    d.add("sendTransaction", [this](const Json::Value& params, const dev::rpc::CallContext&) {
      std::lock_guard<std::mutex> lock(m_mutex);
      const std::string hash = params[0]["hash"].asString();
      switch (m_fates(m_sent++)) {
        case Fate::Refuse:
          throw dev::rpc::RpcException(-32002, "pool full");
        case Fate::Pool:
          m_pending.push_back(hash);
          break;
        case Fate::Hold:
          m_held.push_back(hash);
          break;
        case Fate::Drop:
          break;
        case Fate::Block:
          m_blocks.push_back({hash});
          break;
      }
      return Json::Value(hash);
    });
    d.add("status", [this](const Json::Value&, const dev::rpc::CallContext&) {
      Json::Value status(Json::objectValue);
      const size_t made = makeBlock();
      status["index"] = Json::UInt64(made);
      // Each block is final once the next one is made.
      if (m_answersFinal) status["finalIndex"] = Json::UInt64(made - 1);
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_statusAsks;
      return status;
    });
    // Whole transactions for [index] and [index, true], their hashes for
    // [index, false]; each form asked is counted.
    d.add("getBlockByIndex", [this](const Json::Value& params, const dev::rpc::CallContext&) {
      std::lock_guard<std::mutex> lock(m_mutex);
      const uint64_t index = params[0].asUInt64();
      const bool whole = params.size() < 2 || params[1].asBool();
      ++(whole ? m_wholeAsks : m_lightAsks);
      if (index == 0 || index > m_blocks.size()) return Json::Value();
      Json::Value block(Json::objectValue);
      block["hash"] = "0x" + std::to_string(index);
      for (const std::string& hash : m_blocks[index - 1]) {
        if (!whole) {
          block["transactions"].append(hash);
          continue;
        }
        Json::Value tx(Json::objectValue);
        tx["hash"] = hash;
        tx["data"] = Json::objectValue;
        tx["data"]["hash"] = "0x00";
        block["transactions"].append(tx);
      }
      return block;
    });
    d.add("getTransaction", [this](const Json::Value& params, const dev::rpc::CallContext&) {
      std::lock_guard<std::mutex> lock(m_mutex);
      const std::string wanted = params[0].asString();
      Json::Value found(Json::objectValue);
      found["transaction"] = Json::objectValue;
      found["transaction"]["hash"] = wanted;
      for (size_t i = 0; i < m_blocks.size(); ++i) {
        for (const std::string& hash : m_blocks[i]) {
          if (hash != wanted) continue;
          found["blockHash"] = "0x" + std::to_string(i + 1);
          found["index"] = Json::UInt64(i + 1);
          return found;
        }
      }
      for (const std::vector<std::string>* pool : {&m_pending, &m_held}) {
        for (const std::string& hash : *pool) {
          if (hash != wanted) continue;
          found["pending"] = true;
          return found;
        }
      }
      return Json::Value();
    });
  }

  // Puts what is pooled into a new block; returns its index.
  size_t makeBlock() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_blocks.push_back(m_pending);
    m_pending.clear();
    return m_blocks.size();
  }
  size_t statusAsks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_statusAsks;
  }

  // How often a block was asked for with whole transactions, and with their
  // hashes only.
  size_t wholeAsks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_wholeAsks;
  }
  size_t lightAsks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lightAsks;
  }

 private:
  const Fates m_fates;
  std::mutex m_mutex;

 public:
  std::atomic<bool> m_answersFinal{true};

 private:
  size_t m_sent = 0;
  size_t m_statusAsks = 0;
  size_t m_wholeAsks = 0;
  size_t m_lightAsks = 0;
  std::vector<std::string> m_pending;
  std::vector<std::string> m_held;
  std::vector<std::vector<std::string>> m_blocks;
};

// One fake node on a loopback port, stopped at the end of the test.
struct FakeNode {
  explicit FakeNode(FakeChain::Fates fates)
      : chain(dispatcher, std::move(fates)), server(dev::rpc::HttpServerOptions(), &dispatcher) {
    server.start();
    url = "http://127.0.0.1:" + std::to_string(server.port());
  }
  ~FakeNode() { server.stop(); }

  dev::rpc::Dispatcher dispatcher;
  FakeChain chain;
  dev::rpc::HttpServer server;
  std::string url;
};

// A fake node that also serves the newBlocks subscription at /ws and makes
// a block every 100 ms on its own, telling subscribers of each.
struct TellingNode {
  explicit TellingNode(FakeChain::Fates fates)
      : chain(dispatcher, std::move(fates)), server(dev::rpc::HttpServerOptions(), &dispatcher) {
    dispatcher.add(
        "subscribe", [this](const Json::Value& params, const dev::rpc::CallContext& context) {
          return Json::Value(*hub.subscribe(context.connection, params[0].asString(), ""));
        });
    server.setWebSocket("/ws", [this](uint64_t id) { hub.drop(id); });
    server.start();
    url = "http://127.0.0.1:" + std::to_string(server.port());
    ticker = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex);
      while (!wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop; })) {
        Json::Value notice(Json::objectValue);
        notice["type"] = "block";
        const size_t made = chain.makeBlock();
        notice["index"] = Json::UInt64(made);
        // Each block is final once the next one is made.
        notice["finalIndex"] = Json::UInt64(made - 1);
        hub.publish("newBlocks", "", notice);
      }
    });
  }
  ~TellingNode() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    wake.notify_all();
    ticker.join();
    server.stop();
  }

  dev::rpc::Dispatcher dispatcher;
  FakeChain chain;
  dev::rpc::SubscriptionHub hub;
  dev::rpc::HttpServer server;
  std::string url;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread ticker;
};

// A loopback URL on which nothing listens: a port the OS handed out, then
// closed again.
std::string closedUrl() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short port = acceptor.local_endpoint().port();
  acceptor.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

// The third transaction a node is sent is refused; the rest are pooled.
Fate refuseThird(size_t n) { return n == 2 ? Fate::Refuse : Fate::Pool; }

}  // namespace

TEST(Load, EveryAcceptedTransactionIsFoundCommittedAndRefusalsAreCounted) {
  dev::cli::SignalWaiter signals;
  FakeNode node(refuseThird);

  dev::cli::LoadPlan plan;
  plan.urls = {node.url, node.url};
  plan.rate = 100;
  plan.seconds = 2;
  plan.keys = 3;
  plan.threads = 3;
  plan.drainSeconds = 10;
  const dev::cli::LoadReport report = dev::cli::runLoad(plan, signals);

  EXPECT_EQ(report.submitted, 200u);
  EXPECT_EQ(report.accepted, 199u);
  EXPECT_EQ(report.committed, 199u);
  EXPECT_EQ(report.seen, 199u);
  EXPECT_EQ(report.pending, 0u);
  EXPECT_EQ(report.lost, 0u);
  EXPECT_EQ(report.firstError, R"({"code":-32002,"message":"pool full"})");
  EXPECT_GT(report.p50, 0.0);
  EXPECT_GE(report.p99, report.p50);
  // The poller looks every 200 ms; a commit is seen within a few looks.
  EXPECT_LT(report.p99, 2.0);
  EXPECT_GT(report.windowSeconds, 1.5);
  // The poller read every block in the light form.
  EXPECT_EQ(report.latencySource, "polling");
  EXPECT_EQ(node.chain.wholeAsks(), 0u);
  EXPECT_GT(node.chain.lightAsks(), 0u);
  // Every committed one became final a look or so after its commit.
  EXPECT_EQ(report.final, 199u);
  EXPECT_GE(report.finalP50, report.p50);
  EXPECT_GE(report.finalP99, report.finalP50);
  EXPECT_LT(report.finalP99, 3.0);
}

// A node that answers no final index: finality is not waited for, and
// nothing is final.
TEST(Load, ANodeWithoutFinalityIsNotWaitedFor) {
  dev::cli::SignalWaiter signals;
  FakeNode node([](size_t) { return Fate::Pool; });
  node.chain.m_answersFinal = false;
  dev::cli::LoadPlan plan;
  plan.urls = {node.url};
  plan.rate = 50;
  plan.seconds = 1;
  plan.keys = 1;
  plan.threads = 1;
  plan.drainSeconds = 30;
  const auto start = std::chrono::steady_clock::now();
  const dev::cli::LoadReport report = dev::cli::runLoad(plan, signals);
  EXPECT_EQ(report.committed, 50u);
  EXPECT_EQ(report.final, 0u);
  EXPECT_EQ(report.finalP50, 0.0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The poller follows the first node only; the final check asks every node.
// The second node never makes blocks of its pool (nothing calls its
// `status`): of its 100 transactions, every tenth is forgotten (lost), every
// other fifth is in a block of its own (committed there only), the rest stay
// pooled (pending). A third node that cannot be reached (no thread sends to
// it) only adds an error.
TEST(Load, TheFinalCheckAsksEveryNodeAndTellsPendingFromLost) {
  dev::cli::SignalWaiter signals;
  FakeNode first(refuseThird);
  FakeNode second([](size_t n) {
    if (n % 10 == 0) return Fate::Drop;
    if (n % 5 == 0) return Fate::Block;
    return Fate::Hold;
  });

  dev::cli::LoadPlan plan;
  const std::string gone = closedUrl();
  plan.urls = {first.url, second.url, gone};
  plan.rate = 100;
  plan.seconds = 2;
  plan.keys = 2;
  plan.threads = 2;  // thread 0 sends to the first node, thread 1 to the second
  plan.drainSeconds = 1;
  const dev::cli::LoadReport report = dev::cli::runLoad(plan, signals);

  EXPECT_EQ(report.submitted, 200u);
  EXPECT_EQ(report.accepted, 199u);
  EXPECT_EQ(report.committed, 99u + 10u);
  EXPECT_EQ(report.pending, 80u);
  EXPECT_EQ(report.lost, 10u);
  EXPECT_EQ(report.firstError, R"({"code":-32002,"message":"pool full"})");
  // The poller sees only the first node's blocks.
  EXPECT_LE(report.seen, 99u);
  EXPECT_GT(report.seen, 0u);
}

TEST(Load, TakesCommitTimesFromBlockNotificationsWhenTheNodeOffersThem) {
  dev::cli::SignalWaiter signals;
  TellingNode node(refuseThird);

  dev::cli::LoadPlan plan;
  plan.urls = {node.url};
  plan.rate = 100;
  plan.seconds = 2;
  plan.keys = 2;
  plan.threads = 2;
  plan.drainSeconds = 10;
  const dev::cli::LoadReport report = dev::cli::runLoad(plan, signals);

  EXPECT_EQ(report.latencySource, "notifications");
  EXPECT_EQ(report.submitted, 200u);
  EXPECT_EQ(report.accepted, 199u);
  EXPECT_EQ(report.seen, 199u);
  EXPECT_EQ(report.committed, 199u);
  EXPECT_EQ(report.lost, 0u);
  EXPECT_GT(report.p50, 0.0);
  // A block every 100 ms, told at once.
  EXPECT_LT(report.p99, 1.0);
  // status only for the first look: no polling.
  EXPECT_EQ(node.chain.statusAsks(), 1u);
  // Finality followed from the notices too.
  EXPECT_EQ(report.final, report.committed);
  EXPECT_GE(report.finalP50, report.p50);
  EXPECT_EQ(node.chain.wholeAsks(), 0u);
  EXPECT_NE(dev::cli::formatReport(report).find(" (from block notifications)\n"),
            std::string::npos);
}

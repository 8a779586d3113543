// The load generator end to end against a JSON-RPC server whose chain is a
// fake: every `status` call puts the transactions sent so far into a new
// block, so commits follow the sends closely and every number of the report
// is known.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "node/cli/Load.h"
#include "node/cli/Signals.h"
#include "rpc/HttpServer.h"
#include "rpc/JsonRpc.h"

namespace {

class FakeChain {
 public:
  // The third transaction sent is refused as a full pool would be.
  static constexpr size_t c_refused = 2;

  explicit FakeChain(dev::rpc::Dispatcher& d) {
    d.add("sendTransaction", [this](const Json::Value& params, const dev::rpc::CallContext&) {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_sent++ == c_refused) throw dev::rpc::RpcException(-32002, "pool full");
      const std::string hash = params[0]["hash"].asString();
      m_pending.push_back(hash);
      return Json::Value(hash);
    });
    d.add("status", [this](const Json::Value&, const dev::rpc::CallContext&) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_blocks.push_back(m_pending);
      m_pending.clear();
      Json::Value status(Json::objectValue);
      status["index"] = Json::UInt64(m_blocks.size());
      return status;
    });
    d.add("getBlockByIndex", [this](const Json::Value& params, const dev::rpc::CallContext&) {
      std::lock_guard<std::mutex> lock(m_mutex);
      const uint64_t index = params[0].asUInt64();
      if (index == 0 || index > m_blocks.size()) return Json::Value();
      Json::Value block(Json::objectValue);
      for (const std::string& hash : m_blocks[index - 1]) {
        Json::Value tx(Json::objectValue);
        tx["hash"] = hash;
        block["transactions"].append(tx);
      }
      return block;
    });
    d.add("getTransaction", [this](const Json::Value& params, const dev::rpc::CallContext&) {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (size_t i = 0; i < m_blocks.size(); ++i) {
        for (const std::string& hash : m_blocks[i]) {
          if (hash != params[0].asString()) continue;
          Json::Value found(Json::objectValue);
          found["blockHash"] = "0x" + std::to_string(i + 1);
          return found;
        }
      }
      return Json::Value();
    });
  }

 private:
  std::mutex m_mutex;
  size_t m_sent = 0;
  std::vector<std::string> m_pending;
  std::vector<std::vector<std::string>> m_blocks;
};

}  // namespace

TEST(Load, EveryAcceptedTransactionIsFoundCommittedAndRefusalsAreCounted) {
  dev::cli::SignalWaiter signals;
  dev::rpc::Dispatcher dispatcher;
  FakeChain chain(dispatcher);
  dev::rpc::HttpServer server(dev::rpc::HttpServerOptions(), &dispatcher);
  server.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());

  dev::cli::LoadPlan plan;
  plan.urls = {url, url};
  plan.rate = 100;
  plan.seconds = 2;
  plan.keys = 3;
  plan.threads = 3;
  plan.drainSeconds = 10;
  const dev::cli::LoadReport report = dev::cli::runLoad(plan, signals);
  server.stop();

  EXPECT_EQ(report.submitted, 200u);
  EXPECT_EQ(report.accepted, 199u);
  EXPECT_EQ(report.committed, 199u);
  EXPECT_EQ(report.lost, 0u);
  EXPECT_EQ(report.firstError, R"({"code":-32002,"message":"pool full"})");
  EXPECT_GT(report.p50, 0.0);
  EXPECT_GE(report.p99, report.p50);
  // The poller looks every 200 ms; a commit is seen within a few looks.
  EXPECT_LT(report.p99, 2.0);
  EXPECT_GT(report.windowSeconds, 1.5);
}

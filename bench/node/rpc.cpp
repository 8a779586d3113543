// Transactions sent to a running node over JSON-RPC, through Node::handleRpc
// (the dispatcher and the node's admission; no HTTP), on a node with no peers
// whose clock stands still (no block takes transactions out of the pool):
//
//   rpcBatch_sendTransaction/100/T   one body holding a batch of 100
//                                    sendTransaction requests, against the
//                                    same number of transactions sent as 100
//                                    single request bodies one after the
//                                    other, on a node whose verifier pool has
//                                    T workers (2: one per core here; 0: every
//                                    seal checked on the RPC thread, which
//                                    leaves what batching itself costs or
//                                    saves)
//
// Each iteration times both on fresh transactions (sealed beforehand, not
// timed), the order alternating from one iteration to the next. The row's
// time is the batch's; the counters give the medians of both (batch_us,
// singles_us) and singles_over_batch, the ratio of the two medians, and the
// medians of the CPU time of the thread that sends (batch_caller_cpu_us,
// singles_caller_cpu_us): the work left on an RPC worker, which a busy
// machine does not inflate as it does wall time.
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <json/json.h>
#include <time.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/classInstance.h"
#include "core/SealEngine.h"
#include "core/Transaction.h"
#include "crypto/SKey.h"
#include "node/Node.h"

namespace {

using dev::core::Block;
using dev::core::Blockheader;
using dev::core::Transaction;

constexpr uint64_t c_genesisTime = 1600000000;

std::string sendRequest(int id, const Transaction& transaction) {
  Json::Value request(Json::objectValue);
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = "sendTransaction";
  request["params"].append(transaction.toJson());
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, request);
}

// CPU time of the calling thread, in microseconds.
double threadCpuMicros() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void rpcBatch_sendTransaction(benchmark::State& state) {
  const int savedLevel = FLAGS_minloglevel;
  FLAGS_minloglevel = google::GLOG_WARNING;
  const int count = static_cast<int>(state.range(0));
  std::unique_ptr<dev::crypto::SKey> key(classInstance::skeyInstance());
  std::unique_ptr<dev::crypto::SKey> client(new dev::crypto::SKey());
  client->setPrivateKey(dev::utils::bytes<32>(
      std::string("0x3c6a4d2f9e8b7a6f5e4d3c2b1a0918f7e6d5c4b3a29180f7e6d5c4b3a2918070")));
  const boost::filesystem::path dir = boost::filesystem::temp_directory_path() /
                                      boost::filesystem::unique_path("node-bench-rpc-%%%%-%%%%");

  Blockheader genesisHeader(1, 1, key->getPublicKey());
  genesisHeader.setTimestamp(c_genesisTime);
  auto genesis = std::make_shared<Block>(genesisHeader);
  genesis->setVotes({std::make_shared<dev::core::Vote>(key.get(), "")});
  genesis->seal(key.get());

  dev::node::NodeConfig config;
  config.key = key.get();
  config.genesis = genesis;
  config.dataDir = dir;
  config.storeKind = dev::db::DatabaseKind::MemoryDB;
  config.rpcAddress = "";
  config.heightInterval = 5;
  config.verifierThreads = static_cast<size_t>(state.range(1));
  // Before the genesis block: no height starts, nothing is proposed.
  config.clock = std::make_shared<dev::core::ManualEngineClock>(
      dev::core::timePointOfSeconds(c_genesisTime - 100));
  dev::node::Node node(config);
  node.start();

  int next = 0;
  // Sealed transactions as request texts: `count` members of one batch body.
  auto makeRequests = [&] {
    std::vector<std::string> requests;
    for (int i = 0; i < count; ++i) {
      Transaction transaction;
      transaction.timestamp = c_genesisTime;
      const int n = next++;
      for (int b = 0; b < 4; ++b) transaction.data.data()[b] = static_cast<uint8_t>(n >> (8 * b));
      transaction.seal(client.get());
      requests.push_back(sendRequest(n, transaction));
    }
    return requests;
  };
  std::vector<double> batchTimes;
  std::vector<double> singleTimes;
  std::vector<double> batchCpu;
  std::vector<double> singleCpu;
  bool batchFirst = true;
  for (auto _ : state) {
    const std::vector<std::string> batched = makeRequests();
    std::string body = "[";
    for (size_t i = 0; i < batched.size(); ++i) body += (i ? "," : "") + batched[i];
    body += "]";
    const std::vector<std::string> singles = makeRequests();

    double batchSeconds = 0;
    double singleSeconds = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const auto start = std::chrono::steady_clock::now();
      const double cpuStart = threadCpuMicros();
      size_t answered = 0;
      if ((turn == 0) == batchFirst) {
        const std::string answer = node.handleRpc(body, true);
        answered = answer.find("\"error\"") == std::string::npos ? batched.size() : 0;
        batchSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        batchCpu.push_back(threadCpuMicros() - cpuStart);
      } else {
        for (const std::string& request : singles)
          if (node.handleRpc(request, true).find("\"error\"") == std::string::npos) ++answered;
        singleSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        singleCpu.push_back(threadCpuMicros() - cpuStart);
      }
      if (answered != static_cast<size_t>(count)) state.SkipWithError("a transaction was refused");
    }
    batchFirst = !batchFirst;
    state.SetIterationTime(batchSeconds);
    batchTimes.push_back(batchSeconds * 1e6);
    singleTimes.push_back(singleSeconds * 1e6);
  }
  node.stop();
  const double batchMedian = median(batchTimes);
  const double singleMedian = median(singleTimes);
  state.counters["batch_us"] = batchMedian;
  state.counters["singles_us"] = singleMedian;
  state.counters["singles_over_batch"] = batchMedian > 0 ? singleMedian / batchMedian : 0;
  state.counters["batch_caller_cpu_us"] = median(batchCpu);
  state.counters["singles_caller_cpu_us"] = median(singleCpu);
  boost::system::error_code ec;
  boost::filesystem::remove_all(dir, ec);
  FLAGS_minloglevel = savedLevel;
}

}  // namespace

BENCHMARK(rpcBatch_sendTransaction)
    ->Args({100, 0})
    ->Args({100, 2})
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMicrosecond);

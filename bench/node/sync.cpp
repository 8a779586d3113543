// Catch-up from one peer: a node with an empty ledger fetches 2,000 blocks of
// 100 transactions each from a node that holds them, both in this process on
// loopback, every block stored with every check (seal of the block and of
// each transaction, parent, index).
//
//   sync_catchUp_2000x100   wall time from the fresh node's start until its
//                           ledger holds the whole chain
//
// Counters: blocks_per_s, tx_per_s, and bound_share: the share of the
// signature bound reached, the bound being this machine's cores times the
// secp256k1 verifications per second of one thread (measured in the same
// row), each block costing one verification per transaction plus one for its
// own seal. Building and storing the serving node's chain is not timed.
#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench/classInstance.h"
#include "core/blockchain.h"
#include "crypto/SKey.h"
#include "node/Node.h"
#include "node/cli/VerifyRate.h"

namespace {

using dev::core::Block;
using dev::core::Blockheader;
using dev::core::Transaction;

constexpr uint64_t c_startTime = 1600000000;
constexpr uint64_t c_blocks = 2000;
constexpr size_t c_transactionsPerBlock = 100;

void sync_catchUp_2000x100(benchmark::State& state) {
  const int savedLevel = FLAGS_minloglevel;
  FLAGS_minloglevel = google::GLOG_WARNING;
  std::unique_ptr<dev::crypto::SKey> key(classInstance::skeyInstance());
  // The fetching node's own key (and the transactions' signer).
  std::unique_ptr<dev::crypto::SKey> other(new dev::crypto::SKey());
  other->setPrivateKey(dev::utils::bytes<32>(
      std::string("0x2b5f3c1e8d9a7f6e5d4c3b2a1908f7e6d5c4b3a29180f7e6d5c4b3a291807f6e")));
  const boost::filesystem::path dir = boost::filesystem::temp_directory_path() /
                                      boost::filesystem::unique_path("node-bench-sync-%%%%-%%%%");

  Blockheader genesisHeader(1, 1, key->getPublicKey());
  genesisHeader.setTimestamp(c_startTime);
  auto genesis = std::make_shared<Block>(genesisHeader);
  genesis->setVotes({std::make_shared<dev::core::Vote>(key.get(), "")});
  genesis->seal(key.get());
  auto clock = std::make_shared<dev::core::ManualEngineClock>(
      dev::core::timePointOfSeconds(c_startTime + 10 * c_blocks));

  // The serving node's chain, stored through a blockchain that syncs (no
  // proposer check) with its clock far ahead.
  {
    std::atomic<dev::core::SyncStatus> status{dev::core::SyncStatus::Syncing};
    std::atomic<bool> stop{false};
    dev::core::BlockchainOptions options;
    options.engine.clock = clock;
    options.engine.manual = true;
    dev::core::Blockchain chain(genesis, key.get(), 1000, dir / "serving",
                                dev::db::DatabaseKind::LevelDB, nullptr, nullptr, 1, &status,
                                key.get(), &stop, options);
    chain.closeMissingParentChannel();
    chain.engine().tick();
    std::shared_ptr<Block> tip = genesis;
    for (uint64_t h = 2; h <= c_blocks + 1; ++h) {
      Blockheader header(h, h, key->getPublicKey());
      header.setParentHash(tip->header->getHash());
      header.setTimestamp(c_startTime + h);
      auto block = std::make_shared<Block>(header);
      std::vector<std::shared_ptr<Transaction>> transactions;
      for (size_t n = 0; n < c_transactionsPerBlock; ++n) {
        auto t = std::make_shared<Transaction>();
        t->timestamp = c_startTime + h;
        t->data.data()[0] = static_cast<uint8_t>(n);
        t->data.data()[1] = static_cast<uint8_t>(h);
        t->data.data()[2] = static_cast<uint8_t>(h >> 8);
        t->seal(other.get());
        transactions.push_back(t);
      }
      block->setTransactions(transactions);
      block->seal(key.get());
      if (!chain.storageNewBlock(block, false)) {
        state.SkipWithError("the serving chain could not be built");
        return;
      }
      tip = block;
    }
  }

  dev::node::NodeConfig serving;
  serving.key = key.get();
  serving.genesis = genesis;
  serving.dataDir = dir / "serving";
  serving.heightInterval = 1;
  serving.rpcAddress = "";
  serving.clock = clock;
  dev::node::Node server(serving);
  server.start();

  const double verifies = dev::cli::measureVerifyRate(std::chrono::milliseconds(500));
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  double seconds = 0;
  for (auto _ : state) {
    dev::node::NodeConfig fetching = serving;
    fetching.key = other.get();
    fetching.dataDir = dir / "fetching";
    fetching.storeKind = dev::db::DatabaseKind::MemoryDB;
    fetching.bootstrap = {server.enode()};
    dev::node::Node node(fetching);
    const auto start = std::chrono::steady_clock::now();
    node.start();
    while (node.status().index < c_blocks + 1 &&
           std::chrono::steady_clock::now() - start < std::chrono::minutes(2))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (node.status().index < c_blocks + 1) state.SkipWithError("the catch-up did not finish");
    node.stop();
  }
  server.stop();
  const double blocksPerSecond = c_blocks / seconds;
  state.counters["blocks_per_s"] = blocksPerSecond;
  state.counters["tx_per_s"] = blocksPerSecond * c_transactionsPerBlock;
  state.counters["bound_share"] =
      blocksPerSecond * (c_transactionsPerBlock + 1) / (cores * verifies);
  state.counters["verifies_per_s_thread"] = verifies;
  boost::system::error_code ec;
  boost::filesystem::remove_all(dir, ec);
  FLAGS_minloglevel = savedLevel;
}

}  // namespace

BENCHMARK(sync_catchUp_2000x100)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

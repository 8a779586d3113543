// Compact block relay and the store path of a large block, for blocks of
// 40,000 transactions:
//
//   compactBlock_rebuild/40000  a peer's announcement rebuilt into the block
//                               from a transaction pool holding all of it
//                               (the lookups and the assembly, per block)
//   compactBlock_write/40000    the announcement serialised (once per block;
//                               every peer is sent the same bytes)
//   compactBlock_read/40000     the announcement read as the host's delivery
//                               thread reads it
//   storeBlock_40000            one block stored through the blockchain with
//                               every check, its transactions' signatures
//                               cached by pool admission as they are in a
//                               running node, then indexed by the node's
//                               chain index (the counter index_ms), on LevelDB
//
// Building and sealing the transactions and blocks is not timed. The
// counters bytes (compactBlock_write) and whole_bytes give the sizes of the
// announcement and of the whole block message, whose ratio is what the
// compact form saves on each link.
#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "bench/classInstance.h"
#include "core/Pool.h"
#include "core/SignatureCache.h"
#include "core/VerifierPool.h"
#include "core/blockchain.h"
#include "crypto/SKey.h"
#include "node/ChainIndex.h"
#include "node/CompactRelay.h"
#include "p2p/block_wire.h"
#include "p2p/compact_block.h"

namespace {

using dev::core::Block;
using dev::core::Blockheader;
using dev::core::Transaction;

constexpr uint64_t c_startTime = 1600000000;
constexpr size_t c_largeBlock = 40000;

std::vector<std::shared_ptr<Transaction>> sealedTransactions(dev::crypto::KeyFace* key,
                                                             size_t count) {
  std::vector<std::shared_ptr<Transaction>> out;
  for (size_t n = 0; n < count; ++n) {
    auto t = std::make_shared<Transaction>();
    t->timestamp = c_startTime + n;
    t->data.data()[0] = static_cast<uint8_t>(n);
    t->data.data()[1] = static_cast<uint8_t>(n >> 8);
    t->data.data()[2] = static_cast<uint8_t>(n >> 16);
    t->seal(key);
    out.push_back(t);
  }
  return out;
}

std::shared_ptr<Block> blockOf(dev::crypto::KeyFace* key,
                               const std::vector<std::shared_ptr<Transaction>>& txs) {
  Blockheader header(2, 2, key->getPublicKey());
  header.setTimestamp(c_startTime + 2);
  auto block = std::make_shared<Block>(header);
  block->setTransactions(txs);
  block->seal(key);
  return block;
}

void compactBlock_rebuild(benchmark::State& state) {
  std::unique_ptr<dev::crypto::SKey> key(classInstance::skeyInstance());
  const auto txs = sealedTransactions(key.get(), static_cast<size_t>(state.range(0)));
  dev::core::Pool<Transaction> pool(nullptr, 2 * txs.size(), size_t{1} << 30);
  for (const auto& t : txs) (void)pool.addItem(t);
  const auto block = blockOf(key.get(), txs);
  const dev::p2p::CompactBlock announcement = dev::p2p::compactAnnouncement(*block);
  dev::node::CompactLookups lookups;
  lookups.pooledTransaction = [&](const dev::utils::bytes<32>& h) { return pool.find(h); };
  lookups.stored = [](const dev::utils::bytes<32>&) { return false; };
  const auto now = dev::node::RelayClock::now();
  for (auto _ : state) {
    dev::node::CompactRelayState relay(lookups);
    auto actions = relay.onCompact("peer", announcement, now);
    if (actions.deliveries.size() != 1) state.SkipWithError("not rebuilt");
    benchmark::DoNotOptimize(actions);
  }
}

void compactBlock_write(benchmark::State& state) {
  std::unique_ptr<dev::crypto::SKey> key(classInstance::skeyInstance());
  const auto block = blockOf(key.get(), sealedTransactions(key.get(), static_cast<size_t>(state.range(0))));
  const std::string from(160, 'e');
  size_t bytes = 0;
  for (auto _ : state) {
    const auto message = dev::p2p::writeCompactBlock(from, dev::p2p::compactAnnouncement(*block));
    bytes = static_cast<size_t>(message.second);
    benchmark::DoNotOptimize(message);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["whole_bytes"] = static_cast<double>(
      dev::p2p::writeBlockMessage(NewBlockPacket, from, 0, block.get()).second);
}

void compactBlock_read(benchmark::State& state) {
  std::unique_ptr<dev::crypto::SKey> key(classInstance::skeyInstance());
  const auto block = blockOf(key.get(), sealedTransactions(key.get(), static_cast<size_t>(state.range(0))));
  const auto message =
      dev::p2p::writeCompactBlock(std::string(160, 'e'), dev::p2p::compactAnnouncement(*block));
  for (auto _ : state) {
    auto read = dev::p2p::readCompactBlock(message.first.get(), static_cast<size_t>(message.second));
    if (!read) state.SkipWithError("refused");
    benchmark::DoNotOptimize(read);
  }
}

void storeBlock_40000(benchmark::State& state) {
  const int savedLevel = FLAGS_minloglevel;
  FLAGS_minloglevel = google::GLOG_WARNING;
  {
    std::unique_ptr<dev::crypto::SKey> key(classInstance::skeyInstance());
    const boost::filesystem::path dir =
        boost::filesystem::temp_directory_path() /
        boost::filesystem::unique_path("node-bench-store40k-%%%%-%%%%");
    const auto txs = sealedTransactions(key.get(), c_largeBlock);
    dev::core::VerifierPool verifiers;
    dev::core::SignatureCache cache;
    dev::core::BlockchainOptions options;
    options.verifierPool = &verifiers;
    options.signatureCache = &cache;
    options.storeTuning = dev::db::StoreTuning{false, size_t{16} << 20};
    options.poolCapacity = 2 * c_largeBlock;
    options.engine.clock = std::make_shared<dev::core::ManualEngineClock>(
        dev::core::timePointOfSeconds(c_startTime + 1000000000));
    options.engine.manual = true;
    options.engine.forkChoice = [](size_t) { return size_t{0}; };
    Blockheader genesisHeader(1, 1, key->getPublicKey());
    genesisHeader.setTimestamp(c_startTime);
    auto tip = std::make_shared<Block>(genesisHeader);
    tip->setVotes({std::make_shared<dev::core::Vote>(key.get(), "")});
    tip->seal(key.get());
    std::atomic<dev::core::SyncStatus> status{dev::core::SyncStatus::Syncing};
    std::atomic<bool> stop{false};
    {
      dev::core::Blockchain chain(tip, key.get(), 100, dir, dev::db::DatabaseKind::LevelDB, nullptr,
                                  nullptr, 1, &status, key.get(), &stop, options);
      chain.closeMissingParentChannel();
      chain.engine().tick();
      dev::node::ChainIndex index(chain.ledger(), {key->getPublicKey()});
      double indexSeconds = 0;
      for (auto _ : state) {
        state.PauseTiming();
        // Admission as peers' gossip leaves it: signatures in the cache.
        (void)chain.transactionPool().addItems(txs, &verifiers, &cache);
        const uint64_t h = tip->getHeight() + 1;
        Blockheader header(h, h, key->getPublicKey());
        header.setParentHash(tip->header->getHash());
        header.setTimestamp(c_startTime + h);
        auto block = std::make_shared<Block>(header);
        block->setTransactions(txs);
        block->seal(key.get());
        state.ResumeTiming();
        if (!chain.storageNewBlock(block, true)) state.SkipWithError("block refused");
        const auto before = std::chrono::steady_clock::now();
        (void)index.indexBlock(block);
        indexSeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
        tip = block;
      }
      state.counters["index_ms"] =
          benchmark::Counter(indexSeconds * 1e3, benchmark::Counter::kAvgIterations);
    }
    boost::system::error_code ec;
    boost::filesystem::remove_all(dir, ec);
  }
  FLAGS_minloglevel = savedLevel;
}

}  // namespace

BENCHMARK(compactBlock_rebuild)->Arg(c_largeBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(compactBlock_write)->Arg(c_largeBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(compactBlock_read)->Arg(c_largeBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(storeBlock_40000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

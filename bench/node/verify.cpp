// The seal check of a large block: storing a block of 1,000 transactions
// through the blockchain with validation (LevelDB), with the check run
//
//   validateBlock_serial/1000    on the storing thread alone,
//   validateBlock_parallel/1000  on a verifier pool of one worker per core,
//   validateBlock_cached/1000    on that pool, every transaction's signature
//                                verified beforehand into the signature cache
//                                (as pool admission leaves it).
//
// The ratios parallel / serial and cached / serial, within one run, are what
// these rows are for. Every row stores the same number of blocks on a fresh
// chain, because the rest of the store path costs more as the chain grows.
// Building and sealing each block is not timed. The counter process_cpu_ms is
// the CPU time of every thread of the process per stored block: the work
// itself, which a busy machine does not inflate as it does wall time.
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <time.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <memory>
#include <vector>

#include "bench/classInstance.h"
#include "core/SignatureCache.h"
#include "core/VerifierPool.h"
#include "core/blockchain.h"
#include "crypto/SKey.h"

namespace {

using dev::core::Block;
using dev::core::Blockheader;
using dev::core::Transaction;

constexpr uint64_t c_startTime = 1600000000;
// Blocks each row stores.
constexpr int c_blocksPerRow = 30;

enum class Mode { Serial, Parallel, Cached };

// Everything one row needs: a blockchain on a fresh LevelDB directory that
// accepts a plain chain (it syncs, so no proposer check, and its clock
// stands far ahead), and the sealed transactions its blocks carry.
class LargeBlockChain {
 public:
  LargeBlockChain(Mode mode, size_t transactions)
      : m_key(classInstance::skeyInstance()),
        m_dir(boost::filesystem::temp_directory_path() /
              boost::filesystem::unique_path("node-bench-verify-%%%%-%%%%")) {
    for (size_t n = 0; n < transactions; ++n) {
      auto t = std::make_shared<Transaction>();
      t->timestamp = c_startTime + n;
      t->data.data()[0] = static_cast<uint8_t>(n);
      t->data.data()[1] = static_cast<uint8_t>(n >> 8);
      t->seal(m_key.get());
      m_transactions.push_back(t);
    }
    dev::core::BlockchainOptions options;
    if (mode != Mode::Serial) {
      m_verifiers.reset(new dev::core::VerifierPool());
      options.verifierPool = m_verifiers.get();
    }
    if (mode == Mode::Cached) {
      m_cache.reset(new dev::core::SignatureCache());
      options.signatureCache = m_cache.get();
    }
    options.engine.clock = std::make_shared<dev::core::ManualEngineClock>(
        dev::core::timePointOfSeconds(c_startTime + 1000000000));
    options.engine.manual = true;
    options.engine.forkChoice = [](size_t) { return size_t{0}; };

    Blockheader header(1, 1, m_key->getPublicKey());
    header.setTimestamp(c_startTime);
    m_tip = std::make_shared<Block>(header);
    m_tip->setVotes({std::make_shared<dev::core::Vote>(m_key.get(), "")});
    m_tip->seal(m_key.get());
    m_chain.reset(new dev::core::Blockchain(m_tip, m_key.get(), 100, m_dir,
                                            dev::db::DatabaseKind::LevelDB, nullptr, nullptr, 1,
                                            &m_status, m_key.get(), &m_stop, options));
    m_chain->closeMissingParentChannel();
    m_chain->engine().tick();
  }
  ~LargeBlockChain() {
    m_chain.reset();
    boost::system::error_code ec;
    boost::filesystem::remove_all(m_dir, ec);
  }

  // Pool admission of every transaction, which fills the cache.
  bool admitAll() {
    for (auto result :
         m_chain->transactionPool().addItems(m_transactions, m_verifiers.get(), m_cache.get())) {
      if (result != dev::core::PoolAddResult::Added) return false;
    }
    return true;
  }

  // The next block on the tip, sealed, carrying every transaction.
  std::shared_ptr<Block> next() const {
    const uint64_t h = m_tip->getHeight() + 1;
    Blockheader header(h, h, m_key->getPublicKey());
    header.setParentHash(m_tip->header->getHash());
    header.setTimestamp(c_startTime + h);
    auto block = std::make_shared<Block>(header);
    block->setTransactions(m_transactions);
    block->seal(m_key.get());
    return block;
  }

  bool store(const std::shared_ptr<Block>& block) {
    if (!m_chain->storageNewBlock(block, true)) return false;
    m_tip = block;
    return true;
  }

 private:
  std::unique_ptr<dev::crypto::SKey> m_key;
  boost::filesystem::path m_dir;
  std::vector<std::shared_ptr<Transaction>> m_transactions;
  std::unique_ptr<dev::core::VerifierPool> m_verifiers;
  std::unique_ptr<dev::core::SignatureCache> m_cache;
  std::atomic<dev::core::SyncStatus> m_status{dev::core::SyncStatus::Syncing};
  std::atomic<bool> m_stop{false};
  std::shared_ptr<Block> m_tip;
  std::unique_ptr<dev::core::Blockchain> m_chain;
};

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <Mode mode>
void validateBlock(benchmark::State& state) {
  const int savedLevel = FLAGS_minloglevel;
  FLAGS_minloglevel = google::GLOG_WARNING;
  {
    LargeBlockChain bench(mode, static_cast<size_t>(state.range(0)));
    if (mode == Mode::Cached && !bench.admitAll()) state.SkipWithError("pool admission failed");
    double cpuSeconds = 0;
    for (auto _ : state) {
      state.PauseTiming();
      const std::shared_ptr<Block> block = bench.next();
      state.ResumeTiming();
      const double before = processCpuSeconds();
      if (!bench.store(block)) state.SkipWithError("block refused");
      cpuSeconds += processCpuSeconds() - before;
    }
    state.counters["process_cpu_ms"] =
        benchmark::Counter(cpuSeconds * 1e3, benchmark::Counter::kAvgIterations);
  }
  FLAGS_minloglevel = savedLevel;
}

}  // namespace

BENCHMARK_TEMPLATE(validateBlock, Mode::Serial)
    ->Name("validateBlock_serial")
    ->Arg(1000)
    ->Iterations(c_blocksPerRow)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(validateBlock, Mode::Parallel)
    ->Name("validateBlock_parallel")
    ->Arg(1000)
    ->Iterations(c_blocksPerRow)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(validateBlock, Mode::Cached)
    ->Name("validateBlock_cached")
    ->Arg(1000)
    ->Iterations(c_blocksPerRow)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Consensus and storage throughput: storing blocks through the blockchain
// (with and without validation), the item pools, and block proposals.
//
// storageNewBlock_validate is judged against consensus_reference, measured in
// the same run: the 31 signature checks of the fixture block (header plus 30
// items, its own signatures, hashes and keys) with the raw secp256k1 call,
// plus one raw LevelDB write of the block, as storeBlock times it. INFO log
// lines are not printed while these benchmarks run.
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <secp256k1.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <memory>
#include <string>
#include <vector>

#include "bench/classInstance.h"
#include "core/Pool.h"
#include "core/SealEngine.h"
#include "core/blockchain.h"
#include "crypto/SKey.h"

namespace {

using dev::core::Block;
using dev::core::Blockchain;
using dev::core::Blockheader;
using dev::core::Pool;
using dev::core::SyncStatus;
using dev::core::Transaction;
using dev::utils::bytes;

constexpr uint64_t c_genesisTime = 1600000000;

// Raises the log threshold for the lifetime of a benchmark.
class QuietLogs {
 public:
  QuietLogs() : m_saved(FLAGS_minloglevel) { FLAGS_minloglevel = google::GLOG_WARNING; }
  ~QuietLogs() { FLAGS_minloglevel = m_saved; }

 private:
  int m_saved;
};

// A fresh directory for one benchmark's stores, removed afterwards.
class ScratchDir {
 public:
  ScratchDir()
      : m_path(boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path("node-bench-%%%%-%%%%")) {}
  ~ScratchDir() {
    boost::system::error_code ec;
    boost::filesystem::remove_all(m_path, ec);
  }
  const boost::filesystem::path& path() const { return m_path; }

 private:
  boost::filesystem::path m_path;
};

// A blockchain that accepts a plain chain of blocks: it syncs (no proposer
// check) and its clock stands far ahead of every block.
struct BenchChain {
  explicit BenchChain(dev::db::DatabaseKind kind, uint32_t maxTransactions = 100)
      : key(classInstance::skeyInstance()),
        clock(std::make_shared<dev::core::ManualEngineClock>(
            dev::core::timePointOfSeconds(c_genesisTime + 1000000000))) {
    Blockheader header(1, 1, key->getPublicKey());
    header.setTimestamp(c_genesisTime);
    genesis = std::make_shared<Block>(header);
    genesis->setVotes({std::make_shared<dev::core::Vote>(key.get(), "")});
    genesis->seal(key.get());
    tip = genesis;
    open(kind, maxTransactions);
  }
  ~BenchChain() { chain.reset(); }

  // (Re)opens the blockchain on the bench's stores.
  void open(dev::db::DatabaseKind kind, uint32_t maxTransactions = 100) {
    chain.reset();
    dev::core::BlockchainOptions options;
    options.engine.clock = clock;
    options.engine.manual = true;
    options.engine.forkChoice = [](size_t) { return size_t{0}; };
    chain.reset(new Blockchain(genesis, key.get(), maxTransactions, dir.path(), kind, nullptr,
                               nullptr, 1, &status, key.get(), &stop, options));
    chain->closeMissingParentChannel();
    chain->engine().tick();
  }

  // The next block on the tip, carrying `like`'s items.
  std::shared_ptr<Block> next(const std::shared_ptr<Block>& like, bool sealed) {
    const uint64_t h = tip->getHeight() + 1;
    Blockheader header(h, h, key->getPublicKey());
    header.setParentHash(tip->header->getHash());
    header.setTimestamp(c_genesisTime + h);
    auto block = std::make_shared<Block>(header);
    block->setVotes(like->getVotes());
    block->setTransactions(like->getTransactions());
    block->setPunishes(like->getPunishes());
    if (sealed) {
      block->seal(key.get());
    } else {
      // Stored without validation: a distinct made-up hash will do.
      bytes<32> hash;
      for (int i = 0; i < 8; ++i) hash.data()[i] = static_cast<uint8_t>(h >> (8 * i));
      hash.data()[31] = 0xb1;
      block->header->setHash(hash);
    }
    return block;
  }

  ScratchDir dir;
  std::unique_ptr<dev::crypto::SKey> key;
  std::shared_ptr<dev::core::ManualEngineClock> clock;
  std::atomic<SyncStatus> status{SyncStatus::Syncing};
  std::atomic<bool> stop{false};
  std::shared_ptr<Block> genesis, tip;
  std::unique_ptr<Blockchain> chain;
};

void storageNewBlock_validate(benchmark::State& state) {
  QuietLogs quiet;
  BenchChain bench(dev::db::DatabaseKind::LevelDB);
  const std::shared_ptr<Block> fixture = classInstance::blockInstance();
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<Block> block = bench.next(fixture, true);
    state.ResumeTiming();
    if (!bench.chain->storageNewBlock(block, true)) state.SkipWithError("block refused");
    bench.tip = std::move(block);
  }
}

// The fixture block's seal check alone: block hash and signature, and the
// seal of each of its 30 items.
void block_verifySeal(benchmark::State& state) {
  std::unique_ptr<dev::crypto::SKey> key(classInstance::skeyInstance());
  const std::shared_ptr<Block> block = classInstance::blockInstance();
  for (auto _ : state) benchmark::DoNotOptimize(block->verifySeal(key.get()));
}

void consensus_reference(benchmark::State& state) {
  // The 31 signature checks of the fixture block (its header and its 30
  // items, each against the public key it carries), with the library's own
  // call on a context made once and on signatures and keys parsed once.
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
  const std::shared_ptr<Block> block = classInstance::blockInstance();
  struct Check {
    secp256k1_ecdsa_signature signature;
    bytes<32> hash;
    secp256k1_pubkey key;
  };
  std::vector<Check> checks;
  auto add = [&](const bytes<32>& hash, const bytes<64>& signature, const bytes<64>& key) {
    Check check;
    check.hash = hash;
    if (secp256k1_ecdsa_signature_parse_compact(ctx, &check.signature, signature.data()) != 1 ||
        !dev::crypto::SKey::toLibrary(ctx, key, &check.key))
      state.SkipWithError("fixture signature or key refused");
    checks.push_back(check);
  };
  add(block->header->getHash(), block->getSignature(), block->getProposerPubKey());
  for (const auto& v : block->getVotes()) add(v->hash, v->signature, v->publicKey);
  for (const auto& t : block->getTransactions()) add(t->hash, t->signature, t->publicKey);
  for (const auto& p : block->getPunishes()) add(p->hash, p->signature, p->publicKey);
  if (checks.size() != 31) state.SkipWithError("the fixture block has not 31 signatures");

  const std::string key = dev::core::c_blockHashPrefix + block->header->getHash().toString(false);
  const std::unique_ptr<BlockProto> message(block->toProto(true));
  const std::string value = message->SerializeAsString();
  ScratchDir dir;
  dev::db::DBFactory factory(dev::db::DatabaseKind::LevelDB,
                             dev::db::DatabasePaths(dir.path(), block->header->getHash()));
  factory.create();
  for (auto _ : state) {
    int valid = 0;
    for (const Check& check : checks)
      valid += secp256k1_ecdsa_verify(ctx, &check.signature, check.hash.data(), &check.key);
    if (valid != 31) state.SkipWithError("a fixture signature does not verify");
    factory.blocksDB->insert(key, value);
  }
  secp256k1_context_destroy(ctx);
}

template <dev::db::DatabaseKind kind>
void storageNewBlock_noValidate(benchmark::State& state) {
  QuietLogs quiet;
  BenchChain bench(kind);
  // One vote per block keeps every round's proposer list filled from the
  // round four starts back.
  auto like = std::make_shared<Block>(Blockheader(0, 0, bench.key->getPublicKey()));
  like->setVotes(bench.genesis->getVotes());
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<Block> block = bench.next(like, false);
    state.ResumeTiming();
    if (!bench.chain->storageNewBlock(block, false)) state.SkipWithError("block refused");
    bench.tip = std::move(block);
  }
  state.SetItemsProcessed(state.iterations());
}

// Starting a node on a long chain: constructing the blockchain (stores,
// ledger, engine and its round state) on a LevelDB chain of 100,000 blocks,
// built once and kept for every run of this benchmark.
void blockchainStart_100kBlocks(benchmark::State& state) {
  QuietLogs quiet;
  constexpr uint64_t c_blocks = 100000;
  static std::unique_ptr<BenchChain> bench;
  if (!bench) {
    bench.reset(new BenchChain(dev::db::DatabaseKind::LevelDB));
    auto like = std::make_shared<Block>(Blockheader(0, 0, bench->key->getPublicKey()));
    like->setVotes(bench->genesis->getVotes());
    while (bench->tip->getHeight() < c_blocks) {
      std::shared_ptr<Block> block = bench->next(like, false);
      if (!bench->chain->storageNewBlock(block, false)) {
        state.SkipWithError("block refused");
        return;
      }
      bench->tip = std::move(block);
    }
  }
  bench->chain.reset();
  for (auto _ : state) {
    bench->open(dev::db::DatabaseKind::LevelDB);
    state.PauseTiming();
    if (bench->chain->ledger().ledgerHeight() != c_blocks) state.SkipWithError("chain not read");
    bench->chain.reset();
    state.ResumeTiming();
  }
}

// Transactions with distinct made-up hashes.
std::vector<std::shared_ptr<Transaction>> distinctTransactions(size_t count, uint8_t tag) {
  std::vector<std::shared_ptr<Transaction>> out;
  for (size_t n = 0; n < count; ++n) {
    auto t = std::make_shared<Transaction>();
    bytes<32> hash;
    for (int i = 0; i < 4; ++i) hash.data()[i] = static_cast<uint8_t>(n >> (8 * i));
    hash.data()[31] = tag;
    t->hash = hash;
    out.push_back(t);
  }
  return out;
}

constexpr size_t c_poolBatch = 1000;

// Adds a batch and pops it again; items are adds per second.
void pool_addPop(benchmark::State& state) {
  static Pool<Transaction>* pool = nullptr;
  if (state.thread_index() == 0) pool = new Pool<Transaction>(nullptr, 1 << 20);
  const auto items = distinctTransactions(c_poolBatch, static_cast<uint8_t>(state.thread_index()));
  for (auto _ : state) {
    // Each thread takes out as many items as it put in (any thread's): an
    // item of ours still pooled from the last pass is not added twice.
    size_t added = 0;
    for (const auto& item : items)
      added += pool->addItem(item) == dev::core::PoolAddResult::Added ? 1 : 0;
    size_t popped = 0;
    while (popped < added) popped += pool->popItems(added - popped).size();
  }
  state.SetItemsProcessed(state.iterations() * c_poolBatch);
  if (state.thread_index() == 0) {
    delete pool;
    pool = nullptr;
  }
}

void proposeNewBlock_items(benchmark::State& state) {
  QuietLogs quiet;
  const size_t transactions = static_cast<size_t>(state.range(0));
  const size_t others = static_cast<size_t>(state.range(1));
  BenchChain bench(dev::db::DatabaseKind::MemoryDB, static_cast<uint32_t>(transactions));
  const std::shared_ptr<Block> fixture = classInstance::blockInstance();
  std::vector<std::shared_ptr<Transaction>> txs = distinctTransactions(transactions, 0x3c);
  for (size_t n = 0; n < txs.size(); ++n) {
    // Distinct payloads, so that the sealed hashes differ too.
    txs[n]->data.data()[0] = static_cast<uint8_t>(n);
    txs[n]->data.data()[1] = static_cast<uint8_t>(n >> 8);
    txs[n]->seal(bench.key.get());
  }
  std::vector<std::shared_ptr<dev::core::Vote>> votes(fixture->getVotes().begin(),
                                                      fixture->getVotes().begin() + others);
  std::vector<std::shared_ptr<dev::core::Punish>> punishes(fixture->getPunishes().begin(),
                                                           fixture->getPunishes().begin() + others);
  Blockchain& chain = *bench.chain;
  for (auto _ : state) {
    // Refilled without seal checks, which are not what is measured here.
    state.PauseTiming();
    chain.transactionPool().returnItems(txs);
    chain.votePool().returnItems(votes);
    chain.punishPool().returnItems(punishes);
    state.ResumeTiming();
    benchmark::DoNotOptimize(chain.engine().proposeNewBlock(2));
  }
}

}  // namespace

BENCHMARK(storageNewBlock_validate)->Unit(benchmark::kMicrosecond);
BENCHMARK(consensus_reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(block_verifySeal)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(storageNewBlock_noValidate, dev::db::DatabaseKind::MemoryDB)
    ->Name("storageNewBlock_noValidate/MemoryDB")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(storageNewBlock_noValidate, dev::db::DatabaseKind::LevelDB)
    ->Name("storageNewBlock_noValidate/LevelDB")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(blockchainStart_100kBlocks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(pool_addPop)->Unit(benchmark::kMicrosecond);
BENCHMARK(pool_addPop)->Threads(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(proposeNewBlock_items)
    ->Args({10, 10})
    ->Args({0, 0})
    ->Args({1000, 10})
    ->ArgNames({"transactions", "votesAndPunishes"})
    ->Unit(benchmark::kMicrosecond);

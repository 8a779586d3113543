// The question asked once per transaction on admission, per pooled item when
// proposing and per item of every received block: is this item on the
// preferred chain? For a fresh transaction the answer is nearly always no.
//
//   itemIndex_absentIsIncluded/N    ChainIndex::isIncluded of a hash no block
//                                   carries, with N item entries stored
//   itemIndex_absentStoreLookup/N   the extras-store read of that hash's item
//                                   entry, which the index made for every such
//                                   question before it kept its item filter
//
// The ratio of the two, within one run, is what these rows are for. The
// entries are written straight into a fresh LevelDB extras store (40 bytes
// each, as for an item in one block) before the index is made, which loads
// them into its filter; none of that is timed.
#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <memory>
#include <random>
#include <vector>

#include "bench/classInstance.h"
#include "core/ledger.h"
#include "crypto/SKey.h"
#include "db/DBFactory.h"
#include "node/ChainIndex.h"

namespace {

using dev::core::Block;
using dev::core::Blockheader;
using dev::utils::bytes;

constexpr uint64_t c_startTime = 1600000000;
// Fresh hashes asked in turn.
constexpr size_t c_askedHashes = 4096;

std::vector<bytes<32>> randomHashes(std::mt19937_64& rng, size_t n) {
  std::vector<bytes<32>> out(n);
  for (auto& hash : out)
    for (size_t i = 0; i < 32; i += 8) {
      const uint64_t word = rng();
      for (size_t j = 0; j < 8; ++j) hash[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
  return out;
}

class StoredItems {
 public:
  explicit StoredItems(size_t items)
      : m_key(classInstance::skeyInstance()),
        m_dir(boost::filesystem::temp_directory_path() /
              boost::filesystem::unique_path("node-bench-items-%%%%-%%%%")) {
    Blockheader header(1, 1, m_key->getPublicKey());
    header.setTimestamp(c_startTime);
    auto genesis = std::make_shared<Block>(header);
    genesis->setVotes({std::make_shared<dev::core::Vote>(m_key.get(), "")});
    genesis->seal(m_key.get());
    std::unique_ptr<dev::db::DBFactory> factory(new dev::db::DBFactory(
        dev::db::DatabaseKind::LevelDB, dev::db::DatabasePaths(m_dir, genesis->header->getHash())));
    factory->create();
    m_ledger.reset(new dev::core::Ledger(genesis, std::move(factory)));

    std::mt19937_64 rng(1);
    const std::string entry(40, '\x01');
    const size_t perBatch = 10000;
    for (size_t done = 0; done < items; done += perBatch) {
      auto batch = m_ledger->extrasDB().createWriteBatch();
      for (const auto& hash : randomHashes(rng, std::min(perBatch, items - done)))
        batch->insert(dev::node::c_itemPrefix + hash.toString(false), entry);
      m_ledger->extrasDB().commit(std::move(batch));
    }
    m_index.reset(new dev::node::ChainIndex(*m_ledger, {m_key->getPublicKey()}));
    m_asked = randomHashes(rng, c_askedHashes);
  }
  ~StoredItems() {
    m_index.reset();
    m_ledger.reset();
    boost::system::error_code ec;
    boost::filesystem::remove_all(m_dir, ec);
  }

  std::unique_ptr<dev::crypto::SKey> m_key;
  boost::filesystem::path m_dir;
  std::unique_ptr<dev::core::Ledger> m_ledger;
  std::unique_ptr<dev::node::ChainIndex> m_index;
  std::vector<bytes<32>> m_asked;
};

void itemIndex_absentIsIncluded(benchmark::State& state) {
  StoredItems items(static_cast<size_t>(state.range(0)));
  size_t next = 0, found = 0;
  for (auto _ : state) {
    found += items.m_index->isIncluded(items.m_asked[next]) ? 1 : 0;
    next = (next + 1) % c_askedHashes;
  }
  if (found != 0) state.SkipWithError("a fresh hash was found");
}

void itemIndex_absentStoreLookup(benchmark::State& state) {
  StoredItems items(static_cast<size_t>(state.range(0)));
  size_t next = 0, found = 0;
  for (auto _ : state) {
    found += items.m_ledger->extrasDB()
                 .lookup(dev::node::c_itemPrefix + items.m_asked[next].toString(false))
                 .size();
    next = (next + 1) % c_askedHashes;
  }
  if (found != 0) state.SkipWithError("a fresh hash was found");
}

}  // namespace

BENCHMARK(itemIndex_absentIsIncluded)->Arg(200000)->Unit(benchmark::kNanosecond);
BENCHMARK(itemIndex_absentStoreLookup)->Arg(200000)->Unit(benchmark::kNanosecond);

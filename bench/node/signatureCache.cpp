// The signature cache alone, full at its default size (262,144 entries in
// 32 MiB), as a node consults it for every transaction of a received block
// and fills it on every admission:
//
//   signatureCache_containsPresent/N  contains() of held entries, in random order
//   signatureCache_containsAbsent/N   contains() of entries never inserted
//   signatureCache_insert/N           insert() of new entries, each forgetting
//                                     the oldest entry of its shard
//
// Every call includes the salted SHA-256 digest of its entry, as the node's
// calls do; the rows at N = 1024, whose cache fits in the processor's caches,
// show what the digest and the lock cost without the memory latency. Filling
// the cache (twice its capacity, so every shard is full) is not timed.
#include "core/SignatureCache.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using dev::core::SignatureCache;
using dev::utils::bytes;

// Calls timed in each row; the same for every row and both kinds of lookup.
constexpr int64_t c_callsPerRow = int64_t{1} << 20;
// Identifiers of entries never inserted start here.
constexpr uint64_t c_absentBase = uint64_t{1} << 40;

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The entry numbered id: a hash derived from id, one key and one signature.
class Entries {
 public:
  Entries() {
    for (size_t i = 0; i < 64; ++i) {
      m_publicKey[i] = static_cast<uint8_t>(mix(i));
      m_signature[i] = static_cast<uint8_t>(mix(i + 64));
    }
  }
  const bytes<32>& hash(uint64_t id) {
    for (size_t w = 0; w < 4; ++w) {
      const uint64_t word = mix(id * 4 + w);
      for (size_t j = 0; j < 8; ++j) m_hash[8 * w + j] = static_cast<uint8_t>(word >> (8 * j));
    }
    return m_hash;
  }
  bool contains(const SignatureCache& cache, uint64_t id) {
    return cache.contains(hash(id), m_publicKey, m_signature);
  }
  void insert(SignatureCache& cache, uint64_t id) {
    cache.insert(hash(id), m_publicKey, m_signature);
  }

 private:
  bytes<32> m_hash;
  bytes<64> m_publicKey;
  bytes<64> m_signature;
};

// A cache of `entries` capacity filled with entries 0 .. 2 * entries - 1, and
// the identifiers of those it still holds, shuffled.
struct FullCache {
  explicit FullCache(size_t entries)
      : cache(entries * dev::core::c_signatureCacheEntryBytes), inserted(2 * entries) {
    for (uint64_t id = 0; id < inserted; ++id) values.insert(cache, id);
    for (uint64_t id = entries; id < inserted; ++id)
      if (values.contains(cache, id)) held.push_back(id);
    std::mt19937_64 rng(7);
    std::shuffle(held.begin(), held.end(), rng);
  }
  SignatureCache cache;
  const uint64_t inserted;
  Entries values;
  std::vector<uint64_t> held;
};

void signatureCache_containsPresent(benchmark::State& state) {
  FullCache full(static_cast<size_t>(state.range(0)));
  size_t next = 0;
  bool all = true;
  for (auto _ : state) {
    all &= full.values.contains(full.cache, full.held[next]);
    if (++next == full.held.size()) next = 0;
  }
  if (!all) state.SkipWithError("a held entry was not found");
}

void signatureCache_containsAbsent(benchmark::State& state) {
  FullCache full(static_cast<size_t>(state.range(0)));
  uint64_t id = c_absentBase;
  bool none = true;
  for (auto _ : state) none &= !full.values.contains(full.cache, id++);
  if (!none) state.SkipWithError("an entry never inserted was found");
}

void signatureCache_insert(benchmark::State& state) {
  FullCache full(static_cast<size_t>(state.range(0)));
  uint64_t id = full.inserted;
  for (auto _ : state) full.values.insert(full.cache, id++);
  state.counters["entries"] = static_cast<double>(full.cache.size());
}

}  // namespace

BENCHMARK(signatureCache_containsPresent)->Arg(1024)->Arg(262144)->Iterations(c_callsPerRow);
BENCHMARK(signatureCache_containsAbsent)->Arg(1024)->Arg(262144)->Iterations(c_callsPerRow);
BENCHMARK(signatureCache_insert)->Arg(1024)->Arg(262144)->Iterations(c_callsPerRow);

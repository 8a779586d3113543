// A bounded cache of signatures already verified, so that an item checked
// when it entered a pool is not checked again when its block arrives.
//
// An entry stands for one successful check: the item hash, the public key
// and the signature together (an item with the same hash and another
// signature or key is a different entry and never taken as verified). Only
// what verified goes in; the cache says nothing about the item's contents, so
// whoever consults it still checks that the hash is the item's own. A cache
// serves one signature scheme: the key implementation that filled it.
//
// Entries are kept as a salted SHA-256 digest of the three values, spread
// over shards by digest; each shard has its own mutex, an index of its
// digests and a ring in insertion order. A full shard forgets its oldest
// entry for a new one. Memory is bounded by maxBytes: the capacity is
// maxBytes / c_signatureCacheEntryBytes entries, split evenly over the shards
// (a maxBytes below one entry caches nothing).
//
// contains() counts its hits and misses (a cache that holds nothing misses),
// with relaxed atomic adds, for the node's metrics.
//
// Thread safety: every operation may run from any number of threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "utils/bytes.h"

namespace dev {
namespace core {

// The memory a cache may use unless told otherwise: 32 MiB.
constexpr size_t c_defaultSignatureCacheBytes = size_t{32} << 20;
// What one entry costs at most: its 32-byte digest in the ring, the index
// node (digest, link and allocator overhead, 64 bytes) and the index's bucket
// (8 bytes), rounded up to leave room for the index's growth.
constexpr size_t c_signatureCacheEntryBytes = 128;
// Shards of a cache unless told otherwise; a check locks one of them.
constexpr size_t c_signatureCacheShards = 16;

class SignatureCache {
 public:
  explicit SignatureCache(size_t maxBytes = c_defaultSignatureCacheBytes,
                          size_t shards = c_signatureCacheShards);
  ~SignatureCache();
  SignatureCache(const SignatureCache&) = delete;
  SignatureCache& operator=(const SignatureCache&) = delete;

  // Whether this signature of this hash by this key verified before.
  [[nodiscard]] bool contains(const dev::utils::bytes<32>& hash,
                              const dev::utils::bytes<64>& publicKey,
                              const dev::utils::bytes<64>& signature) const;
  // Records a successful check; an entry already present stays where it is.
  void insert(const dev::utils::bytes<32>& hash, const dev::utils::bytes<64>& publicKey,
              const dev::utils::bytes<64>& signature);

  // Entries held now, and at most.
  size_t size() const;
  size_t capacity() const;

  // contains() calls that answered true, and false, since construction.
  uint64_t hits() const { return m_hits.load(std::memory_order_relaxed); }
  uint64_t misses() const { return m_misses.load(std::memory_order_relaxed); }

 private:
  struct Shard;

  dev::utils::bytes<32> digest(const dev::utils::bytes<32>& hash,
                               const dev::utils::bytes<64>& publicKey,
                               const dev::utils::bytes<64>& signature) const;
  Shard& shardOf(const dev::utils::bytes<32>& digest) const;

  // Mixed into every digest, so that nobody outside this process can choose
  // values that pile up in one shard or one bucket of the index.
  dev::utils::bytes<32> m_salt;
  std::vector<std::unique_ptr<Shard>> m_shards;
  size_t m_capacity = 0;
  mutable std::atomic<uint64_t> m_hits{0};
  mutable std::atomic<uint64_t> m_misses{0};
};

}  // namespace core
}  // namespace dev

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
// over shards by the digest's last byte; each shard has its own mutex and a
// DigestRing: its digests in insertion order and a flat index of them. A full
// shard forgets its oldest entry for a new one. Memory is bounded by maxBytes:
// the capacity is maxBytes / c_signatureCacheEntryBytes entries, split evenly
// over the shards (a maxBytes below one entry caches nothing), and a shard
// allocates all it may use when the cache is built.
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
#include <vector>

#include "utils/bytes.h"

namespace dev {
namespace core {

// The memory a cache may use unless told otherwise: 32 MiB.
constexpr size_t c_defaultSignatureCacheBytes = size_t{32} << 20;
// Index slots a shard keeps for each entry it may hold: a full index is a third
// occupied, so that a lookup, of a present digest or an absent one, reads one
// or two slots on average, most often within one cache line.
constexpr size_t c_signatureCacheSlotsPerEntry = 3;
// What one entry costs: its 32-byte digest in the ring and its share of the
// index, c_signatureCacheSlotsPerEntry slots of 32 bytes.
constexpr size_t c_signatureCacheEntryBytes = 32 + c_signatureCacheSlotsPerEntry * 32;
// Shards of a cache unless told otherwise; a check locks one of them.
constexpr size_t c_signatureCacheShards = 16;

// One shard's entries: at most capacity() 32-byte digests in insertion order
// (a ring; once full, an insert forgets the oldest), indexed by an
// open-addressing table of capacity() * c_signatureCacheSlotsPerEntry slots
// in one flat array, probed linearly. A digest's first eight bytes, as a
// 64-bit word scaled to the table, pick the slot its probe starts at (the
// digests are uniform, so no further hashing is needed); a forgotten digest
// leaves no tombstone: the entries after it in its run move back, so every
// lookup stays exact. The all-zero digest marks an empty slot, so it is
// neither kept nor found (a SHA-256 digest is all zero with chance 2^-256).
// Both arrays are allocated, zeroed, at construction.
//
// Thread safety: none; SignatureCache locks a shard around every call.
class DigestRing {
 public:
  explicit DigestRing(size_t capacity);
  ~DigestRing();
  DigestRing(const DigestRing&) = delete;
  DigestRing& operator=(const DigestRing&) = delete;

  [[nodiscard]] bool contains(const dev::utils::bytes<32>& digest) const;
  // Adds a digest not held yet (forgetting the oldest when full); a digest
  // already held stays where it is in the insertion order.
  void insert(const dev::utils::bytes<32>& digest);

  size_t size() const { return m_size; }
  size_t capacity() const { return m_capacity; }
  // Slots of the index.
  size_t slots() const { return m_slots; }

 private:
  struct Slot {
    uint64_t words[4];
  };
  // n zeroed slots, the first on a cache-line boundary so that no slot
  // straddles two lines. calloc leaves untouched pages unmapped, so a large
  // cache takes resident memory only as it fills.
  class Slots {
   public:
    explicit Slots(size_t n);
    ~Slots();
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;
    Slot& operator[](size_t i) const { return m_first[i]; }

   private:
    void* m_memory = nullptr;
    Slot* m_first = nullptr;
  };

  static Slot toSlot(const dev::utils::bytes<32>& digest);
  static bool empty(const Slot& s);
  static bool same(const Slot& a, const Slot& b);
  size_t home(const Slot& s) const;
  size_t next(size_t i) const { return i + 1 == m_slots ? 0 : i + 1; }
  // The slot holding s, or the empty slot that ends its probe.
  size_t probe(const Slot& s) const;
  void erase(size_t slot);

  const size_t m_capacity;
  const size_t m_slots;
  Slots m_table;
  // Insertion order; once full, m_oldest is the next entry to forget.
  Slots m_ring;
  size_t m_size = 0;
  size_t m_oldest = 0;
};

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
  // values that pile up in one shard or one run of a shard's index.
  dev::utils::bytes<32> m_salt;
  std::vector<std::unique_ptr<Shard>> m_shards;
  size_t m_capacity = 0;
  mutable std::atomic<uint64_t> m_hits{0};
  mutable std::atomic<uint64_t> m_misses{0};
};

}  // namespace core
}  // namespace dev

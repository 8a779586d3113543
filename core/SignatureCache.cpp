#include "core/SignatureCache.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "crypto/Sha256.h"
#include "utils/utils.h"

namespace dev {
namespace core {

namespace {

constexpr size_t c_cacheLineBytes = 64;

}  // namespace

DigestRing::Slots::Slots(size_t n) {
  if (n == 0) return;
  // One line more than needed, so that the first slot can start on a line.
  m_memory = std::calloc(n * sizeof(Slot) + c_cacheLineBytes, 1);
  if (m_memory == nullptr) throw std::bad_alloc();
  const uintptr_t at = reinterpret_cast<uintptr_t>(m_memory);
  m_first = reinterpret_cast<Slot*>((at + c_cacheLineBytes - 1) & ~uintptr_t{c_cacheLineBytes - 1});
}

DigestRing::Slots::~Slots() { std::free(m_memory); }

DigestRing::DigestRing(size_t capacity)
    : m_capacity(capacity),
      m_slots(capacity * c_signatureCacheSlotsPerEntry),
      m_table(m_slots),
      m_ring(capacity) {}

DigestRing::~DigestRing() = default;

DigestRing::Slot DigestRing::toSlot(const dev::utils::bytes<32>& digest) {
  Slot s;
  std::memcpy(s.words, digest.data(), sizeof(s.words));
  return s;
}

bool DigestRing::empty(const Slot& s) {
  return (s.words[0] | s.words[1] | s.words[2] | s.words[3]) == 0;
}

bool DigestRing::same(const Slot& a, const Slot& b) {
  return ((a.words[0] ^ b.words[0]) | (a.words[1] ^ b.words[1]) | (a.words[2] ^ b.words[2]) |
          (a.words[3] ^ b.words[3])) == 0;
}

size_t DigestRing::home(const Slot& s) const {
  // The word scaled to [0, m_slots): its high bits decide, so digests whose
  // first eight bytes are all 0x00 start at the first slot and all 0xff at
  // the last, whatever the byte order.
  __extension__ typedef unsigned __int128 Wide;
  return static_cast<size_t>((static_cast<Wide>(s.words[0]) * m_slots) >> 64);
}

size_t DigestRing::probe(const Slot& s) const {
  // The table is never more than a third full, so the probe ends.
  size_t i = home(s);
  while (!empty(m_table[i]) && !same(m_table[i], s)) i = next(i);
  return i;
}

void DigestRing::erase(size_t hole) {
  // Backward shift: every later entry of the run whose probe starts at or
  // before the hole (cyclically) moves into it, leaving the run unbroken.
  for (size_t j = next(hole); !empty(m_table[j]); j = next(j)) {
    const size_t k = home(m_table[j]);
    const bool staysPut = hole <= j ? (hole < k && k <= j) : (hole < k || k <= j);
    if (staysPut) continue;
    m_table[hole] = m_table[j];
    hole = j;
  }
  m_table[hole] = Slot{};
}

bool DigestRing::contains(const dev::utils::bytes<32>& digest) const {
  if (m_slots == 0) return false;
  const Slot s = toSlot(digest);
  if (empty(s)) return false;
  return !empty(m_table[probe(s)]);
}

void DigestRing::insert(const dev::utils::bytes<32>& digest) {
  if (m_slots == 0) return;
  const Slot s = toSlot(digest);
  if (empty(s)) return;
  size_t at = probe(s);
  if (!empty(m_table[at])) return;
  if (m_size < m_capacity) {
    m_ring[m_size++] = s;
  } else {
    // Forgetting the oldest may move entries of this digest's run, so the
    // free slot is looked for again afterwards.
    erase(probe(m_ring[m_oldest]));
    m_ring[m_oldest] = s;
    m_oldest = m_oldest + 1 == m_capacity ? 0 : m_oldest + 1;
    at = probe(s);
  }
  m_table[at] = s;
}

struct SignatureCache::Shard {
  explicit Shard(size_t capacity) : ring(capacity) {}

  bool contains(const dev::utils::bytes<32>& d) {
    std::lock_guard<std::mutex> lock(mutex);
    return ring.contains(d);
  }

  void insert(const dev::utils::bytes<32>& d) {
    std::lock_guard<std::mutex> lock(mutex);
    ring.insert(d);
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return ring.size();
  }

  std::mutex mutex;
  DigestRing ring;
};

SignatureCache::SignatureCache(size_t maxBytes, size_t shards) {
  dev::utils::Rando::fill_random(m_salt.data(), m_salt.size());
  const size_t entries = maxBytes / c_signatureCacheEntryBytes;
  if (entries == 0) return;
  if (shards == 0) shards = 1;
  if (shards > entries) shards = entries;
  const size_t perShard = entries / shards;
  m_capacity = perShard * shards;
  m_shards.reserve(shards);
  for (size_t i = 0; i < shards; ++i) m_shards.push_back(std::make_unique<Shard>(perShard));
}

SignatureCache::~SignatureCache() = default;

dev::utils::bytes<32> SignatureCache::digest(const dev::utils::bytes<32>& hash,
                                             const dev::utils::bytes<64>& publicKey,
                                             const dev::utils::bytes<64>& signature) const {
  unsigned char input[32 + 32 + 64 + 64];
  std::memcpy(input, m_salt.data(), 32);
  std::memcpy(input + 32, hash.data(), 32);
  std::memcpy(input + 64, publicKey.data(), 64);
  std::memcpy(input + 128, signature.data(), 64);
  return dev::crypto::sha256Digest(input, sizeof(input));
}

SignatureCache::Shard& SignatureCache::shardOf(const dev::utils::bytes<32>& d) const {
  // The last byte, not the first ones a shard's index starts its probe at.
  return *m_shards[d.data()[31] % m_shards.size()];
}

bool SignatureCache::contains(const dev::utils::bytes<32>& hash,
                              const dev::utils::bytes<64>& publicKey,
                              const dev::utils::bytes<64>& signature) const {
  bool found = false;
  if (!m_shards.empty()) {
    const dev::utils::bytes<32> d = digest(hash, publicKey, signature);
    found = shardOf(d).contains(d);
  }
  (found ? m_hits : m_misses).fetch_add(1, std::memory_order_relaxed);
  return found;
}

void SignatureCache::insert(const dev::utils::bytes<32>& hash,
                            const dev::utils::bytes<64>& publicKey,
                            const dev::utils::bytes<64>& signature) {
  if (m_shards.empty()) return;
  const dev::utils::bytes<32> d = digest(hash, publicKey, signature);
  shardOf(d).insert(d);
}

size_t SignatureCache::size() const {
  size_t total = 0;
  for (const auto& shard : m_shards) total += shard->size();
  return total;
}

size_t SignatureCache::capacity() const { return m_capacity; }

}  // namespace core
}  // namespace dev

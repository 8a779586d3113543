#include "core/SignatureCache.h"

#include <algorithm>
#include <cstring>

#include "crypto/Sha256.h"
#include "utils/utils.h"

namespace dev {
namespace core {

namespace {

// The digests are uniform already: their first bytes make the index's hash.
struct DigestHash {
  size_t operator()(const dev::utils::bytes<32>& d) const {
    size_t h;
    std::memcpy(&h, d.data(), sizeof(h));
    return h;
  }
};

}  // namespace

struct SignatureCache::Shard {
  explicit Shard(size_t capacity_) : capacity(capacity_) {}

  bool contains(const dev::utils::bytes<32>& d) {
    std::lock_guard<std::mutex> lock(mutex);
    return index.count(d) != 0;
  }

  void insert(const dev::utils::bytes<32>& d) {
    std::lock_guard<std::mutex> lock(mutex);
    if (index.count(d) != 0) return;
    if (ring.size() < capacity) {
      // Grown by hand, so that the ring never holds more than capacity.
      if (ring.size() == ring.capacity()) {
        ring.reserve(std::min(capacity, std::max<size_t>(16, 2 * ring.size())));
      }
      ring.push_back(d);
    } else {
      index.erase(ring[oldest]);
      ring[oldest] = d;
      oldest = (oldest + 1) % capacity;
    }
    index.insert(d);
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return index.size();
  }

  const size_t capacity;
  std::mutex mutex;
  std::unordered_set<dev::utils::bytes<32>, DigestHash> index;
  // Insertion order; once full, `oldest` is the next entry to forget.
  std::vector<dev::utils::bytes<32>> ring;
  size_t oldest = 0;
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
  // The last byte, not the first ones the index hashes with.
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

// A pool of pending body items of one kind (transactions, votes or
// punishments), keyed by item hash, from which proposed blocks are filled.
//
// addItem keeps the item already pooled under a hash (the first copy wins, so
// an item never changes under a proposer that is about to take it) and, when
// the pool has a verify key, refuses items whose seal does not verify. A pool
// holds at most `capacity` items; a full pool refuses new ones instead of
// growing. Iteration order (and so the order popItems returns) is the hash
// map's order: no ordering by time, fee or arrival.
//
// Thread safety: every operation holds the pool's mutex for its duration; one
// pool may be shared by any number of threads. The seal check runs outside
// the mutex.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "crypto/KeyFace.h"
#include "utils/bytes.h"

namespace dev {
namespace core {

// Items a pool holds unless told otherwise.
constexpr size_t c_defaultPoolCapacity = 100000;

enum class PoolAddResult {
  Added,    // pooled now
  Known,    // an item with this hash was already pooled; it stays
  Full,     // the pool holds `capacity` items
  BadSeal,  // the pool has a verify key and the item's seal does not verify
};

template <class T>
class Pool {
 public:
  // verifyKey (not owned) may be null: items are then pooled unchecked.
  explicit Pool(dev::crypto::KeyFace* verifyKey, size_t capacity = c_defaultPoolCapacity)
      : m_verifyKey(verifyKey), m_capacity(capacity) {
    m_items.max_load_factor(1.0);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  [[nodiscard]] PoolAddResult addItem(const std::shared_ptr<T>& item) {
    if (m_verifyKey != nullptr && !item->verifySeal(m_verifyKey)) return PoolAddResult::BadSeal;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_items.count(item->hash) != 0) return PoolAddResult::Known;
    if (m_items.size() >= m_capacity) return PoolAddResult::Full;
    m_items.emplace(item->hash, item);
    return PoolAddResult::Added;
  }

  // Puts back items taken for a block that was not stored. They were checked
  // when first pooled, so no seal check; a full pool drops the rest. Returns
  // how many were pooled again.
  size_t returnItems(const std::vector<std::shared_ptr<T>>& items) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t returned = 0;
    for (const auto& item : items) {
      if (m_items.size() >= m_capacity) break;
      if (m_items.emplace(item->hash, item).second) ++returned;
    }
    return returned;
  }

  // Erases the entry under the item's hash, if any.
  void removeItem(const std::shared_ptr<T>& item) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items.erase(item->hash);
  }

  // Takes up to n items, in the map's order, out of the pool.
  std::vector<std::shared_ptr<T>> popItems(unsigned long n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<T>> out;
    out.reserve(n < m_items.size() ? n : m_items.size());
    auto it = m_items.begin();
    while (it != m_items.end() && out.size() < n) {
      out.push_back(std::move(it->second));
      it = m_items.erase(it);
    }
    return out;
  }

  // Takes every item out of the pool.
  std::vector<std::shared_ptr<T>> popALlItems() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<T>> out;
    out.reserve(m_items.size());
    for (auto& entry : m_items) out.push_back(std::move(entry.second));
    m_items.clear();
    return out;
  }

  // The item pooled under the hash, or null.
  std::shared_ptr<T> find(const dev::utils::bytes<32>& hash) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_items.find(hash);
    return it == m_items.end() ? nullptr : it->second;
  }
  bool contains(const dev::utils::bytes<32>& hash) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items.count(hash) != 0;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items.size();
  }
  size_t capacity() const { return m_capacity; }

 private:
  mutable std::mutex m_mutex;
  dev::crypto::KeyFace* const m_verifyKey;
  const size_t m_capacity;
  std::unordered_map<dev::utils::bytes<32>, std::shared_ptr<T>, dev::utils::h256_hash> m_items;
};

}  // namespace core
}  // namespace dev

// A pool of pending body items of one kind (transactions, votes or
// punishments), keyed by item hash, from which proposed blocks are filled.
//
// addItem keeps the item already pooled under a hash (the first copy wins, so
// an item never changes under a proposer that is about to take it) and, when
// the pool has a verify key, refuses items whose seal does not verify. A pool
// holds at most `capacity` items and `capacityBytes` bytes of items (each
// counted as blockItemBytes, what it adds to a block); a full pool refuses
// new ones instead of growing. Items handed back by returnItems are the one
// exception: they are never dropped (see there). An item that no proposal could carry
// (above c_maxPooledItemBytes, or a vote text above c_maxVoteTextLength) is
// refused as TooLarge. Iteration order (and so the order popItems returns) is
// the hash map's order: no ordering by time, fee or arrival.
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

#include "core/Block.h"
#include "core/Punish.h"
#include "core/SignatureCache.h"
#include "core/Transaction.h"
#include "core/VerifierPool.h"
#include "core/Vote.h"
#include "crypto/KeyFace.h"
#include "utils/bytes.h"

namespace dev {
namespace core {

// Items a pool holds unless told otherwise.
constexpr size_t c_defaultPoolCapacity = 100000;
// Bytes of items a pool holds unless told otherwise: three full blocks.
constexpr size_t c_defaultPoolBytes = 32 * 1024 * 1024;
// The largest item a pool takes (as blockItemBytes counts it). Items of
// ordinary make are far below it (a vote with generated texts takes 307
// bytes, a punishment with two evidence pairs about 450); a proposal always
// has room for an item of this size.
constexpr size_t c_maxPooledItemBytes = 64 * 1024;

// Bytes an item adds to a block's protocol-buffer encoding: the field's tag,
// the length and the item's sealed encoding.
size_t blockItemBytes(const Transaction& item);
size_t blockItemBytes(const Vote& item);
size_t blockItemBytes(const Punish& item);

// Whether an item's own texts keep their bounds (only votes have any).
inline bool withinTextBounds(const Vote& item) { return item.textsWithinBounds(); }
template <class T>
bool withinTextBounds(const T&) {
  return true;
}

enum class PoolAddResult {
  Added,     // pooled now
  Known,     // an item with this hash was already pooled; it stays
  Full,      // the pool holds `capacity` items or has no room for its bytes
  BadSeal,   // the pool has a verify key and the item's seal does not verify
  TooLarge,  // above c_maxPooledItemBytes, or a vote text above c_maxVoteTextLength
};

// Whether two items carry the same sealed fields (what toProtoString(true)
// writes). Transactions are compared field by field; the rarer kinds through
// their encodings.
inline bool sameSealedItem(const Transaction& a, const Transaction& b) {
  return a.hash == b.hash && a.timestamp == b.timestamp && a.publicKey == b.publicKey &&
         a.signature == b.signature && a.data == b.data;
}
template <class T>
bool sameSealedItem(const T& a, const T& b) {
  return a.hash == b.hash && a.toProtoString(true) == b.toProtoString(true);
}

template <class T>
class Pool {
 public:
  // verifyKey (not owned) may be null: items are then pooled unchecked.
  explicit Pool(dev::crypto::KeyFace* verifyKey, size_t capacity = c_defaultPoolCapacity,
                size_t capacityBytes = c_defaultPoolBytes)
      : m_verifyKey(verifyKey), m_capacity(capacity), m_capacityBytes(capacityBytes) {
    m_items.max_load_factor(1.0);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  [[nodiscard]] PoolAddResult addItem(const std::shared_ptr<T>& item) {
    // The bounds first: they cost nothing next to a seal check.
    const size_t bytes = blockItemBytes(*item);
    if (bytes > c_maxPooledItemBytes || !withinTextBounds(*item)) return PoolAddResult::TooLarge;
    if (m_verifyKey != nullptr && !item->verifySeal(m_verifyKey)) return PoolAddResult::BadSeal;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_items.count(item->hash) != 0) return PoolAddResult::Known;
    if (!roomFor(bytes)) return PoolAddResult::Full;
    insertLocked(item, bytes);
    return PoolAddResult::Added;
  }

  // Puts back items taken for a block that was not stored, or that left the
  // preferred chain. They were checked when first pooled, so no seal check.
  // They go back even into a full pool: they were accepted, and the space
  // they left has usually been taken by newer items meanwhile, so dropping
  // them would lose them. The pool may then hold more than its bounds, by
  // no more than the items handed back, and refuses new items until
  // proposals have taken it below them. Returns how many were pooled again.
  size_t returnItems(const std::vector<std::shared_ptr<T>>& items) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t returned = 0;
    for (const auto& item : items) {
      if (m_items.count(item->hash) != 0) continue;
      insertLocked(item, blockItemBytes(*item));
      ++returned;
    }
    return returned;
  }

  // Erases the entry under the item's hash, if any.
  void removeItem(const std::shared_ptr<T>& item) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_items.find(item->hash);
    if (it == m_items.end()) return;
    m_bytes -= it->second.bytes;
    m_items.erase(it);
  }

  // Takes up to n items, in the map's order, out of the pool.
  std::vector<std::shared_ptr<T>> popItems(unsigned long n) {
    size_t used = 0;
    return popItemsWithin(n, static_cast<size_t>(-1), used);
  }

  // Takes items in the map's order, up to n of them and up to maxBytes bytes
  // (as blockItemBytes counts them, added to `used`); an item that does not
  // fit in what is left stays pooled and the next ones are tried, until not
  // even the smallest item could fit.
  std::vector<std::shared_ptr<T>> popItemsWithin(unsigned long n, size_t maxBytes, size_t& used) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<T>> out;
    size_t taken = 0;
    auto it = m_items.begin();
    while (it != m_items.end() && out.size() < n && maxBytes - taken >= c_minSealedItemBytes + 3) {
      if (it->second.bytes > maxBytes - taken) {
        ++it;
        continue;
      }
      taken += it->second.bytes;
      m_bytes -= it->second.bytes;
      out.push_back(std::move(it->second.item));
      it = m_items.erase(it);
    }
    used += taken;
    return out;
  }

  // Takes every item out of the pool.
  std::vector<std::shared_ptr<T>> popALlItems() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<T>> out;
    out.reserve(m_items.size());
    for (auto& entry : m_items) out.push_back(std::move(entry.second.item));
    m_items.clear();
    m_bytes = 0;
    return out;
  }

  // The item pooled under the hash, or null.
  std::shared_ptr<T> find(const dev::utils::bytes<32>& hash) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_items.find(hash);
    return it == m_items.end() ? nullptr : it->second.item;
  }
  bool contains(const dev::utils::bytes<32>& hash) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items.count(hash) != 0;
  }
  // Whether the pool holds this very item: an item under its hash with the
  // same sealed fields (sameSealedItem). A copy of a pooled item seals as the
  // pooled one did, so whoever asks this needs no seal check to know that
  // adding it would answer Known.
  bool holdsCopyOf(const T& item) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return holdsCopyLocked(item);
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items.size();
  }
  // Bytes of the pooled items, as blockItemBytes counts them.
  size_t bytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
  }
  size_t capacity() const { return m_capacity; }
  size_t capacityBytes() const { return m_capacityBytes; }

  // Admits a batch (a burst of items from a peer or a client) as addItem
  // admits each item in turn, with one result per item, in order; a second
  // copy of a hash within the batch is Known. The seals are checked outside
  // the mutex, on `verifiers` when given (null: on this thread), and every
  // signature verified here enters `cache` when given, so that the block
  // that carries the item later finds it there.
  std::vector<PoolAddResult> addItems(const std::vector<std::shared_ptr<T>>& items,
                                      VerifierPool* verifiers = nullptr,
                                      SignatureCache* cache = nullptr) {
    std::vector<PoolAddResult> results(items.size(), PoolAddResult::Added);
    // The bounds first, as addItem does: they cost nothing next to a seal check.
    std::vector<size_t> bytes(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      bytes[i] = blockItemBytes(*items[i]);
      if (bytes[i] > c_maxPooledItemBytes || !withinTextBounds(*items[i])) {
        results[i] = PoolAddResult::TooLarge;
      }
    }
    if (m_verifyKey != nullptr) {
      // Copies of pooled items (the same record relayed by several peers)
      // are Known whatever their seal check would say: it would pass, as it
      // did for the pooled one, and the first copy stays.
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < items.size(); ++i) {
          if (results[i] == PoolAddResult::Added && holdsCopyLocked(*items[i])) {
            results[i] = PoolAddResult::Known;
          }
        }
      }
      // A copy of an earlier item of the batch with the same sealed fields
      // takes that item's verdict instead of a check of its own: checked in
      // parallel, both would miss the signature cache.
      std::vector<size_t> copyOf(items.size(), c_noEarlierCopy);
      if (items.size() > 1) {
        std::unordered_map<dev::utils::bytes<32>, size_t, dev::utils::h256_hash> first;
        for (size_t i = 0; i < items.size(); ++i) {
          if (results[i] != PoolAddResult::Added) continue;
          const auto at = first.emplace(items[i]->hash, i);
          if (!at.second && sameSealedItem(*items[at.first->second], *items[i])) {
            copyOf[i] = at.first->second;
          }
        }
      }
      // Every item gets its own verdict: no check stops the batch.
      auto check = [&](size_t i) {
        if (results[i] == PoolAddResult::Added && copyOf[i] == c_noEarlierCopy &&
            !items[i]->verifySealAndRemember(m_verifyKey, cache)) {
          results[i] = PoolAddResult::BadSeal;
        }
        return true;
      };
      if (verifiers != nullptr) {
        (void)verifiers->findFirstFailure(items.size(), check);
      } else {
        for (size_t i = 0; i < items.size(); ++i) check(i);
      }
      for (size_t i = 0; i < items.size(); ++i) {
        if (copyOf[i] != c_noEarlierCopy && results[copyOf[i]] == PoolAddResult::BadSeal) {
          results[i] = PoolAddResult::BadSeal;
        }
      }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < items.size(); ++i) {
      if (results[i] != PoolAddResult::Added) continue;
      if (m_items.count(items[i]->hash) != 0) {
        results[i] = PoolAddResult::Known;
      } else if (!roomFor(bytes[i])) {
        results[i] = PoolAddResult::Full;
      } else {
        insertLocked(items[i], bytes[i]);
      }
    }
    return results;
  }

 private:
  static constexpr size_t c_noEarlierCopy = static_cast<size_t>(-1);
  struct Entry {
    std::shared_ptr<T> item;
    size_t bytes;
  };
  bool holdsCopyLocked(const T& item) const {
    const auto it = m_items.find(item.hash);
    return it != m_items.end() && sameSealedItem(*it->second.item, item);
  }
  bool roomFor(size_t bytes) const {
    // Returned items can take the pool past its byte bound.
    return m_items.size() < m_capacity && m_bytes <= m_capacityBytes &&
           bytes <= m_capacityBytes - m_bytes;
  }
  void insertLocked(const std::shared_ptr<T>& item, size_t bytes) {
    m_items.emplace(item->hash, Entry{item, bytes});
    m_bytes += bytes;
  }

  mutable std::mutex m_mutex;
  dev::crypto::KeyFace* const m_verifyKey;
  const size_t m_capacity;
  const size_t m_capacityBytes;
  size_t m_bytes = 0;
  std::unordered_map<dev::utils::bytes<32>, Entry, dev::utils::h256_hash> m_items;
};

}  // namespace core
}  // namespace dev

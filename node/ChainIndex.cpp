#include "node/ChainIndex.h"

#include <glog/logging.h>

#include <algorithm>
#include <mutex>

#include "utils/utils.h"

namespace dev {
namespace node {

namespace {

constexpr size_t c_entryBytes = 32 + 8;

std::string preferredKey(uint64_t index) {
  return c_preferredPrefix + utils::uint64ToHex(index, false);
}

std::string rawHash(const utils::bytes<32>& hash) {
  return std::string(reinterpret_cast<const char*>(hash.data()), hash.size());
}

utils::bytes<32> hashOfRaw(const char* p) {
  utils::bytes<32> hash;
  std::copy(p, p + 32, reinterpret_cast<char*>(hash.data()));
  return hash;
}

std::string encodeEntry(const utils::bytes<32>& hash, uint64_t index) {
  std::string out = rawHash(hash);
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((index >> shift) & 0xff));
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The hash of an item key: "x" and 64 lower-case hex digits, the only form
// a lookup ever asks for. False for any other key.
bool itemOfKey(const std::string& key, utils::bytes<32>& hash) {
  if (key.size() != c_itemPrefix.size() + 64 ||
      key.compare(0, c_itemPrefix.size(), c_itemPrefix) != 0)
    return false;
  const char* p = key.data() + c_itemPrefix.size();
  for (size_t i = 0; i < 32; ++i) {
    const int high = hexDigit(p[2 * i]), low = hexDigit(p[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    hash[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

}  // namespace

ChainIndex::ChainIndex(core::Ledger& ledger, Clock clock)
    : m_ledger(ledger), m_store(ledger.extrasDB()) {
  loadFilter(clock);
  const std::string stored = m_store.lookup(c_preferredIndexKey);
  if (!stored.empty()) m_preferredIndex = std::stoull(stored, nullptr, 16);
  // Blocks stored by an earlier run but not indexed: the newest ones.
  std::vector<std::shared_ptr<core::Block>> missing;
  for (uint64_t index = m_ledger.ledgerIndex(); index >= 1; --index) {
    bool anyMissing = false;
    for (const auto& block : m_ledger.getBlockByIndex(index)) {
      if (m_store.exists(c_indexedBlockPrefix + block->header->getHash().toString(false))) continue;
      missing.push_back(block);
      anyMissing = true;
    }
    if (!anyMissing) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) indexItems(*it);
  movePreferred();
}

void ChainIndex::loadFilter(const Clock& clock) {
  const auto start = clock();
  uint64_t loaded = 0;
  m_store.forEach([this, &loaded](const std::string& key, const std::string&) {
    utils::bytes<32> hash;
    if (itemOfKey(key, hash)) {
      m_filter.add(hash);
      ++loaded;
    }
    return true;
  });
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock() - start);
  if (took >= c_slowFilterLoad)
    LOG(INFO) << "Item filter: loaded " << loaded << " item hashes in " << took.count() << " ms";
}

std::vector<utils::bytes<32>> ChainIndex::itemHashes(const core::Block& block) {
  std::vector<utils::bytes<32>> out;
  out.reserve(block.votes.size() + block.transactions.size() + block.punishes.size());
  for (const auto& vote : block.votes) out.push_back(vote->hash);
  for (const auto& transaction : block.transactions) out.push_back(transaction->hash);
  for (const auto& punish : block.punishes) out.push_back(punish->hash);
  return out;
}

PreferredChange ChainIndex::indexBlock(const std::shared_ptr<core::Block>& block) {
  indexItems(block);
  PreferredChange change = movePreferred();
  if (m_listener && (!change.added.empty() || !change.removed.empty())) m_listener(change);
  return change;
}

void ChainIndex::indexItems(const std::shared_ptr<core::Block>& block) {
  const utils::bytes<32> hash = block->header->getHash();
  const std::string entry = encodeEntry(hash, block->getIndex());
  // An item listed twice in one block gets one entry.
  std::vector<utils::bytes<32>> items;
  std::unordered_set<utils::bytes<32>, utils::h256_hash> seen;
  for (const auto& item : itemHashes(*block))
    if (seen.insert(item).second) items.push_back(item);
  // The filter learns the items before their entries are committed, so no
  // reader meets an entry the filter calls absent. An item it did not know
  // has no entry yet to extend.
  std::vector<bool> known(items.size());
  {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    for (size_t i = 0; i < items.size(); ++i) known[i] = !m_filter.add(items[i]);
  }
  auto batch = m_store.createWriteBatch();
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string key = c_itemPrefix + items[i].toString(false);
    batch->insert(key, known[i] ? m_store.lookup(key) + entry : entry);
  }
  batch->insert(c_indexedBlockPrefix + hash.toString(false), "");
  m_store.commit(std::move(batch));
}

PreferredChange ChainIndex::movePreferred() {
  PreferredChange change;
  const std::vector<std::shared_ptr<core::Block>> tips = m_ledger.getMaxIndexBlock();
  if (tips.empty()) return change;
  std::shared_ptr<core::Block> block = tips.front();
  const uint64_t tipIndex = block->getIndex();
  {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    const auto current = preferredHashAtLocked(tipIndex);
    if (current && *current == block->header->getHash()) return change;
  }
  // Walk back from the new tip to the first block already preferred.
  auto batch = m_store.createWriteBatch();
  uint64_t junction = 0;
  {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    while (block) {
      const auto current = preferredHashAtLocked(block->getIndex());
      if (current && *current == block->header->getHash()) {
        junction = block->getIndex();
        break;
      }
      change.added.push_back(block);
      batch->insert(preferredKey(block->getIndex()), rawHash(block->header->getHash()));
      if (block->getIndex() <= 1) break;
      block = m_ledger.getBlock(block->header->getParentHash());
    }
    for (uint64_t index = junction + 1; index <= m_preferredIndex; ++index) {
      const auto old = preferredHashAtLocked(index);
      if (!old) continue;
      if (auto oldBlock = m_ledger.getBlock(*old)) change.removed.push_back(oldBlock);
      if (index > tipIndex) batch->kill(preferredKey(index));
    }
  }
  std::reverse(change.added.begin(), change.added.end());
  batch->insert(c_preferredIndexKey, utils::uint64ToHex(tipIndex, false));
  std::unique_lock<std::shared_mutex> lock(m_mutex);
  m_store.commit(std::move(batch));
  m_preferredIndex = tipIndex;
  return change;
}

std::optional<utils::bytes<32>> ChainIndex::preferredHashAtLocked(uint64_t index) const {
  if (index == 0 || index > m_preferredIndex) return std::nullopt;
  const std::string raw = m_store.lookup(preferredKey(index));
  if (raw.size() != 32) return std::nullopt;
  return hashOfRaw(raw.data());
}

std::optional<utils::bytes<32>> ChainIndex::preferredHashAt(uint64_t index) const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  return preferredHashAtLocked(index);
}

std::shared_ptr<core::Block> ChainIndex::preferredBlockAt(uint64_t index) const {
  const auto hash = preferredHashAt(index);
  return hash ? m_ledger.getBlock(*hash) : nullptr;
}

std::shared_ptr<core::Block> ChainIndex::preferredTip() const {
  return preferredBlockAt(preferredIndex());
}

uint64_t ChainIndex::preferredIndex() const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  return m_preferredIndex;
}

std::vector<Inclusion> ChainIndex::inclusionsLocked(const utils::bytes<32>& itemHash) const {
  if (!m_filter.mayContain(itemHash)) return {};
  const std::string raw = m_store.lookup(c_itemPrefix + itemHash.toString(false));
  std::vector<Inclusion> out;
  for (size_t at = 0; at + c_entryBytes <= raw.size(); at += c_entryBytes) {
    Inclusion inclusion;
    inclusion.blockHash = hashOfRaw(raw.data() + at);
    for (size_t i = 32; i < c_entryBytes; ++i)
      inclusion.index = (inclusion.index << 8) | static_cast<uint8_t>(raw[at + i]);
    out.push_back(inclusion);
  }
  return out;
}

std::optional<Inclusion> ChainIndex::findIncluded(const utils::bytes<32>& itemHash) const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  for (const Inclusion& inclusion : inclusionsLocked(itemHash)) {
    const auto preferred = preferredHashAtLocked(inclusion.index);
    if (preferred && *preferred == inclusion.blockHash) return inclusion;
  }
  return std::nullopt;
}

std::optional<utils::bytes<32>> ChainIndex::findRepeatedItem(
    const std::shared_ptr<core::Block>& block) const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  // The block's ancestors off the preferred chain, down to the junction.
  std::unordered_set<utils::bytes<32>, utils::h256_hash> forkAncestors;
  uint64_t junction = 0;
  std::shared_ptr<core::Block> ancestor = m_ledger.getBlock(block->header->getParentHash());
  while (ancestor) {
    const auto preferred = preferredHashAtLocked(ancestor->getIndex());
    if (preferred && *preferred == ancestor->header->getHash()) {
      junction = ancestor->getIndex();
      break;
    }
    forkAncestors.insert(ancestor->header->getHash());
    if (ancestor->getIndex() <= 1) break;
    ancestor = m_ledger.getBlock(ancestor->header->getParentHash());
  }
  std::unordered_set<utils::bytes<32>, utils::h256_hash> seen;
  for (const auto& item : itemHashes(*block)) {
    if (!seen.insert(item).second) return item;
    for (const Inclusion& inclusion : inclusionsLocked(item)) {
      if (forkAncestors.count(inclusion.blockHash) != 0) return item;
      if (inclusion.index > junction) continue;
      const auto preferred = preferredHashAtLocked(inclusion.index);
      if (preferred && *preferred == inclusion.blockHash) return item;
    }
  }
  return std::nullopt;
}

}  // namespace node
}  // namespace dev

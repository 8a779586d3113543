/*
 * Records beside the ledger which blocks carry each item and which single chain of blocks is
 * preferred, along with the finality state that choice rests on. A newly stored block goes through
 * indexBlock: its items and state are written first, then the finality rule decides whether its
 * chain replaces the current tip. Lookups read an item's entries and check each against the
 * preferred chain, because entries of blocks on side chains stay in place. m_mutex guards the
 * filter, the preferred index, the tip state and the final block, and functions ending in Locked
 * expect it held. Indexing must run one call at a time, since a move is decided and committed
 * under separate locks.
 */
#include "node/ChainIndex.h"

#include <glog/logging.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "utils/utils.h"

namespace dev {
namespace node {

namespace {

// An entry is a 32-byte block hash followed by an 8-byte block index, so an 80-byte value names
// two blocks.
constexpr size_t c_entryBytes = 32 + 8;
// Finality states written per batch when an old store's chain gets them.
constexpr size_t c_statesPerBatch = 1024;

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
  // Most significant byte first, the order inclusionsLocked reads back: index 258 becomes six zero
  // bytes, then 01 and 02.
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((index >> shift) & 0xff));
  return out;
}

// Upper-case digits give -1 too, which makes itemOfKey reject a key containing them.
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
    // The first digit is the high half of the byte: "4f" gives 4 * 16 + 15 = 79.
    hash[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

// Throws when the ledger holds no first block, which makes the constructor fail rather than start
// an index with nothing to stand on.
std::shared_ptr<core::Block> genesisOf(const core::Ledger& ledger) {
  const std::vector<std::shared_ptr<core::Block>> blocks = ledger.getBlock(1);
  if (blocks.empty() || !blocks.front()) throw std::out_of_range("no genesis block stored");
  return blocks.front();
}

std::string stateKey(const utils::bytes<32>& hash) {
  return c_finalityStatePrefix + hash.toString(false);
}

}  // namespace

// The order matters: the filter is loaded before any item lookup, and the final block and the
// stored tip are restored before newer blocks are judged against them. Blocks caught up here go
// straight to movePreferred, so the listener hears nothing of them.
ChainIndex::ChainIndex(core::Ledger& ledger, std::vector<utils::bytes<64>> validators, Clock clock)
    : m_ledger(ledger), m_store(ledger.extrasDB()), m_rule(std::move(validators)) {
  loadFilter(clock);
  const std::shared_ptr<core::Block> genesis = genesisOf(ledger);
  m_final = m_rule.genesisState(*genesis).finalized;
  core::Checkpoint final;
  // A missing or undecodable record leaves the genesis checkpoint as the final block.
  if (core::decodeCheckpoint(m_store.lookup(c_finalKey), final)) m_final = final;
  const std::string stored = m_store.lookup(c_preferredIndexKey);
  if (!stored.empty()) m_preferredIndex = std::stoull(stored, nullptr, 16);
  if (const std::shared_ptr<core::Block> tip = preferredTip()) {
    m_tipState = ensureState(tip);
    // A store from before the final block was kept: the tip's chain says.
    if (m_tipState.finalized.epoch > m_final.epoch) {
      m_final = m_tipState.finalized;
      m_store.insert(c_finalKey, core::encodeCheckpoint(m_final));
    }
  } else {
    // The recorded tip cannot be loaded, so the preferred chain counts as empty and is begun again
    // from the genesis block below.
    m_preferredIndex = 0;
  }
  // Blocks stored by an earlier run but not indexed: the newest ones.
  std::vector<std::shared_ptr<core::Block>> missing;
  // Goes down from the highest stored index and stops at the first one with nothing left to index.
  // With 11 and 12 unindexed and 10 indexed, it collects 12 and 11 and ends at 10.
  for (uint64_t index = m_ledger.ledgerIndex(); index >= 1; --index) {
    bool anyMissing = false;
    for (const auto& block : m_ledger.getBlockByIndex(index)) {
      if (m_store.exists(c_indexedBlockPrefix + block->header->getHash().toString(false))) continue;
      missing.push_back(block);
      anyMissing = true;
    }
    if (!anyMissing) break;
  }
  // With no preferred chain, movePreferred takes the genesis block without asking the rule, as
  // there is no tip state yet to compare with.
  if (m_preferredIndex == 0) movePreferred(genesis);
  // The list runs from newest to oldest, so it is read backwards to index parents before their
  // children.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    indexItems(*it);
    movePreferred(*it);
  }
}

// Rebuilds the filter from the item keys in the store. An item left out would be reported as not
// included, because inclusionsLocked trusts the filter's "absent" and does not look further.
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

// Repeats within the block are kept: findRepeatedItem detects them from this list, while
// indexItems removes them itself.
std::vector<utils::bytes<32>> ChainIndex::itemHashes(const core::Block& block) {
  std::vector<utils::bytes<32>> out;
  out.reserve(block.votes.size() + block.transactions.size() + block.punishes.size());
  for (const auto& vote : block.votes) out.push_back(vote->hash);
  for (const auto& transaction : block.transactions) out.push_back(transaction->hash);
  for (const auto& punish : block.punishes) out.push_back(punish->hash);
  return out;
}

// Items go first because that step also stores the block's state, which movePreferred then finds
// without walking back. The listener is called after m_mutex is released and only if the preferred
// chain changed.
PreferredChange ChainIndex::indexBlock(const std::shared_ptr<core::Block>& block) {
  indexItems(block);
  PreferredChange change = movePreferred(block);
  if (m_listener && (!change.added.empty() || !change.removed.empty())) m_listener(change);
  return change;
}

// An undecodable state counts as absent, so callers compute it again.
std::optional<core::ChainState> ChainIndex::storedState(const utils::bytes<32>& hash) const {
  core::ChainState state;
  if (!core::decodeChainState(m_store.lookup(stateKey(hash)), state)) return std::nullopt;
  return state;
}

// Computes a state that is not stored but does not save it; ensureState does that. Nothing is
// returned if an ancestor is missing before a known state is reached.
std::optional<core::ChainState> ChainIndex::stateOf(const utils::bytes<32>& hash) const {
  if (auto state = storedState(hash)) return state;
  // Walk back to a block with a state (the genesis block gives its own).
  std::vector<std::shared_ptr<core::Block>> path;
  std::shared_ptr<core::Block> block = m_ledger.getBlock(hash);
  std::optional<core::ChainState> state;
  while (block) {
    if (block->getIndex() <= 1) {
      state = m_rule.genesisState(*block);
      break;
    }
    if ((state = storedState(block->header->getHash()))) break;
    path.push_back(block);
    block = m_ledger.getBlock(block->header->getParentHash());
  }
  if (!state) return std::nullopt;
  // The path was gathered from child to parent, and the rule has to be applied in the other
  // direction. With a state stored at 7 and 10 asked for, it steps through 8, 9 and 10.
  for (auto it = path.rbegin(); it != path.rend(); ++it) state = m_rule.next(*state, **it);
  return state;
}

// Like stateOf, but writes every state it computes on the way, so that the next walk back ends
// sooner.
core::ChainState ChainIndex::ensureState(const std::shared_ptr<core::Block>& block) {
  if (auto state = storedState(block->header->getHash())) return *state;
  // Back to the first block with a state (or the genesis block), keeping only
  // hashes: a store from before states were kept may hold a long chain.
  std::vector<utils::bytes<32>> path;
  std::shared_ptr<core::Block> at = block;
  std::optional<core::ChainState> state;
  while (at) {
    if (at->getIndex() <= 1) {
      state = m_rule.genesisState(*at);
      // The genesis block has no path to replay, so its state is saved here instead of in the
      // batch loop.
      if (at == block) {
        m_store.insert(stateKey(at->header->getHash()), core::encodeChainState(*state));
        return *state;
      }
      break;
    }
    if ((state = storedState(at->header->getHash()))) break;
    path.push_back(at->header->getHash());
    at = m_ledger.getBlock(at->header->getParentHash());
  }
  // A stored block's ancestry is stored down to the genesis block.
  if (!state) state = m_rule.genesisState(*genesisOf(m_ledger));
  auto batch = m_store.createWriteBatch();
  size_t inBatch = 0;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const std::shared_ptr<core::Block> next = m_ledger.getBlock(*it);
    if (!next) break;
    state = m_rule.next(*state, *next);
    batch->insert(stateKey(*it), core::encodeChainState(*state));
    // Limits how much a batch holds: 2500 states go out as 1024, 1024 and a last 452. Since the
    // oldest are written first, an interrupted run leaves states that a later call can continue
    // from.
    if (++inBatch == c_statesPerBatch) {
      m_store.commit(std::move(batch));
      batch = m_store.createWriteBatch();
      inBatch = 0;
    }
  }
  m_store.commit(std::move(batch));
  return *state;
}

// Entries, the indexed mark and the block's state share one batch, so the mark is not committed
// ahead of what it stands for. The mark is not checked here: a second call for the same block
// would append its entries again.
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
    // add() returns true for an item new to the filter. A filter hit for an item never stored does
    // no harm, as the lookup below then finds nothing to extend.
    for (size_t i = 0; i < items.size(); ++i) known[i] = !m_filter.add(items[i]);
  }
  auto batch = m_store.createWriteBatch();
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string key = c_itemPrefix + items[i].toString(false);
    batch->insert(key, known[i] ? m_store.lookup(key) + entry : entry);
  }
  // Only the presence of this key is tested, by the constructor's search for unindexed blocks.
  batch->insert(c_indexedBlockPrefix + hash.toString(false), "");
  if (!storedState(hash)) {
    core::ChainState state;
    const std::shared_ptr<core::Block> parent =
        block->getIndex() <= 1 ? nullptr : m_ledger.getBlock(block->header->getParentHash());
    // The parent's state may be missing as well; ensureState then fills in the ancestors and
    // commits them before this batch.
    state = parent ? m_rule.next(ensureState(parent), *block) : m_rule.genesisState(*block);
    batch->insert(stateKey(hash), core::encodeChainState(state));
  }
  m_store.commit(std::move(batch));
}

// Makes the candidate the tip if the rule prefers its state and its chain holds the final block;
// otherwise returns an empty change and writes nothing. The added and removed blocks are both
// listed from the lowest index up.
PreferredChange ChainIndex::movePreferred(const std::shared_ptr<core::Block>& candidate) {
  PreferredChange change;
  if (!candidate) return change;
  const std::optional<core::ChainState> state = stateOf(candidate->header->getHash());
  if (!state) return change;
  core::Checkpoint final;
  {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    // An index of 0 means there is no preferred chain yet, so m_tipState must not be consulted.
    if (m_preferredIndex != 0 && !m_rule.prefer(*state, m_tipState)) return change;
    final = m_final;
  }
  // Walk back from the new tip to the first block already preferred.
  auto batch = m_store.createWriteBatch();
  uint64_t junction = 0;
  std::shared_ptr<core::Block> block = candidate;
  const uint64_t tipIndex = block->getIndex();
  {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    while (block) {
      const auto current = preferredHashAtLocked(block->getIndex());
      // Everything below this block is shared by both chains and keeps its records.
      if (current && *current == block->header->getHash()) {
        junction = block->getIndex();
        break;
      }
      change.added.push_back(block);
      batch->insert(preferredKey(block->getIndex()), rawHash(block->header->getHash()));
      if (block->getIndex() <= 1) break;
      block = m_ledger.getBlock(block->header->getParentHash());
    }
    // The chain must hold the final block: it joins the preferred chain at
    // or above it (the genesis block is final on every chain).
    if (final.index > 1 && junction < final.index) {
      LOG(WARNING) << "Fork choice: not moving to block " << tipIndex << " "
                   << candidate->header->getHash().toString(false).substr(0, 8)
                   << ", its chain does not hold final block " << final.index << " "
                   << final.hash.toString(false).substr(0, 8);
      // The batch is dropped uncommitted, and a fresh result is returned because change already
      // lists added blocks.
      return PreferredChange();
    }
    // Old blocks above the junction leave the chain. With the old tip at 10, the junction at 7 and
    // the new tip at 9, blocks 8 to 10 are removed; the records of 8 and 9 are overwritten by the
    // new chain, and only 10 has to be deleted.
    for (uint64_t index = junction + 1; index <= m_preferredIndex; ++index) {
      const auto old = preferredHashAtLocked(index);
      if (!old) continue;
      if (auto oldBlock = m_ledger.getBlock(*old)) change.removed.push_back(oldBlock);
      if (index > tipIndex) batch->kill(preferredKey(index));
    }
  }
  std::reverse(change.added.begin(), change.added.end());
  batch->insert(c_preferredIndexKey, utils::uint64ToHex(tipIndex, false));
  // The preferred chain's highest final checkpoint lies on the chain, which
  // holds the final block: it can only move the final block up.
  const bool finalMoves = state->finalized.epoch > final.epoch;
  if (finalMoves) batch->insert(c_finalKey, core::encodeCheckpoint(state->finalized));
  // The records and the fields change under one exclusive lock, so that no reader combines new
  // records with the old tip index.
  std::unique_lock<std::shared_mutex> lock(m_mutex);
  m_store.commit(std::move(batch));
  m_preferredIndex = tipIndex;
  m_tipState = *state;
  if (finalMoves) m_final = state->finalized;
  change.finalIndex = m_final.index;
  return change;
}

core::Checkpoint ChainIndex::finalCheckpoint() const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  return m_final;
}

// With the final block at 20, a block at 15 conflicts unless it is the preferred one there. A
// block at 25 is traced back: joining the preferred chain at 22 is fine, leaving it at 18 is a
// conflict.
bool ChainIndex::conflictsWithFinal(const core::Block& block) const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  if (m_final.index <= 1) return false;
  const utils::bytes<32> hash = block.header->getHash();
  if (block.getIndex() <= m_final.index) {
    const auto preferred = preferredHashAtLocked(block.getIndex());
    return !preferred || *preferred != hash;
  }
  // Down the block's stored ancestors to the preferred chain.
  std::shared_ptr<core::Block> ancestor = m_ledger.getBlock(block.header->getParentHash());
  // With an unknown parent the block cannot be placed, so no conflict is reported.
  if (!ancestor) return false;
  while (ancestor) {
    const auto preferred = preferredHashAtLocked(ancestor->getIndex());
    if (preferred && *preferred == ancestor->header->getHash())
      return ancestor->getIndex() < m_final.index;
    // An ancestor this low that is not preferred means the chain bypasses the final block. A
    // branch leaving at 18 is caught here at its own block 20, without walking further.
    if (ancestor->getIndex() <= m_final.index) return true;
    ancestor = m_ledger.getBlock(ancestor->header->getParentHash());
  }
  return false;
}

// A missing or undecodable record reads as a default one.
core::VoteRecord ChainIndex::voteRecord() const {
  core::VoteRecord record;
  if (!core::decodeVoteRecord(m_store.lookup(c_finalityVoteKey), record)) return core::VoteRecord();
  return record;
}

void ChainIndex::saveVoteRecord(const core::VoteRecord& record) {
  auto batch = m_store.createWriteBatch();
  batch->insert(c_finalityVoteKey, core::encodeVoteRecord(record));
  m_store.commit(std::move(batch));
}

// The caller holds m_mutex, shared or exclusive. Code already holding it must use this and not
// preferredHashAt, because a std::shared_mutex may not be locked twice by one thread.
std::optional<utils::bytes<32>> ChainIndex::preferredHashAtLocked(uint64_t index) const {
  // Index 0 belongs to no block, and anything above the tip is not part of the chain.
  if (index == 0 || index > m_preferredIndex) return std::nullopt;
  const std::string raw = m_store.lookup(preferredKey(index));
  if (raw.size() != 32) return std::nullopt;
  return hashOfRaw(raw.data());
}

std::optional<utils::bytes<32>> ChainIndex::preferredHashAt(uint64_t index) const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  return preferredHashAtLocked(index);
}

// Null if the index is 0 or above the tip. The block is loaded after the lock is released, so it
// is the one preferred at the moment of the lookup.
std::shared_ptr<core::Block> ChainIndex::preferredBlockAt(uint64_t index) const {
  const auto hash = preferredHashAt(index);
  return hash ? m_ledger.getBlock(*hash) : nullptr;
}

// Null while no chain is preferred, which callers have to test for, as propose() does.
std::shared_ptr<core::Block> ChainIndex::preferredTip() const {
  return preferredBlockAt(preferredIndex());
}

uint64_t ChainIndex::preferredIndex() const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  return m_preferredIndex;
}

// Returns all blocks known to carry the item, side chains included; callers decide which of them
// count. The filter spares a store lookup for items it has never seen.
std::vector<Inclusion> ChainIndex::inclusionsLocked(const utils::bytes<32>& itemHash) const {
  if (!m_filter.mayContain(itemHash)) return {};
  const std::string raw = m_store.lookup(c_itemPrefix + itemHash.toString(false));
  std::vector<Inclusion> out;
  // Stops when fewer than 40 bytes remain, so a damaged tail is ignored: 95 bytes give two
  // entries.
  for (size_t at = 0; at + c_entryBytes <= raw.size(); at += c_entryBytes) {
    Inclusion inclusion;
    inclusion.blockHash = hashOfRaw(raw.data() + at);
    for (size_t i = 32; i < c_entryBytes; ++i)
      inclusion.index = (inclusion.index << 8) | static_cast<uint8_t>(raw[at + i]);
    out.push_back(inclusion);
  }
  return out;
}

// Entries stand in the order their blocks were indexed, so the first one on the preferred chain is
// returned.
std::optional<Inclusion> ChainIndex::findIncluded(const utils::bytes<32>& itemHash) const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  for (const Inclusion& inclusion : inclusionsLocked(itemHash)) {
    const auto preferred = preferredHashAtLocked(inclusion.index);
    if (preferred && *preferred == inclusion.blockHash) return inclusion;
  }
  return std::nullopt;
}

// Tests a block against its own chain, which may branch off the preferred one. The parent should
// be stored, as storeReceived checks first: without it, only repeats inside the block are found.
std::optional<utils::bytes<32>> ChainIndex::findRepeatedItem(
    const std::shared_ptr<core::Block>& block) const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  // The block's ancestors off the preferred chain, down to the junction.
  std::unordered_set<utils::bytes<32>, utils::h256_hash> forkAncestors;
  uint64_t junction = 0;
  std::shared_ptr<core::Block> ancestor = m_ledger.getBlock(block->header->getParentHash());
  while (ancestor) {
    // For a block on top of the preferred tip, this matches at once: there are no fork ancestors
    // and the junction is the parent's index.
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
      // Preferred blocks above the junction are not ancestors. If the block's chain branched off
      // at 7, an item in preferred block 9 may appear again, while one in block 5 is a repeat.
      if (inclusion.index > junction) continue;
      const auto preferred = preferredHashAtLocked(inclusion.index);
      if (preferred && *preferred == inclusion.blockHash) return item;
    }
  }
  return std::nullopt;
}

}  // namespace node
}  // namespace dev

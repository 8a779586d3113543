// The node's view of its preferred chain and of the items stored blocks
// carry, kept in the chain's extras store beside the ledger's blocks store.
//
// The preferred chain ends at the first stored block of the highest index
// (storing order); the seal engine of a node proposes on the same tip, since
// the node makes its fork choice pick that position. Layout of the extras
// store (hex is lower case, without "0x"):
//
//   "c" + index (shortest hex)     32-byte hash of the preferred block there
//   "PreferredIndex"               the preferred tip's index, in hex
//   "x" + item hash (64 hex)       every stored block carrying the item:
//                                  32-byte block hash + 8-byte index (big
//                                  endian), one entry after the other
//   "b" + block hash (64 hex)      present once the block's items are indexed
//   "f" + block hash (64 hex)      the finality state of the chain ending at
//                                  the block (core/Finality.h), in bytes:
//                                  1 version (1), 32 block hash, 8 index,
//                                  8 epoch, then three checkpoints of 48
//                                  bytes each (32 hash, 8 index, 8 epoch:
//                                  the epoch's target, the source, the
//                                  highest final one), 2 signer bytes count
//                                  k, k bytes of signer bits (validator i at
//                                  byte i / 8, bit i % 8); integers big
//                                  endian
//   "Final"                        the node's final checkpoint (48 bytes as
//                                  above); absent: the genesis block
//   "FinalityVote"                 this node's last vote as a validator: 1
//                                  version (1), 1 any (0 or 1), 8 epoch, the
//                                  source and target checkpoints (48 each),
//                                  8 lock epoch
//
// Fork choice: the preferred chain is the one with the highest justified
// checkpoint, then the highest index, then the one held (the block stored
// first), among the chains that hold the final block; it never leaves the
// final block. The final block is the highest final checkpoint of the
// preferred chain and only moves up. Finality counts over the
// validator set it is given.
//
// An item is "included" when one of its blocks is on the preferred chain;
// a fork switch changes the answer without rewriting any item entry.
//
// Most item questions are about fresh transactions that no block carries, and
// the extras store has no filter of its own to answer "absent" without
// searching every level. So the index keeps every item hash that has an "x"
// entry in an ItemFilter (node/ItemFilter.h): loaded from the store when
// the index is made, extended before each indexed block's entries are
// committed, and asked before any "x" lookup. A hash the filter has never
// seen needs no store read; the store stays the only source of the answer.
// The filter holds 13 bits per item hash it plans for at first, 16 by eight
// million; loading it reads every "x" key of the store once, and is logged
// when slow (c_slowFilterLoad).
//
// Thread safety: indexBlock() from one thread at a time (the node's chain
// thread, right after the ledger stored the block); every other operation
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/Block.h"
#include "core/Finality.h"
#include "core/ledger.h"
#include "db/DatabaseFace.h"
#include "node/ItemFilter.h"
#include "utils/bytes.h"

namespace dev {
namespace node {

const std::string c_preferredPrefix = "c";
const std::string c_preferredIndexKey = "PreferredIndex";
const std::string c_itemPrefix = "x";
const std::string c_indexedBlockPrefix = "b";
const std::string c_finalityStatePrefix = "f";
const std::string c_finalKey = "Final";
const std::string c_finalityVoteKey = "FinalityVote";

// Loading the item filter from the store is logged when it takes this long
// or longer.
constexpr std::chrono::milliseconds c_slowFilterLoad{100};

// A stored block that carries an item.
struct Inclusion {
  dev::utils::bytes<32> blockHash;
  uint64_t index = 0;
};

// What indexing one block changed on the preferred chain.
struct PreferredChange {
  // Blocks that joined the preferred chain, lowest index first.
  std::vector<std::shared_ptr<core::Block>> added;
  // Blocks that left it (a fork switch), lowest index first.
  std::vector<std::shared_ptr<core::Block>> removed;
  // The final block's index once the change is made.
  uint64_t finalIndex = 0;
};

class ChainIndex {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Loads the item filter from the store's "x" keys, reads the preferred tip
  // back and indexes the stored blocks an earlier run stored but did not
  // index (the highest indexes downwards, as long as a block there lacks its
  // mark). The clock times the filter's load.
  // `validators`: the network's (the seal engine's set), over which finality
  // counts.
  ChainIndex(core::Ledger& ledger, std::vector<dev::utils::bytes<64>> validators,
             Clock clock = steadyNow);
  ChainIndex(const ChainIndex&) = delete;
  ChainIndex& operator=(const ChainIndex&) = delete;

  // Records the items and the finality state of a block the ledger has just
  // stored and moves the preferred chain when the fork choice prefers the
  // block's chain (never off the final block).
  PreferredChange indexBlock(const std::shared_ptr<core::Block>& block);

  // The final checkpoint: the genesis block at least.
  core::Checkpoint finalCheckpoint() const;
  // Whether the block conflicts with the final block (neither holds the
  // other in its chain). False when that cannot be told yet: the block's
  // parent is not stored. Walks the block's ancestors down to the preferred
  // chain.
  bool conflictsWithFinal(const core::Block& block) const;
  // The finality state of the chain ending at a stored block (for a block
  // indexed before states were kept, computed from its ancestors).
  std::optional<core::ChainState> stateOf(const dev::utils::bytes<32>& hash) const;
  const core::FinalityRule& finalityRule() const { return m_rule; }
  // This node's votes as a validator (chain thread only).
  core::VoteRecord voteRecord() const;
  void saveVoteRecord(const core::VoteRecord& record);
  // Told of each change indexBlock() makes to the preferred chain, on the
  // indexing thread, once readers see the change (subscriptions hear of
  // blocks this way). Set before blocks are indexed; must not block.
  using ChangeListener = std::function<void(const PreferredChange&)>;
  void setChangeListener(ChangeListener listener) { m_listener = std::move(listener); }

  // The preferred block's hash at an index; none above the tip.
  std::optional<dev::utils::bytes<32>> preferredHashAt(uint64_t index) const;
  std::shared_ptr<core::Block> preferredBlockAt(uint64_t index) const;
  std::shared_ptr<core::Block> preferredTip() const;
  uint64_t preferredIndex() const;

  // The preferred-chain block that carries the item, if any.
  std::optional<Inclusion> findIncluded(const dev::utils::bytes<32>& itemHash) const;
  bool isIncluded(const dev::utils::bytes<32>& itemHash) const {
    return findIncluded(itemHash).has_value();
  }
  // The first item hash of `block` already carried by one of the block's
  // stored ancestors, or by the block itself once before; none when the
  // block repeats nothing. The parent must be stored.
  std::optional<dev::utils::bytes<32>> findRepeatedItem(
      const std::shared_ptr<core::Block>& block) const;

  // Every item hash a block carries: votes, transactions, punishments.
  static std::vector<dev::utils::bytes<32>> itemHashes(const core::Block& block);

  static std::chrono::steady_clock::time_point steadyNow() {
    return std::chrono::steady_clock::now();
  }

 private:
  void loadFilter(const Clock& clock);
  std::vector<Inclusion> inclusionsLocked(const dev::utils::bytes<32>& itemHash) const;
  std::optional<dev::utils::bytes<32>> preferredHashAtLocked(uint64_t index) const;
  void indexItems(const std::shared_ptr<core::Block>& block);
  PreferredChange movePreferred(const std::shared_ptr<core::Block>& candidate);
  // Stores the states of the block's chain that are missing, from the first
  // ancestor that has one; returns the block's. Chain thread or constructor.
  core::ChainState ensureState(const std::shared_ptr<core::Block>& block);
  std::optional<core::ChainState> storedState(const dev::utils::bytes<32>& hash) const;

  core::Ledger& m_ledger;
  dev::db::DatabaseFace& m_store;
  // Readers see either the preferred chain before or after a move.
  mutable std::shared_mutex m_mutex;
  uint64_t m_preferredIndex = 0;
  const core::FinalityRule m_rule;
  core::ChainState m_tipState;  // of the preferred tip
  core::Checkpoint m_final;
  // Every item hash with an "x" entry, and maybe a few more. Added to under
  // the unique lock, asked under the shared one.
  ItemFilter m_filter;
  ChangeListener m_listener;
};

}  // namespace node
}  // namespace dev

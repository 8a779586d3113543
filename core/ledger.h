// The persistent block store of a node.
//
// Every accepted block is kept in the blocks store of a DBFactory, indexed by
// hash, by height and by index, together with the largest height and index
// stored. Layout of the blocks store (hex is lower case, without "0x"):
//
//   "H" + block hash (64 hex digits)  the block's sealed BlockProto bytes
//   "h" + height (shortest hex)       hashes of the blocks at that height,
//                                     concatenated in storing order
//   "i" + index (shortest hex)        the same for the blocks at that index
//   "LatestHeight", "LatestIndex"     the largest height and index, in hex
//
// Blocks at the same height or index coexist (forks are stored side by
// side). A block other than one of height 1 must extend a stored parent: its
// height not below the parent's, its index the parent's plus one, its
// timestamp after the parent's. Each block is written in one atomic batch; a
// failed write ends the process, since the node cannot go on with a ledger
// it cannot extend.
//
// The ledger takes no lock: storing must be serialised by the caller. Reads
// (lookups and the latest height and index) may come from any thread while one
// thread stores.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Block.h"
#include "db/DBFactory.h"
#include "utils/bytes.h"

namespace dev {
namespace core {

// Keys of the ledger's layout, shared with everything that addresses the
// blocks store directly.
const std::string c_blockHashPrefix = "H";
const std::string c_blockHeightPrefix = "h";
const std::string c_blockIndexPrefix = "i";
const std::string c_latestHeightKey = "LatestHeight";
const std::string c_latestIndexKey = "LatestIndex";

class Ledger {
  // Written only by the (serialised) storing caller, read by any thread.
  std::atomic<unsigned long long> m_height{0};
  std::atomic<unsigned long long> m_index{0};
  std::unique_ptr<dev::db::DBFactory> m_factory;

 public:
  // Takes over a factory whose stores are open (throws db::DatabaseError when
  // it has no blocks store). Restores the latest height and index; a store
  // that holds a chain without this genesis block is fatal; a fresh store
  // gets the genesis block, which must have height 1.
  Ledger(const std::shared_ptr<Block>& genesis, std::unique_ptr<dev::db::DBFactory> factory);
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // True when the block is stored by this call or was already stored; false
  // when it does not fit its parent (nothing is written then).
  [[nodiscard]] bool storageNewBlock(const std::shared_ptr<Block>& block);
  // The same for a block whose hash the caller has just found absent
  // (blockExist false) within the same serialised store, which saves that
  // lookup. A stored block must not be passed here: its hash would be
  // listed twice. `sealed`, when given, is the block's toProto(true) (as
  // Block::verifySeal hands it out) and is what gets written.
  [[nodiscard]] bool storeAbsentBlock(const std::shared_ptr<Block>& block,
                                      const BlockProto* sealed = nullptr);

  bool blockExist(const dev::utils::bytes<32>& hash) const;
  // Null when the hash is not stored, or when the stored bytes are refused
  // as a block (with an ERROR line). The last blocks read or stored are kept
  // parsed and handed out again, shared: blocks from the ledger must not be
  // changed. A block is kept as a read of its stored bytes gives it, never
  // as the object handed to storageNewBlock.
  std::shared_ptr<Block> getBlock(const dev::utils::bytes<32>& hash) const;
  // The blocks stored at a height (or index), in storing order.
  std::vector<std::shared_ptr<Block>> getBlock(unsigned long long height) const;
  std::vector<std::shared_ptr<Block>> getBlockByIndex(unsigned long long index) const;
  // The hashes listed at a height, in storing order, without reading the
  // blocks.
  std::vector<dev::utils::bytes<32>> getHashesAtHeight(unsigned long long height) const;
  std::vector<std::shared_ptr<Block>> getHighestBlocks() const;
  std::vector<std::shared_ptr<Block>> getMaxIndexBlock() const;

  // block, then its stored ancestors newest first, up to and including the
  // first one whose hash is among the targets' hashes, or down to the first
  // whose parent is not stored.
  std::vector<std::shared_ptr<Block>> findNodesBetween(
      std::shared_ptr<Block> block, const std::vector<std::shared_ptr<Block>>& targets) const;

  // The chain's second store, which the ledger itself leaves alone; the
  // node keeps its indexes of stored blocks there.
  dev::db::DatabaseFace& extrasDB() const { return *m_factory->extrasDB; }

  unsigned long long ledgerHeight() const { return m_height; }
  unsigned long long ledgerIndex() const { return m_index; }

  // Written at the start of the ledger's log lines.
  uint16_t logTag = 0;

  // Blocks kept parsed by getBlock(hash).
  static constexpr size_t c_blockCacheSize = 64;

 private:
  dev::db::DatabaseFace& blocksDB() const { return *m_factory->blocksDB; }
  std::vector<std::shared_ptr<Block>> blocksListedAt(const std::string& key) const;
  // Keeps a parsed block, dropping the oldest beyond c_blockCacheSize, and
  // returns the block kept under the hash.
  std::shared_ptr<Block> remember(const dev::utils::bytes<32>& hash,
                                  std::shared_ptr<Block> block) const;

  // Stored blocks never change, so cached ones never go stale; the oldest
  // entry leaves first.
  mutable std::mutex m_cacheMutex;
  mutable std::unordered_map<dev::utils::bytes<32>, std::shared_ptr<Block>, dev::utils::h256_hash>
      m_cache;
  mutable std::deque<dev::utils::bytes<32>> m_cacheOrder;
};

}  // namespace core
}  // namespace dev

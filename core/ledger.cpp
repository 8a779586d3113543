#include "core/ledger.h"

#include <glog/logging.h>

#include <boost/exception/diagnostic_information.hpp>
#include <cstdlib>
#include <unordered_set>

#include "utils/utils.h"

namespace dev {
namespace core {

namespace {

std::string blockKey(const dev::utils::bytes<32>& hash) {
  return c_blockHashPrefix + hash.toString(false);
}

}  // namespace

Ledger::Ledger(const std::shared_ptr<Block>& genesis, std::unique_ptr<dev::db::DBFactory> factory)
    : m_factory(std::move(factory)) {
  if (!m_factory || !m_factory->blocksDB)
    BOOST_THROW_EXCEPTION(dev::db::DatabaseError()
                          << errinfo_comment("Ledger needs a factory with an open blocks store"));
  const std::string height = blocksDB().lookup(c_latestHeightKey);
  if (!height.empty()) m_height = dev::utils::hexToUint64(height);
  const std::string index = blocksDB().lookup(c_latestIndexKey);
  if (!index.empty()) m_index = dev::utils::hexToUint64(index);

  if (m_height != 0 && !blockExist(genesis->header->getHash()))
    LOG(FATAL) << "The database is already used by another chain";
  if (m_index == 0) (void)storageNewBlock(genesis);
}

bool Ledger::storageNewBlock(const std::shared_ptr<Block>& block) {
  if (blockExist(block->header->getHash())) return true;
  return storeAbsentBlock(block);
}

bool Ledger::storeAbsentBlock(const std::shared_ptr<Block>& block, const BlockProto* sealed) {
  const Blockheader& header = *block->header;
  const std::string hashHex = header.getHash().toString(false);
  const std::string key = c_blockHashPrefix + hashHex;

  const unsigned long long height = header.getHeight();
  const unsigned long long index = header.getIndex();
  if (height != 1) {
    std::shared_ptr<Block> parent = getBlock(header.getParentHash());
    if (!parent) return false;
    if (height < parent->getHeight() || index != parent->getIndex() + 1 ||
        header.getTimestamp() <= parent->header->getTimestamp())
      return false;
  }

  const std::string heightKey = c_blockHeightPrefix + dev::utils::uint64ToHex(height, false);
  const std::string indexKey = c_blockIndexPrefix + dev::utils::uint64ToHex(index, false);
  // No list exists above the latest height (or index): every store writes
  // its lists and the latest values in one batch. A block that extends the
  // tip thus needs no read of them.
  std::string heightList = height > m_height ? std::string() : blocksDB().lookup(heightKey);
  heightList += hashHex;
  std::string indexList = index > m_index ? std::string() : blocksDB().lookup(indexKey);
  indexList += hashHex;

  std::unique_ptr<BlockProto> built;
  if (sealed == nullptr) {
    built.reset(block->toProto(true));
    sealed = built.get();
  }
  std::unique_ptr<dev::db::WriteBatchFace> batch = blocksDB().createWriteBatch();
  batch->insert(key, sealed->SerializeAsString());
  batch->insert(heightKey, std::move(heightList));
  batch->insert(indexKey, std::move(indexList));
  if (height > m_height) batch->insert(c_latestHeightKey, dev::utils::uint64ToHex(height, false));
  if (index > m_index) batch->insert(c_latestIndexKey, dev::utils::uint64ToHex(index, false));
  try {
    blocksDB().commit(std::move(batch));
  } catch (const boost::exception& e) {
    LOG(ERROR) << "Error writing to blockchain database: "
               << boost::diagnostic_information(e, true);
    LOG(ERROR) << "Fail writing to blockchain database. Bombing out.";
    google::FlushLogFiles(google::GLOG_INFO);
    std::exit(-1);
  }

  if (height > m_height) m_height.store(height);
  if (index > m_index) m_index.store(index);
  // The block just stored is the parent of the next one: it is kept parsed
  // as a read of it would give it, made from the message that was written
  // (a message refused on reading is not kept, so that a read reports it).
  auto stored = std::make_shared<Block>(Blockheader(BlockheaderProto::default_instance()));
  if (stored->fromProto(*sealed)) remember(header.getHash(), std::move(stored));
  if (height > 1 && FLAGS_minloglevel <= google::GLOG_INFO)
    LOG(INFO) << logTag << " 🔗 storage new block" << block->info();
  return true;
}

bool Ledger::blockExist(const dev::utils::bytes<32>& hash) const {
  // A kept block is stored (blocks are kept only once written or read back),
  // and the recent blocks are the ones asked about most: a peer's copy of
  // the block just stored, the parent of the next. The store's lookup would
  // copy the whole stored block only to say that it is there.
  {
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    if (m_cache.count(hash) != 0) return true;
  }
  return blocksDB().exists(blockKey(hash));
}

std::shared_ptr<Block> Ledger::getBlock(const dev::utils::bytes<32>& hash) const {
  {
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    const auto cached = m_cache.find(hash);
    if (cached != m_cache.end()) return cached->second;
  }
  const std::string value = blocksDB().lookup(blockKey(hash));
  if (value.empty()) return nullptr;
  std::shared_ptr<Block> block = Block::fromBytes(value);
  if (!block) {
    LOG(ERROR) << "Stored block " << hash.toString(false) << " is unreadable";
    return nullptr;
  }
  return remember(hash, std::move(block));
}

std::shared_ptr<Block> Ledger::remember(const dev::utils::bytes<32>& hash,
                                        std::shared_ptr<Block> block) const {
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  const auto entry = m_cache.emplace(hash, std::move(block));
  if (entry.second) {
    m_cacheOrder.push_back(hash);
    if (m_cacheOrder.size() > c_blockCacheSize) {
      m_cache.erase(m_cacheOrder.front());
      m_cacheOrder.pop_front();
    }
  }
  // A reader that parsed the same block meanwhile hands out the one kept.
  return entry.first->second;
}

std::vector<std::shared_ptr<Block>> Ledger::getBlock(unsigned long long height) const {
  return blocksListedAt(c_blockHeightPrefix + dev::utils::uint64ToHex(height, false));
}

std::vector<std::shared_ptr<Block>> Ledger::getBlockByIndex(unsigned long long index) const {
  return blocksListedAt(c_blockIndexPrefix + dev::utils::uint64ToHex(index, false));
}

std::vector<dev::utils::bytes<32>> Ledger::getHashesAtHeight(unsigned long long height) const {
  std::vector<dev::utils::bytes<32>> hashes;
  const std::string list =
      blocksDB().lookup(c_blockHeightPrefix + dev::utils::uint64ToHex(height, false));
  for (size_t at = 0; at < list.size(); at += 64) hashes.emplace_back(list.substr(at, 64));
  return hashes;
}

std::vector<std::shared_ptr<Block>> Ledger::getHighestBlocks() const { return getBlock(m_height); }

std::vector<std::shared_ptr<Block>> Ledger::getMaxIndexBlock() const {
  return getBlockByIndex(m_index);
}

std::vector<std::shared_ptr<Block>> Ledger::blocksListedAt(const std::string& key) const {
  std::vector<std::shared_ptr<Block>> blocks;
  const std::string list = blocksDB().lookup(key);
  for (size_t at = 0; at < list.size(); at += 64) {
    // A shorter last piece is read as the hex constructor reads short text.
    blocks.push_back(getBlock(dev::utils::bytes<32>(list.substr(at, 64))));
  }
  return blocks;
}

std::vector<std::shared_ptr<Block>> Ledger::findNodesBetween(
    std::shared_ptr<Block> block, const std::vector<std::shared_ptr<Block>>& targets) const {
  std::unordered_set<dev::utils::bytes<32>, dev::utils::h256_hash> targetHashes;
  for (const auto& target : targets) targetHashes.insert(target->header->getHash());

  std::vector<std::shared_ptr<Block>> path{block};
  // Stored parent links could only loop through blocks whose hashes were
  // never checked; the walk stops rather than follow a loop.
  std::unordered_set<dev::utils::bytes<32>, dev::utils::h256_hash> visited;
  std::shared_ptr<Block> current = std::move(block);
  while (true) {
    const dev::utils::bytes<32> hash = current->header->getHash();
    if (targetHashes.count(hash) != 0) return path;
    visited.insert(hash);
    std::shared_ptr<Block> parent = getBlock(current->header->getParentHash());
    if (!parent || visited.count(parent->header->getHash()) != 0) return path;
    path.push_back(parent);
    current = std::move(parent);
  }
}

}  // namespace core
}  // namespace dev

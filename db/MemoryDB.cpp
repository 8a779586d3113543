/*
 * Entries live in one hash map, and every store operation takes the mutex before touching it. A
 * batch gathers its inserts in a map of its own without any lock. Commit then copies them over in
 * a single hold of the mutex, so other threads see none of the batch or, once it returns, all of
 * it.
 */
#include "db/MemoryDB.h"

namespace dev {
namespace db {

void MemoryDBWriteBatch::insert(std::string key, std::string value) {
  m_pending[std::move(key)] = std::move(value);
}

void MemoryDBWriteBatch::kill(std::string key) { m_pending.erase(key); }

MemoryDB::MemoryDB() { m_db.max_load_factor(1.0f); }

std::string MemoryDB::lookup(std::string key) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_db.find(key);
  // The copy is made while the lock is still held. A stored empty value looks the same as an
  // absent key here; exists tells them apart.
  return it == m_db.end() ? std::string() : it->second;
}

bool MemoryDB::exists(std::string key) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_db.count(key) != 0;
}

void MemoryDB::insert(std::string key, std::string value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_db[std::move(key)] = std::move(value);
}

void MemoryDB::kill(std::string key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_db.erase(key);
}

std::unique_ptr<WriteBatchFace> MemoryDB::createWriteBatch() const {
  return std::make_unique<MemoryDBWriteBatch>();
}

void MemoryDB::commit(std::unique_ptr<WriteBatchFace> batch) {
  if (!batch)
    BOOST_THROW_EXCEPTION(DatabaseError() << core::errinfo_comment("Cannot commit null batch"));
  // The cast gives null for another implementation's batch, which is thus refused before the lock
  // is taken or the map changed.
  auto* memoryBatch = dynamic_cast<MemoryDBWriteBatch*>(batch.get());
  if (memoryBatch == nullptr)
    BOOST_THROW_EXCEPTION(
        DatabaseError() << core::errinfo_comment("Invalid batch type passed to MemoryDB::commit"));
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& entry : memoryBatch->pending()) m_db[entry.first] = entry.second;
}

void MemoryDB::forEach(std::function<bool(std::string key, std::string value)> f) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& entry : m_db) {
    if (!f(entry.first, entry.second)) break;
  }
}

}  // namespace db
}  // namespace dev

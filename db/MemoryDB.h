// A process-local key-value store kept in a hash map; its contents die with
// the object. May be shared across threads: every operation holds the store's one mutex for its
// whole duration, forEach included, so a forEach callback must not call back into the same store.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "db/DatabaseFace.h"

namespace dev {
namespace db {

// Pending inserts of a MemoryDB: a later insert of a key replaces the earlier
// one, and kill only drops the key's pending insert. The batch records no
// deletions, so committing it never removes anything from the store.
class MemoryDBWriteBatch : public WriteBatchFace {
 public:
  void insert(std::string key, std::string value) override;
  void kill(std::string key) override;

  const std::unordered_map<std::string, std::string>& pending() const { return m_pending; }

 private:
  std::unordered_map<std::string, std::string> m_pending;
};

class MemoryDB : public DatabaseFace {
 public:
  MemoryDB();

  std::string lookup(std::string key) const override;
  bool exists(std::string key) const override;
  void insert(std::string key, std::string value) override;
  void kill(std::string key) override;
  std::unique_ptr<WriteBatchFace> createWriteBatch() const override;
  // Sets every pending pair of the batch. Throws with a comment for a null
  // batch or a batch not made by a MemoryDB.
  void commit(std::unique_ptr<WriteBatchFace> batch) override;
  // Visits the entries in the map's (unspecified) order.
  void forEach(std::function<bool(std::string key, std::string value)> f) const override;

 private:
  std::unordered_map<std::string, std::string> m_db;
  mutable std::mutex m_mutex;
};

}  // namespace db
}  // namespace dev

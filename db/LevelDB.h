// A persistent key-value store over one LevelDB database.
//
// The store is open from construction until destruction: the constructor
// creates the directory (with its parents) and opens the database in it, the
// destructor closes it. Reads use the read options and writes the write
// options given at construction. Every failing engine status is thrown as a
// DatabaseError with its status code and text; only a failed open also names
// the directory.
//
// May be shared across threads: the store takes no lock of its own and
// concurrent calls rely on the engine's own thread safety. forEach visits entries in ascending
// bytewise key order.
#pragma once

#include <leveldb/db.h>
#include <leveldb/options.h>

#include <boost/filesystem/path.hpp>
#include <memory>
#include <string>

#include "db/DatabaseFace.h"

namespace dev {
namespace db {

class LevelDB : public DatabaseFace {
 public:
  // Engine defaults.
  static leveldb::ReadOptions defaultReadOptions();
  // Engine defaults: writes are not synced.
  static leveldb::WriteOptions defaultWriteOptions();
  // Engine defaults with create_if_missing and at most 256 open files.
  static leveldb::Options defaultDBOptions();

  LevelDB(const boost::filesystem::path& path, leveldb::ReadOptions readOptions,
          leveldb::WriteOptions writeOptions, leveldb::Options dbOptions);

  std::string lookup(std::string key) const override;
  bool exists(std::string key) const override;
  void insert(std::string key, std::string value) override;
  void kill(std::string key) override;
  std::unique_ptr<WriteBatchFace> createWriteBatch() const override;
  // Applies the batch atomically. Throws with a comment for a null batch or a
  // batch not made by a LevelDB store.
  void commit(std::unique_ptr<WriteBatchFace> batch) override;
  void forEach(std::function<bool(std::string key, std::string value)> f) const override;

 private:
  std::unique_ptr<leveldb::DB> m_db;
  const leveldb::ReadOptions m_readOptions;
  const leveldb::WriteOptions m_writeOptions;
};

}  // namespace db
}  // namespace dev

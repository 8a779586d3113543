#include "db/LevelDB.h"

#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>

#include <boost/filesystem.hpp>

#include "utils/utils.h"

namespace dev {
namespace db {

namespace {

// Appends puts and deletes to an engine batch; they apply in appending order.
class LevelDBWriteBatch : public WriteBatchFace {
 public:
  void insert(std::string key, std::string value) override { m_batch.Put(key, value); }
  void kill(std::string key) override { m_batch.Delete(key); }

  leveldb::WriteBatch* writeBatch() { return &m_batch; }

 private:
  leveldb::WriteBatch m_batch;
};

DatabaseStatus toDatabaseStatus(const leveldb::Status& status) {
  if (status.IsNotFound()) return DatabaseStatus::NotFound;
  if (status.IsCorruption()) return DatabaseStatus::Corruption;
  if (status.IsIOError()) return DatabaseStatus::IOError;
  return DatabaseStatus::Unknown;
}

// Throws a DatabaseError for a failing status. The path is attached only when
// it is not empty, which is the case only when opening.
void checkStatus(const leveldb::Status& status, const boost::filesystem::path& path = {}) {
  if (status.ok()) return;
  DatabaseError error;
  error << errinfo_dbStatusCode(toDatabaseStatus(status))
        << errinfo_dbStatusString(status.ToString());
  if (!path.empty()) error << core::errinfo_path(path.string());
  BOOST_THROW_EXCEPTION(error);
}

}  // namespace

leveldb::ReadOptions LevelDB::defaultReadOptions() { return leveldb::ReadOptions(); }

leveldb::WriteOptions LevelDB::defaultWriteOptions() { return leveldb::WriteOptions(); }

leveldb::Options LevelDB::defaultDBOptions() {
  leveldb::Options options;
  options.create_if_missing = true;
  options.max_open_files = 256;
  return options;
}

LevelDB::LevelDB(const boost::filesystem::path& path, leveldb::ReadOptions readOptions,
                 leveldb::WriteOptions writeOptions, leveldb::Options dbOptions)
    : m_readOptions(readOptions), m_writeOptions(writeOptions) {
  // A directory that cannot be made shows up as the engine's failure to open.
  // makeDir lets some errors of checking the path escape (a name too long, a
  // parent that cannot be searched); they are treated the same way, so a
  // store that cannot be opened always reports a DatabaseError.
  try {
    utils::makeDir(path);
  } catch (const boost::filesystem::filesystem_error&) {
  }
  leveldb::DB* db = nullptr;
  leveldb::Status status = leveldb::DB::Open(dbOptions, path.string(), &db);
  checkStatus(status, path);
  m_db.reset(db);
}

std::string LevelDB::lookup(std::string key) const {
  std::string value;
  leveldb::Status status = m_db->Get(m_readOptions, key, &value);
  if (status.IsNotFound()) return std::string();
  checkStatus(status);
  return value;
}

bool LevelDB::exists(std::string key) const {
  std::string value;
  leveldb::Status status = m_db->Get(m_readOptions, key, &value);
  if (status.IsNotFound()) return false;
  checkStatus(status);
  return true;
}

void LevelDB::insert(std::string key, std::string value) {
  checkStatus(m_db->Put(m_writeOptions, key, value));
}

void LevelDB::kill(std::string key) { checkStatus(m_db->Delete(m_writeOptions, key)); }

std::unique_ptr<WriteBatchFace> LevelDB::createWriteBatch() const {
  return std::make_unique<LevelDBWriteBatch>();
}

void LevelDB::commit(std::unique_ptr<WriteBatchFace> batch) {
  if (!batch)
    BOOST_THROW_EXCEPTION(DatabaseError() << core::errinfo_comment("Cannot commit null batch"));
  auto* levelBatch = dynamic_cast<LevelDBWriteBatch*>(batch.get());
  if (levelBatch == nullptr)
    BOOST_THROW_EXCEPTION(DatabaseError()
                          << core::errinfo_comment("Invalid batch type passed to LevelDB::commit"));
  checkStatus(m_db->Write(m_writeOptions, levelBatch->writeBatch()));
}

void LevelDB::forEach(std::function<bool(std::string key, std::string value)> f) const {
  std::unique_ptr<leveldb::Iterator> it(m_db->NewIterator(m_readOptions));
  if (!it) BOOST_THROW_EXCEPTION(DatabaseError() << core::errinfo_comment("null iterator"));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    if (!f(it->key().ToString(), it->value().ToString())) break;
  }
}

}  // namespace db
}  // namespace dev

#include "db/DBFactory.h"

#include <glog/logging.h>

#include <boost/filesystem/path.hpp>
#include <utility>

#include "db/LevelDB.h"
#include "db/MemoryDB.h"

namespace dev {
namespace db {

namespace {

struct KindName {
  DatabaseKind kind;
  const char* name;
};

// The only mapping between names and kinds.
const KindName c_kindNames[] = {
    {DatabaseKind::LevelDB, "leveldb"},
    {DatabaseKind::MemoryDB, "memorydb"},
};

std::unique_ptr<DatabaseFace> openLevelDB(const boost::filesystem::path& path) {
  return std::make_unique<LevelDB>(path, LevelDB::defaultReadOptions(),
                                   LevelDB::defaultWriteOptions(), LevelDB::defaultDBOptions());
}

}  // namespace

DBFactory::DBFactory(DatabaseKind kind, DatabasePaths paths)
    : m_kind(kind), m_paths(std::move(paths)) {}

DBFactory::~DBFactory() {
  LOG(INFO) << "Closing blockchain DB";
  blocksDB.reset();
  extrasDB.reset();
}

DatabaseKind DBFactory::getDatabaseKindByName(const std::string& name) {
  for (const KindName& entry : c_kindNames)
    if (name == entry.name) return entry.kind;
  BOOST_THROW_EXCEPTION(core::InvalidDatabaseKind()
                        << core::errinfo_comment("invalid database name supplied: " + name));
}

void DBFactory::setDatabaseKindByName(const std::string& name) {
  m_kind = getDatabaseKindByName(name);
}

void DBFactory::create() {
  switch (m_kind) {
    case DatabaseKind::LevelDB:
      LOG(INFO) << "Open database, type: LevelDB, path: " << m_paths.rootPath();
      blocksDB = openLevelDB(m_paths.blocksPath());
      extrasDB = openLevelDB(m_paths.extrasPath());
      break;
    case DatabaseKind::MemoryDB:
      LOG(INFO) << "Open database, type: MemoryDB";
      blocksDB = std::make_unique<MemoryDB>();
      extrasDB = std::make_unique<MemoryDB>();
      break;
    default:
      break;
  }
}

}  // namespace db
}  // namespace dev

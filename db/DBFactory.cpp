/*
 * Turns a store kind, chosen directly or by name, into a pair of open stores for one chain. A
 * tuning is checked when it is set and turned into engine options when the stores are opened, so
 * changing the kind or tuning does not affect stores already open. Both LevelDB stores receive the
 * same options but separate directories.
 */
#include "db/DBFactory.h"

#include <glog/logging.h>

#include <boost/filesystem/path.hpp>
#include <string>
#include <utility>

#include "db/DatabaseError.h"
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

std::unique_ptr<DatabaseFace> openLevelDB(const boost::filesystem::path& path,
                                          const leveldb::Options& options) {
  return std::make_unique<LevelDB>(path, LevelDB::defaultReadOptions(),
                                   LevelDB::defaultWriteOptions(), options);
}

}  // namespace

DBFactory::DBFactory(DatabaseKind kind, DatabasePaths paths)
    : m_kind(kind), m_paths(std::move(paths)) {}

// The explicit resets fix the closing order; left to member destruction, extrasDB would close
// first, as members are destroyed in reverse order of declaration.
DBFactory::~DBFactory() {
  LOG(INFO) << "Closing blockchain DB";
  blocksDB.reset();
  extrasDB.reset();
}

DatabaseKind DBFactory::getDatabaseKindByName(const std::string& name) {
  // The match is exact and case-sensitive. ReservedDisk has no entry, so it cannot be selected by
  // name.
  for (const KindName& entry : c_kindNames)
    if (name == entry.name) return entry.kind;
  BOOST_THROW_EXCEPTION(core::InvalidDatabaseKind()
                        << core::errinfo_comment("invalid database name supplied: " + name));
}

void DBFactory::setDatabaseKindByName(const std::string& name) {
  // The lookup throws before the assignment, which is what keeps the old kind on an unknown name.
  m_kind = getDatabaseKindByName(name);
}

leveldb::Options DBFactory::levelDBOptions(const std::optional<StoreTuning>& tuning) {
  leveldb::Options options = LevelDB::defaultDBOptions();
  if (!tuning) return options;
  // The engine would quietly clip a size out of range; a tuning that asks
  // for one is a mistake worth hearing about.
  if (tuning->writeBufferBytes < c_minWriteBufferBytes ||
      tuning->writeBufferBytes > c_maxWriteBufferBytes)
    BOOST_THROW_EXCEPTION(DatabaseError() << core::errinfo_comment(
                              "write buffer of " + std::to_string(tuning->writeBufferBytes) +
                              " bytes outside " + std::to_string(c_minWriteBufferBytes) + ".." +
                              std::to_string(c_maxWriteBufferBytes)));
  options.compression = tuning->compress ? leveldb::kSnappyCompression : leveldb::kNoCompression;
  options.write_buffer_size = tuning->writeBufferBytes;
  return options;
}

void DBFactory::setStoreTuning(const std::optional<StoreTuning>& tuning) {
  (void)levelDBOptions(tuning);  // throws for a tuning out of range
  m_tuning = tuning;
}

void DBFactory::create() {
  switch (m_kind) {
    case DatabaseKind::LevelDB: {
      LOG(INFO) << "Open database, type: LevelDB, path: " << m_paths.rootPath();
      const leveldb::Options options = levelDBOptions(m_tuning);
      // The new store is opened before the assignment releases the old one. If the extras open
      // then throws, blocksDB already holds its new store while extrasDB keeps its old one.
      blocksDB = openLevelDB(m_paths.blocksPath(), options);
      extrasDB = openLevelDB(m_paths.extrasPath(), options);
      break;
    }
    case DatabaseKind::MemoryDB:
      LOG(INFO) << "Open database, type: MemoryDB";
      blocksDB = std::make_unique<MemoryDB>();
      extrasDB = std::make_unique<MemoryDB>();
      break;
    // ReservedDisk ends here, and stores opened by an earlier call stay in place.
    default:
      break;
  }
}

}  // namespace db
}  // namespace dev

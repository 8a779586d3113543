// Opens and owns the two key-value stores of one chain.
//
// A factory holds a store kind and the chain's paths; create() opens the
// blocks and extras stores of that kind, and they stay open until the factory
// is destroyed (blocks store first, then extras). The transactions directory
// is part of the layout but is never opened.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "db/DatabaseFace.h"
#include "db/DatabasePaths.h"

namespace dev {
namespace db {

enum class DatabaseKind : uint32_t {
  LevelDB = 0,       // name "leveldb", two LevelDB stores
  ReservedDisk = 1,  // no name; disk-backed, but create() opens nothing
  MemoryDB = 2,      // name "memorydb", two MemoryDB stores
};

// Not safe for concurrent use: create() and the setters replace what the
// others read. The stores it opens may be shared across threads.
class DBFactory {
 public:
  DBFactory(DatabaseKind kind, DatabasePaths paths);
  // Logs "Closing blockchain DB" and closes the stores.
  ~DBFactory();
  DBFactory(const DBFactory&) = delete;
  DBFactory& operator=(const DBFactory&) = delete;

  // The kind whose name is exactly `name` ("leveldb" or "memorydb"); throws
  // core::InvalidDatabaseKind otherwise.
  static DatabaseKind getDatabaseKindByName(const std::string& name);
  // Leaves the kind unchanged when the name is unknown (and throws).
  void setDatabaseKindByName(const std::string& name);
  void setDatabaseKind(DatabaseKind kind) { m_kind = kind; }
  DatabaseKind databaseKind() const { return m_kind; }
  bool isDiskDatabase() const { return static_cast<uint32_t>(m_kind) < 2; }
  boost::filesystem::path databasePath() const { return m_paths.rootPath(); }
  const DatabasePaths& paths() const { return m_paths; }

  // Opens the stores of the current kind (nothing for ReservedDisk). A store
  // already present is replaced only once its successor is open, so a
  // failing open (DatabaseError) leaves that store as it was.
  void create();

  // Empty until create().
  std::unique_ptr<DatabaseFace> blocksDB;
  std::unique_ptr<DatabaseFace> extrasDB;

 private:
  DatabaseKind m_kind;
  DatabasePaths m_paths;
};

}  // namespace db
}  // namespace dev

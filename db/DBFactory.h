// Opens and owns the two key-value stores of one chain.
//
// A factory holds a store kind and the chain's paths; create() opens the
// blocks and extras stores of that kind, and they stay open until the factory
// is destroyed (blocks store first, then extras). The transactions directory
// is part of the layout but is never opened.
//
// A factory may be given a StoreTuning before create(): the LevelDB stores
// are then opened with its compression and write buffer on top of
// LevelDB::defaultDBOptions(). Without one they are opened with exactly
// those defaults. Either way a store reads tables written with or without
// compression, so a tuning can change between runs over the same data.
#pragma once

#include <leveldb/options.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

// Smallest and largest write buffer a tuning may ask for: the range the engine
// itself keeps its memtable size in.
constexpr size_t c_minWriteBufferBytes = size_t{64} << 10;
constexpr size_t c_maxWriteBufferBytes = size_t{1} << 30;

// How the LevelDB stores of a factory are opened, in place of the defaults.
struct StoreTuning {
  // Compress table blocks on disk (Snappy).
  bool compress = true;
  // Bytes the in-memory table of each store fills before it is written out
  // as a table file; at most two such tables per store are in memory at
  // once (one taking writes, one being written out). Between
  // c_minWriteBufferBytes and c_maxWriteBufferBytes; the engine's own
  // default unless set.
  size_t writeBufferBytes = size_t{4} << 20;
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

  // The options each LevelDB store is opened with: LevelDB::defaultDBOptions(),
  // with the tuning's compression and write buffer when one is given. Throws
  // DatabaseError with a comment for a write buffer outside
  // [c_minWriteBufferBytes, c_maxWriteBufferBytes].
  static leveldb::Options levelDBOptions(const std::optional<StoreTuning>& tuning);
  // The tuning the next create() applies; none restores the defaults. Throws
  // as levelDBOptions does, leaving the tuning unchanged.
  void setStoreTuning(const std::optional<StoreTuning>& tuning);
  const std::optional<StoreTuning>& storeTuning() const { return m_tuning; }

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
  std::optional<StoreTuning> m_tuning;
};

}  // namespace db
}  // namespace dev

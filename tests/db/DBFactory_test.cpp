// The store factory, its kinds and names, and the directory layout.
#include "db/DBFactory.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <boost/filesystem.hpp>
#include <memory>
#include <optional>
#include <string>

#include "db/LevelDB.h"
#include "db/MemoryDB.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using dev::db::DatabaseError;
using dev::db::DatabaseKind;
using dev::db::DatabasePaths;
using dev::db::DBFactory;
using dev::db::StoreTuning;
using dev::utils::bytes;

// Checks how a factory turns a kind, a set of paths and an optional tuning into two open stores,
// one for blocks and one for extras. A factory is set up first, create then opens the stores, and
// its destruction closes them. Several tests therefore keep the factory in an inner block and look
// at the log or the directories afterwards. Failures are provoked by holding a directory's lock
// with a plain engine handle, and the effect of a tuning is read from the size and number of table
// files. The hash here begins with four zero bytes, so its chain directory is 00000000.
const bytes<32> c_zeroPrefixHash(
    "00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff");

// A plain engine handle, to hold a directory's lock from outside a factory.
std::unique_ptr<leveldb::DB> holdDirectory(const boost::filesystem::path& path) {
  // LevelDB locks the directory of an open database, even against a second open in the same
  // process. While the returned handle lives, a factory cannot open this store; the open here
  // fails likewise if a factory still holds it.
  boost::filesystem::create_directories(path);
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, path.string(), &db);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return std::unique_ptr<leveldb::DB>(db);
}

// The chain directory is named after the first four bytes of the hash as eight lower-case hex
// digits: ab0cd120... gives ab0cd120. The two short hashes give 00000000, because their digits do
// not reach the first four bytes.
TEST(DatabasePaths, LayoutFollowsTheGenesisHash) {
  struct Case {
    std::string root;
    std::string hash;
    std::string chain;
  };
  const Case cases[] = {
      {"/tmp/x/", "00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "/tmp/x/00000000"},
      {"/tmp/x", "00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "/tmp/x/00000000"},
      {"/tmp/x", "ab0cd12000000000000000000000000000000000000000000000000000000001",
       "/tmp/x/ab0cd120"},
      {"/tmp/x", "f34a38a9", "/tmp/x/00000000"},
      {"rel", "0x0A0B0C0D0E", "rel/00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " " + c.hash);
    DatabasePaths paths(c.root, bytes<32>(c.hash));
    // The root is kept as it was given, including a slash at its end, while the paths below it get
    // a single slash.
    EXPECT_EQ(paths.rootPath().string(), c.root);
    EXPECT_EQ(paths.chainPath().string(), c.chain);
    EXPECT_EQ(paths.blocksPath().string(), c.chain + "/blocks");
    EXPECT_EQ(paths.txPath().string(), c.chain + "/transactions");
    EXPECT_EQ(paths.extrasPath().string(), c.chain + "/extras");
  }
}

TEST(DatabasePaths, CopiesAreEqualAndCreateNothing) {
  testsupport::TempDir dir;
  DatabasePaths paths(dir / "root", c_zeroPrefixHash);
  DatabasePaths copy = paths;
  EXPECT_EQ(copy.blocksPath(), paths.blocksPath());
  // Building and copying paths is pure path arithmetic. Directories appear when a store is opened.
  EXPECT_FALSE(boost::filesystem::exists(dir / "root"));
}

// Names are matched whole and by case, without trimming: "leveldb " with a blank and "leveldbx"
// are refused just as "LevelDB" is. The numbers of the kinds are fixed here too, so reordering the
// enumeration fails the test.
TEST(DBFactory, NamesMapExactlyToKinds) {
  EXPECT_EQ(DBFactory::getDatabaseKindByName("leveldb"), DatabaseKind::LevelDB);
  EXPECT_EQ(static_cast<uint32_t>(DBFactory::getDatabaseKindByName("leveldb")), 0u);
  EXPECT_EQ(DBFactory::getDatabaseKindByName("memorydb"), DatabaseKind::MemoryDB);
  EXPECT_EQ(static_cast<uint32_t>(DBFactory::getDatabaseKindByName("memorydb")), 2u);

  for (std::string name : {"LevelDB", "memory", "", "leveldb ", "MemoryDB", "leveldbx"}) {
    SCOPED_TRACE("name '" + name + "'");
    try {
      DBFactory::getDatabaseKindByName(name);
      ADD_FAILURE() << "no throw";
    } catch (const dev::core::InvalidDatabaseKind& e) {
      // The text is attached to the exception as Boost error information. The pointer is null when
      // nothing was attached, so it is checked before it is read.
      const std::string* comment = boost::get_error_info<dev::core::errinfo_comment>(e);
      ASSERT_NE(comment, nullptr);
      EXPECT_EQ(*comment, "invalid database name supplied: " + name);
      EXPECT_NE(std::string(e.what()).find("invalid database name supplied: " + name),
                std::string::npos);
    }
  }
}

TEST(DBFactory, UnknownNameLeavesTheKindUnchanged) {
  DBFactory factory(DatabaseKind::MemoryDB, DatabasePaths("/tmp/x", c_zeroPrefixHash));
  // The name is resolved before the kind is assigned, so an unknown name throws with the old kind
  // still in place.
  EXPECT_THROW(factory.setDatabaseKindByName("Leveldb"), dev::core::InvalidDatabaseKind);
  EXPECT_EQ(factory.databaseKind(), DatabaseKind::MemoryDB);
  factory.setDatabaseKindByName("leveldb");
  EXPECT_EQ(factory.databaseKind(), DatabaseKind::LevelDB);
  factory.setDatabaseKind(DatabaseKind::ReservedDisk);
  EXPECT_EQ(factory.databaseKind(), DatabaseKind::ReservedDisk);
}

TEST(DBFactory, DiskKindsAreLevelDBAndReserved) {
  DBFactory factory(DatabaseKind::LevelDB, DatabasePaths("/tmp/x/", c_zeroPrefixHash));
  EXPECT_TRUE(factory.isDiskDatabase());
  factory.setDatabaseKind(DatabaseKind::ReservedDisk);
  EXPECT_TRUE(factory.isDiskDatabase());
  factory.setDatabaseKind(DatabaseKind::MemoryDB);
  EXPECT_FALSE(factory.isDiskDatabase());
  // The database path is the root as given, not the chain directory below it, and it does not
  // depend on the kind.
  EXPECT_EQ(factory.databasePath().string(), "/tmp/x/");
}

TEST(DBFactory, LevelDBCreateOpensBlocksAndExtrasOnly) {
  testsupport::TempDir dir;
  // Neither "deep" nor "root" exists yet, so create has to make the parent directories as well.
  const boost::filesystem::path root = dir / "deep" / "root";
  DatabasePaths paths(root, c_zeroPrefixHash);
  testsupport::LogCapture log;
  {
    DBFactory factory(DatabaseKind::LevelDB, paths);
    EXPECT_EQ(factory.blocksDB, nullptr);
    EXPECT_EQ(factory.extrasDB, nullptr);
    factory.create();
    EXPECT_NE(dynamic_cast<dev::db::LevelDB*>(factory.blocksDB.get()), nullptr);
    EXPECT_NE(dynamic_cast<dev::db::LevelDB*>(factory.extrasDB.get()), nullptr);
    factory.blocksDB->insert("b", "1");
    factory.extrasDB->insert("e", "2");
  }
  EXPECT_EQ(
      log.messages(google::GLOG_INFO),
      (std::vector<std::string>{"Open database, type: LevelDB, path: \"" + root.string() + "\"",
                                "Closing blockchain DB"}));
  // LevelDB keeps a file named CURRENT in each database directory, so its presence shows that a
  // database was really created there.
  EXPECT_TRUE(boost::filesystem::exists(root / "00000000" / "blocks" / "CURRENT"));
  EXPECT_TRUE(boost::filesystem::exists(root / "00000000" / "extras" / "CURRENT"));
  // The paths include a transactions directory, but create opens no store for it and leaves it
  // uncreated.
  EXPECT_FALSE(boost::filesystem::exists(root / "00000000" / "transactions"));

  // The factory's destruction released both databases; each holds its own entry.
  auto blocks = holdDirectory(paths.blocksPath());
  auto extras = holdDirectory(paths.extrasPath());
  std::string value;
  EXPECT_TRUE(blocks->Get(leveldb::ReadOptions(), "b", &value).ok());
  EXPECT_EQ(value, "1");
  EXPECT_TRUE(blocks->Get(leveldb::ReadOptions(), "e", &value).IsNotFound());
  EXPECT_TRUE(extras->Get(leveldb::ReadOptions(), "e", &value).ok());
  EXPECT_EQ(value, "2");
}

TEST(DBFactory, OpenLineQuotesTheRootAsBoostDoes) {
  testsupport::TempDir dir;
  const boost::filesystem::path root = dir / "a\"b&c";
  testsupport::LogCapture log;
  DBFactory factory(DatabaseKind::LevelDB, DatabasePaths(root, c_zeroPrefixHash));
  factory.create();
  ASSERT_FALSE(log.messages(google::GLOG_INFO).empty());
  // Boost writes a path in quotes and puts & before each quote and each & inside it. The name
  // a"b&c therefore appears as a&"b&&c.
  EXPECT_EQ(log.messages(google::GLOG_INFO)[0],
            "Open database, type: LevelDB, path: \"" + dir.path().string() + "/a&\"b&&c\"");
}

TEST(DBFactory, MemoryCreateOpensTwoSeparateMemoryStores) {
  testsupport::TempDir dir;
  testsupport::LogCapture log;
  {
    DBFactory factory(DatabaseKind::MemoryDB, DatabasePaths(dir / "root", c_zeroPrefixHash));
    factory.create();
    ASSERT_NE(dynamic_cast<dev::db::MemoryDB*>(factory.blocksDB.get()), nullptr);
    ASSERT_NE(dynamic_cast<dev::db::MemoryDB*>(factory.extrasDB.get()), nullptr);
    factory.blocksDB->insert("k", "v");
    // A key put into one store must be absent from the other, which shows that the two pointers do
    // not lead to the same memory store.
    EXPECT_FALSE(factory.extrasDB->exists("k"));
  }
  EXPECT_EQ(log.messages(google::GLOG_INFO),
            (std::vector<std::string>{"Open database, type: MemoryDB", "Closing blockchain DB"}));
  EXPECT_FALSE(boost::filesystem::exists(dir / "root"));
}

// The reserved kind counts as a disk kind but has no store behind it. create returns without an
// error, so callers find both pointers still null.
TEST(DBFactory, ReservedKindOpensNothing) {
  testsupport::TempDir dir;
  testsupport::LogCapture log;
  {
    DBFactory factory(DatabaseKind::ReservedDisk, DatabasePaths(dir / "root", c_zeroPrefixHash));
    factory.create();
    EXPECT_EQ(factory.blocksDB, nullptr);
    EXPECT_EQ(factory.extrasDB, nullptr);
  }
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Closing blockchain DB"}));
  EXPECT_FALSE(boost::filesystem::exists(dir / "root"));
}

// The path does not exist and is not touched, because the constructor just stores its settings.
// The closing line is logged whether or not stores were opened.
TEST(DBFactory, DestroyingWithoutCreateOnlyLogsClosing) {
  testsupport::LogCapture log;
  { DBFactory factory(DatabaseKind::LevelDB, DatabasePaths("/nonexistent/x", c_zeroPrefixHash)); }
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Closing blockchain DB"}));
}

TEST(DBFactory, FailedBlocksOpenLeavesBothStores) {
  testsupport::TempDir dir;
  DatabasePaths paths(dir.path(), c_zeroPrefixHash);
  DBFactory factory(DatabaseKind::MemoryDB, paths);
  factory.create();
  // The addresses are noted so that the end of the test can tell the same store objects from new
  // ones of the same type.
  auto* blocks = factory.blocksDB.get();
  auto* extras = factory.extrasDB.get();
  // Held before the kind is changed and create is called again, so the first of the two opens is
  // the one that fails.
  auto holder = holdDirectory(paths.blocksPath());
  factory.setDatabaseKind(DatabaseKind::LevelDB);
  try {
    factory.create();
    FAIL() << "create did not throw";
  } catch (const DatabaseError& e) {
    const std::string* path = boost::get_error_info<dev::core::errinfo_path>(e);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(*path, paths.blocksPath().string());
  }
  // The new blocks store is opened before the old one is replaced, and extras come after blocks. A
  // failure at the first step therefore changes neither pointer.
  EXPECT_EQ(factory.blocksDB.get(), blocks);
  EXPECT_EQ(factory.extrasDB.get(), extras);
}

// create is not all or nothing. Blocks are opened and replaced first; when extras then fail, the
// factory holds a LevelDB blocks store next to the old memory extras store, and the caller still
// gets the exception.
TEST(DBFactory, FailedExtrasOpenKeepsTheNewBlocksStoreAndTheOldExtras) {
  testsupport::TempDir dir;
  DatabasePaths paths(dir.path(), c_zeroPrefixHash);
  DBFactory factory(DatabaseKind::MemoryDB, paths);
  factory.create();
  auto* extras = factory.extrasDB.get();
  auto holder = holdDirectory(paths.extrasPath());
  factory.setDatabaseKind(DatabaseKind::LevelDB);
  EXPECT_THROW(factory.create(), DatabaseError);
  EXPECT_NE(dynamic_cast<dev::db::LevelDB*>(factory.blocksDB.get()), nullptr);
  EXPECT_EQ(factory.extrasDB.get(), extras);
}

// Total bytes and number of the table files (*.ldb) in one store's directory.
struct Tables {
  uintmax_t bytes = 0;
  size_t count = 0;
};

Tables tablesIn(const boost::filesystem::path& dir) {
  Tables tables;
  for (const auto& entry : boost::filesystem::directory_iterator(dir)) {
    // The directory also holds the log, the manifest and other small files. Data still waiting in
    // the log is therefore not counted as a table.
    if (entry.path().extension() != ".ldb") continue;
    tables.bytes += boost::filesystem::file_size(entry.path());
    ++tables.count;
  }
  return tables;
}

std::unique_ptr<DBFactory> openFactory(const DatabasePaths& paths,
                                       const std::optional<StoreTuning>& tuning) {
  auto factory = std::make_unique<DBFactory>(DatabaseKind::LevelDB, paths);
  // The tuning must be set before create, which is where the stores are opened with their options.
  factory->setStoreTuning(tuning);
  factory->create();
  return factory;
}

// A run of equal bytes compresses to a small fraction of its size, so compressed and uncompressed
// tables are far apart on disk.
const std::string c_zeroMiB(size_t{1} << 20, '\0');

// A tuning changes two options, compression and the write buffer. Without one, or with its default
// fields, they are Snappy and 4194304 bytes, which is 4 MiB. The last two cases are the limits of
// the accepted range, 64 KiB and 1 GiB, and both are allowed.
TEST(DBFactory, OptionsAreTheDefaultsWithTheTuningOnTop) {
  struct Case {
    const char* name;
    std::optional<StoreTuning> tuning;
    leveldb::CompressionType compression;
    size_t writeBufferBytes;
  };
  const Case cases[] = {
      {"none", std::nullopt, leveldb::kSnappyCompression, 4194304},
      {"default fields", StoreTuning{}, leveldb::kSnappyCompression, 4194304},
      {"uncompressed 16 MiB", StoreTuning{false, 16777216}, leveldb::kNoCompression, 16777216},
      {"smallest buffer", StoreTuning{true, 65536}, leveldb::kSnappyCompression, 65536},
      {"largest buffer", StoreTuning{false, 1073741824}, leveldb::kNoCompression, 1073741824},
  };
  const leveldb::Options defaults = dev::db::LevelDB::defaultDBOptions();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const leveldb::Options options = DBFactory::levelDBOptions(c.tuning);
    EXPECT_EQ(options.compression, c.compression);
    EXPECT_EQ(options.write_buffer_size, c.writeBufferBytes);
    // Everything else is left as the defaults have it.
    EXPECT_TRUE(options.create_if_missing);
    EXPECT_EQ(options.max_open_files, 256);
    // Comparing with the defaults, not with fixed numbers, keeps these checks valid when the
    // engine's own defaults change. The cache, filter and environment are pointers and are
    // compared by address.
    EXPECT_EQ(options.error_if_exists, defaults.error_if_exists);
    EXPECT_EQ(options.block_size, defaults.block_size);
    EXPECT_EQ(options.block_cache, defaults.block_cache);
    EXPECT_EQ(options.filter_policy, defaults.filter_policy);
    EXPECT_EQ(options.max_file_size, defaults.max_file_size);
    EXPECT_EQ(options.env, defaults.env);
  }
}

// LevelDB itself would silently pull an out-of-range buffer to the nearest limit. The factory
// throws instead and names the size and the range. The cases are zero and the values one below and
// one above the limits.
TEST(DBFactory, RefusesAWriteBufferOutsideTheEngineRange) {
  EXPECT_EQ(dev::db::c_minWriteBufferBytes, 65536u);
  EXPECT_EQ(dev::db::c_maxWriteBufferBytes, 1073741824u);
  struct Case {
    size_t bytes;
    const char* comment;
  };
  const Case cases[] = {
      {0, "write buffer of 0 bytes outside 65536..1073741824"},
      {65535, "write buffer of 65535 bytes outside 65536..1073741824"},
      {1073741825, "write buffer of 1073741825 bytes outside 65536..1073741824"},
  };
  DBFactory factory(DatabaseKind::LevelDB, DatabasePaths("/nonexistent/x", c_zeroPrefixHash));
  // A valid tuning is stored first, so the loop can show that each refused one leaves it in place.
  factory.setStoreTuning(StoreTuning{false, 65536});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const StoreTuning tuning{false, c.bytes};
    try {
      DBFactory::levelDBOptions(tuning);
      ADD_FAILURE() << "no throw";
    } catch (const DatabaseError& e) {
      const std::string* comment = boost::get_error_info<dev::core::errinfo_comment>(e);
      ASSERT_NE(comment, nullptr);
      EXPECT_EQ(*comment, c.comment);
    }
    // The setter refuses a bad size itself, so the mistake appears when the tuning is set and not
    // later in create.
    EXPECT_THROW(factory.setStoreTuning(tuning), DatabaseError);
    ASSERT_TRUE(factory.storeTuning().has_value());
    EXPECT_EQ(factory.storeTuning()->writeBufferBytes, 65536u);
  }
  factory.setStoreTuning(std::nullopt);
  // Setting no tuning clears the stored one and brings the default options back.
  EXPECT_FALSE(factory.storeTuning().has_value());
}

// A mebibyte of zero bytes in each store, flushed to a table by reopening:
// only a tuning without compression leaves it at full size on disk.
TEST(DBFactory, TablesAreCompressedUnlessTheTuningSaysNot) {
  struct Case {
    const char* name;
    std::optional<StoreTuning> tuning;
    bool compressed;
  };
  const Case cases[] = {
      {"none", std::nullopt, true},
      {"compressed 16 MiB", StoreTuning{true, 16777216}, true},
      {"uncompressed 16 MiB", StoreTuning{false, 16777216}, false},
      {"uncompressed 4 MiB", StoreTuning{false, 4194304}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    DatabasePaths paths(dir.path(), c_zeroPrefixHash);
    {
      // The mebibyte fits into each of these write buffers, so when the factory closes at the end
      // of this block the data is still in the log and not in a table.
      auto factory = openFactory(paths, c.tuning);
      factory->blocksDB->insert("block", c_zeroMiB);
      factory->extrasDB->insert("extra", c_zeroMiB);
    }
    // Reopening writes what the log holds into a table, with the options of the reopening store.
    { auto factory = openFactory(paths, c.tuning); }
    for (const auto& store : {paths.blocksPath(), paths.extrasPath()}) {
      SCOPED_TRACE(store.filename().string());
      const Tables tables = tablesIn(store);
      // Without a table the total would be 0 bytes and the check for a compressed store would pass
      // without proof.
      EXPECT_GE(tables.count, 1u);
      // The two limits lie far apart: under 100 KiB for compressed tables, and over 1048576 bytes
      // for the others, since a table adds its index and footer to the mebibyte of data.
      if (c.compressed)
        EXPECT_LT(tables.bytes, 102400u);
      else
        EXPECT_GT(tables.bytes, 1048576u);
    }
  }
}

// Twelve mebibytes go into a store: one with the default write buffer
// (4 MiB) has written tables by then, one with a 16 MiB buffer holds them
// all in memory.
TEST(DBFactory, ALargerWriteBufferHoldsMoreBeforeWritingATable) {
  struct Case {
    const char* name;
    std::optional<StoreTuning> tuning;
    bool tablesWritten;
  };
  const Case cases[] = {
      {"none", std::nullopt, true},
      {"4 MiB", StoreTuning{true, 4194304}, true},
      {"16 MiB", StoreTuning{true, 16777216}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    DatabasePaths paths(dir.path(), c_zeroPrefixHash);
    auto factory = openFactory(paths, c.tuning);
    // From the ninth mebibyte on, a 4 MiB store has switched memtables twice,
    // which waits until the first one is in a table.
    for (int i = 0; i < 12; ++i) factory->blocksDB->insert("block" + std::to_string(i), c_zeroMiB);
    // Counted while the store is still open. Closing and reopening it would write the log into a
    // table and hide the difference: 12 MiB stay below the 16 MiB buffer but exceed the 4 MiB one.
    EXPECT_EQ(tablesIn(paths.blocksPath()).count > 0, c.tablesWritten);
  }
}

// A node that ran with the default options resumes its stores tuned, and
// the other way round: the engine reads tables either way.
TEST(DBFactory, TunedAndDefaultStoresReadEachOthersData) {
  // Each block of a table records whether it is compressed, so a reader does not depend on the
  // current option. The tuning applies to tables written from then on.
  testsupport::TempDir dir;
  DatabasePaths paths(dir.path(), c_zeroPrefixHash);
  const StoreTuning tuned{false, 16777216};
  {
    auto factory = openFactory(paths, std::nullopt);
    factory->blocksDB->insert("old block", c_zeroMiB);
    factory->extrasDB->insert("old extra", "e1");
  }
  { auto factory = openFactory(paths, std::nullopt); }
  // On disk compressed, as the default store wrote it.
  ASSERT_GE(tablesIn(paths.blocksPath()).count, 1u);
  // Confirms that the old block really is stored compressed; otherwise the tuned store below would
  // not be reading a foreign format.
  ASSERT_LT(tablesIn(paths.blocksPath()).bytes, 102400u);
  {
    auto factory = openFactory(paths, tuned);
    // Read before anything new is inserted, so the value comes from the table that the default
    // store wrote.
    EXPECT_EQ(factory->blocksDB->lookup("old block"), c_zeroMiB);
    EXPECT_EQ(factory->extrasDB->lookup("old extra"), "e1");
    factory->blocksDB->insert("new block", std::string(1000, 'x'));
    factory->extrasDB->insert("new extra", "e2");
  }
  // Flushed uncompressed by a tuned reopening, then read by a default store.
  { auto factory = openFactory(paths, tuned); }
  // By now the directory holds tables from both settings, and this default store has to return the
  // entries of each.
  auto factory = openFactory(paths, std::nullopt);
  EXPECT_EQ(factory->blocksDB->lookup("old block"), c_zeroMiB);
  EXPECT_EQ(factory->blocksDB->lookup("new block"), std::string(1000, 'x'));
  EXPECT_EQ(factory->extrasDB->lookup("old extra"), "e1");
  EXPECT_EQ(factory->extrasDB->lookup("new extra"), "e2");
}

}  // namespace

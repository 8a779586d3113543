// The store factory, its kinds and names, and the directory layout.
#include "db/DBFactory.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <boost/filesystem.hpp>
#include <memory>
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
using dev::utils::bytes;

const bytes<32> c_zeroPrefixHash(
    "00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff");

// A plain engine handle, to hold a directory's lock from outside a factory.
std::unique_ptr<leveldb::DB> holdDirectory(const boost::filesystem::path& path) {
  boost::filesystem::create_directories(path);
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, path.string(), &db);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return std::unique_ptr<leveldb::DB>(db);
}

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
  EXPECT_FALSE(boost::filesystem::exists(dir / "root"));
}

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
  EXPECT_EQ(factory.databasePath().string(), "/tmp/x/");
}

TEST(DBFactory, LevelDBCreateOpensBlocksAndExtrasOnly) {
  testsupport::TempDir dir;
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
  EXPECT_TRUE(boost::filesystem::exists(root / "00000000" / "blocks" / "CURRENT"));
  EXPECT_TRUE(boost::filesystem::exists(root / "00000000" / "extras" / "CURRENT"));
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
    EXPECT_FALSE(factory.extrasDB->exists("k"));
  }
  EXPECT_EQ(log.messages(google::GLOG_INFO),
            (std::vector<std::string>{"Open database, type: MemoryDB", "Closing blockchain DB"}));
  EXPECT_FALSE(boost::filesystem::exists(dir / "root"));
}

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
  auto* blocks = factory.blocksDB.get();
  auto* extras = factory.extrasDB.get();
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
  EXPECT_EQ(factory.blocksDB.get(), blocks);
  EXPECT_EQ(factory.extrasDB.get(), extras);
}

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

}  // namespace

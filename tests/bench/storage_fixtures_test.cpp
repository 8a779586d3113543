// The storage fixtures and the storage benchmark. They work under the fixed
// root /tmp/tarnwick/ (the suite holds a lock on it); each test starts from
// and leaves behind no fixture chain directory.
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>

#include <boost/filesystem.hpp>
#include <map>
#include <memory>
#include <string>

#include "bench/classInstance.h"
#include "tests/support/LogCapture.h"

namespace {

using dev::db::DatabaseKind;
using Contents = std::map<std::string, std::string>;

boost::filesystem::path const c_root = "/tmp/tarnwick/";
boost::filesystem::path const c_chain = "/tmp/tarnwick/00000000";

void removeFixtureChain() {
  boost::system::error_code ec;
  boost::filesystem::remove_all(c_chain, ec);
  boost::filesystem::remove(c_root, ec);  // only when nothing else lives there
}

Contents readWithEngine(boost::filesystem::path const& dir) {
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(leveldb::Options(), dir.string(), &raw);
  EXPECT_TRUE(s.ok()) << s.ToString();
  std::unique_ptr<leveldb::DB> db(raw);
  Contents out;
  if (!db) return out;
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next())
    out[it->key().ToString()] = it->value().ToString();
  return out;
}

class StorageFixtures : public testing::Test {
 protected:
  void SetUp() override { removeFixtureChain(); }
  void TearDown() override { removeFixtureChain(); }
};

TEST_F(StorageFixtures, PathsAreRootedAtTarnwickForTheFixtureHash) {
  std::unique_ptr<dev::db::DatabasePaths> paths(classInstance::DatabasePathsInstance());
  EXPECT_EQ(paths->rootPath().string(), "/tmp/tarnwick/");
  EXPECT_EQ(paths->chainPath().string(), "/tmp/tarnwick/00000000");
  EXPECT_EQ(paths->blocksPath().string(), "/tmp/tarnwick/00000000/blocks");
  EXPECT_EQ(paths->txPath().string(), "/tmp/tarnwick/00000000/transactions");
  EXPECT_EQ(paths->extrasPath().string(), "/tmp/tarnwick/00000000/extras");
  EXPECT_FALSE(boost::filesystem::exists(c_chain));
}

TEST_F(StorageFixtures, FactoriesHoldTheFixturePathsAndAreNotOpened) {
  struct Case {
    dev::db::DBFactory* (*make)();
    DatabaseKind kind;
  };
  for (Case const& c : {Case{&classInstance::LevelDBFactoryInstance, DatabaseKind::LevelDB},
                        Case{&classInstance::MemoryDBFactoryInstance, DatabaseKind::MemoryDB}}) {
    std::unique_ptr<dev::db::DBFactory> factory(c.make());
    EXPECT_EQ(factory->databaseKind(), c.kind);
    EXPECT_EQ(factory->databasePath().string(), "/tmp/tarnwick/");
    EXPECT_EQ(factory->paths().blocksPath().string(), "/tmp/tarnwick/00000000/blocks");
    EXPECT_EQ(factory->blocksDB, nullptr);
    EXPECT_EQ(factory->extrasDB, nullptr);
  }
  EXPECT_FALSE(boost::filesystem::exists(c_chain));
}

TEST_F(StorageFixtures, LevelDBFactoryOpensUnderTarnwick) {
  testsupport::LogCapture log;
  {
    std::unique_ptr<dev::db::DBFactory> factory(classInstance::LevelDBFactoryInstance());
    factory->create();
    factory->blocksDB->insert("k", "v");
  }
  EXPECT_EQ(log.messages(google::GLOG_INFO),
            (std::vector<std::string>{"Open database, type: LevelDB, path: \"/tmp/tarnwick/\"",
                                      "Closing blockchain DB"}));
  EXPECT_EQ(readWithEngine(c_chain / "blocks"), (Contents{{"k", "v"}}));
  EXPECT_TRUE(boost::filesystem::is_directory(c_chain / "extras"));
  EXPECT_FALSE(boost::filesystem::exists(c_chain / "transactions"));
}

}  // namespace

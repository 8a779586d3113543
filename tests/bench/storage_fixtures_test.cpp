// The storage fixtures and the storage benchmark. They work under the fixed
// root /tmp/tarnwick/ (the suite holds a lock on it); each test starts from
// and leaves behind no fixture chain directory.
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/classInstance.h"
#include "tests/support/LevelDbDump.h"
#include "tests/support/LogCapture.h"

namespace {

using dev::db::DatabaseKind;
using Contents = testsupport::LevelDbContents;

const boost::filesystem::path c_root = "/tmp/tarnwick/";
const boost::filesystem::path c_chain = "/tmp/tarnwick/00000000";

// Where a chain directory found before the test (a benchmark database a
// user left) waits until the test is over.
const boost::filesystem::path c_setAside = "/tmp/tarnwick/00000000.kept-by-tests";

void removeFixtureChain() {
  boost::system::error_code ec;
  boost::filesystem::remove_all(c_chain, ec);
  boost::filesystem::remove(c_root, ec);  // only when nothing else lives there
}

// Each test starts without a fixture chain; one that was there is set aside
// and put back afterwards, so running the tests never deletes it.
class StorageFixtures : public testing::Test {
 protected:
  void SetUp() override {
    boost::system::error_code ec;
    if (boost::filesystem::exists(c_chain, ec)) {
      ASSERT_FALSE(boost::filesystem::exists(c_setAside, ec))
          << c_setAside << " is left from an earlier run: put it back by hand";
      boost::filesystem::rename(c_chain, c_setAside);
    }
  }
  void TearDown() override {
    removeFixtureChain();
    boost::system::error_code ec;
    if (boost::filesystem::exists(c_setAside, ec)) boost::filesystem::rename(c_setAside, c_chain);
  }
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
  for (const Case& c : {Case{&classInstance::LevelDBFactoryInstance, DatabaseKind::LevelDB},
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
  EXPECT_EQ(testsupport::readLevelDb(c_chain / "blocks"), (Contents{{"k", "v"}}));
  EXPECT_TRUE(boost::filesystem::is_directory(c_chain / "extras"));
  EXPECT_FALSE(boost::filesystem::exists(c_chain / "transactions"));
}

TEST_F(StorageFixtures, LedgerInstanceStoresTheGenesisFixtureOnAnEmptyRoot) {
  const auto genesis = classInstance::genesisBlockInstance();
  const std::string hash = genesis->header->getHash().toString(false);
  const std::unique_ptr<BlockProto> message(genesis->toProto(true));
  {
    std::unique_ptr<dev::core::Ledger> ledger(classInstance::LevelDBLedgerInstance());
    EXPECT_EQ(ledger->ledgerHeight(), 1u);
    EXPECT_EQ(ledger->ledgerIndex(), 1u);
  }
  const Contents expected{{"H" + hash, message->SerializeAsString()},
                          {"LatestHeight", "1"},
                          {"LatestIndex", "1"},
                          {"h1", hash},
                          {"i1", hash}};
  EXPECT_EQ(testsupport::readLevelDb(c_chain / "blocks"), expected);
  // A second instance reopens the same chain and writes nothing.
  std::unique_ptr<dev::core::Ledger>(classInstance::LevelDBLedgerInstance()).reset();
  EXPECT_EQ(testsupport::readLevelDb(c_chain / "blocks"), expected);
}

// Runs only the storage benchmark, as briefly as the library allows; the exit
// status of the executable.
int runStoreBlock() {
  const std::string command = std::string(BENCHMARK_EXECUTABLE) +
                              " --benchmark_filter='^storeBlock$' --benchmark_min_time=0.000000001"
                              " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Checks that every entry is a block of the benchmark fixture under its own
// ledger key, and returns how many there are.
size_t expectFixtureBlocks(const Contents& stored) {
  std::unique_ptr<dev::crypto::SKey> key(classInstance::skeyInstance());
  const auto fixture = classInstance::blockInstance();
  for (const auto& entry : stored) {
    dev::core::Block block(entry.second);
    EXPECT_EQ(entry.first, "H" + block.header->getHash().toString(false));
    EXPECT_TRUE(block.verifySeal(key.get()));
    EXPECT_EQ(block.getHeight(), 1u);
    EXPECT_EQ(block.getIndex(), 1u);
    EXPECT_EQ(block.header->getTimestamp(), c_recordTimestamp);
    EXPECT_EQ(block.getProposerPubKey(), fixture->getProposerPubKey());
    // Votes and transactions are fixed; punishments carry the time of the run.
    std::unique_ptr<BlockProto> got(block.toProto(true)), want(fixture->toProto(true));
    EXPECT_EQ(got->votes_size(), 10);
    EXPECT_EQ(got->transactions_size(), 10);
    EXPECT_EQ(got->punishes_size(), 10);
    if (got->votes_size() != 10 || got->transactions_size() != 10 || got->punishes_size() != 10)
      continue;
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(got->votes(i).SerializeAsString(), want->votes(i).SerializeAsString());
      EXPECT_EQ(got->transactions(i).SerializeAsString(),
                want->transactions(i).SerializeAsString());
      EXPECT_EQ(got->punishes(i).height(), static_cast<uint64_t>(i));
      EXPECT_EQ(got->punishes(i).suspectpublickey(), want->punishes(i).suspectpublickey());
    }
  }
  return stored.size();
}

TEST_F(StorageFixtures, StoreBlockLeavesTheFixtureBlockAndRunsAgain) {
  ASSERT_EQ(runStoreBlock(), 0);
  EXPECT_EQ(expectFixtureBlocks(testsupport::readLevelDb(c_chain / "blocks")), 1u);
  EXPECT_TRUE(testsupport::readLevelDb(c_chain / "extras").empty());
  EXPECT_FALSE(boost::filesystem::exists(c_chain / "transactions"));

  ASSERT_EQ(runStoreBlock(), 0);
  // The second run stores its own block, equal to the first unless the clock
  // moved on between them.
  const size_t blocks = expectFixtureBlocks(testsupport::readLevelDb(c_chain / "blocks"));
  EXPECT_GE(blocks, 1u);
  EXPECT_LE(blocks, 2u);
}

// A chain directory that is there before the fixture tests run (a user's
// benchmark database) is there, unchanged, after them.
TEST(StorageFixtureRoot, FixtureTestsLeaveAUserDatabaseInPlace) {
  if (boost::filesystem::exists(c_chain)) GTEST_SKIP() << "a real database is there: not touched";
  boost::filesystem::create_directories(c_chain);
  {
    std::ofstream marker((c_chain / "user-marker").string());
    marker << "mine";
  }
  const std::string command =
      "/proc/" + std::to_string(::getpid()) +
      "/exe --gtest_filter='StorageFixtures.LevelDBFactoryOpensUnderTarnwick' >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream marker((c_chain / "user-marker").string());
  std::string content;
  marker >> content;
  EXPECT_EQ(content, "mine");
  EXPECT_FALSE(boost::filesystem::exists(c_chain / "blocks"));
  removeFixtureChain();
}

}  // namespace

// The ledger: its on-disk layout (read back with the plain engine API), the
// parent rules, lookups, reopening, and the paths that end the process.
#include "core/ledger.h"

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/MemoryDB.h"
#include "tests/support/LevelDbDump.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using dev::core::Block;
using dev::core::Blockheader;
using dev::core::Ledger;
using dev::db::DatabaseKind;
using dev::db::DatabasePaths;
using dev::db::DBFactory;
using dev::utils::bytes;
using Contents = testsupport::LevelDbContents;

// 64 hex digits, all `digit`.
std::string hex64(char digit) { return std::string(64, digit); }

// A header-only block. The ledger trusts the header's hash, so tests choose
// hashes that are easy to recognise instead of sealing.
std::shared_ptr<Block> makeBlock(unsigned long long height, unsigned long long index,
                                 const std::string& parentHex, unsigned long long timestamp,
                                 const std::string& hashHex) {
  Blockheader header(height, index, bytes<64>());
  header.setParentHash(bytes<32>(parentHex));
  header.setTimestamp(timestamp);
  header.setHash(bytes<32>(hashHex));
  return std::make_shared<Block>(header);
}

// Builds a fresh object on each call, yet its hash is aa..aa each time, so tests can name the
// genesis block as a parent by writing hex64('a'). A child needs a timestamp above 100 and index
// 2.
std::shared_ptr<Block> genesis() { return makeBlock(1, 1, "", 100, hex64('a')); }

// The hash of each block in hex, "null" for a missing one.
std::vector<std::string> hashesOf(const std::vector<std::shared_ptr<Block>>& blocks) {
  // The order of the input is kept and a null block still takes up a place, so one comparison
  // checks order, length and gaps together.
  std::vector<std::string> out;
  for (const auto& b : blocks) out.push_back(b ? b->header->getHash().toString(false) : "null");
  return out;
}

Contents readStore(const dev::db::DatabaseFace& store) {
  // The map sorts by key, so two snapshots compare equal whatever order forEach visits the entries
  // in.
  Contents out;
  store.forEach([&](std::string key, std::string value) {
    out[key] = value;
    return true;
  });
  return out;
}

// Filters the captured INFO messages by their text, so an empty result means that no block was
// reported as stored, whatever else was logged.
std::vector<std::string> storageLines(const testsupport::LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& m : log.messages(google::GLOG_INFO))
    if (m.find("storage new block") != std::string::npos) out.push_back(m);
  return out;
}

// A death-test child dies without unwinding its stack, so its own temporary
// directory would stay behind; this removes it on the way out, on exit() as
// on a FATAL line.
std::string g_childDir;
// Uses the error_code overload because this runs as an exit handler, where an escaping exception
// would call std::terminate and change how the child ends.
void removeChildDir() {
  boost::system::error_code ec;
  boost::filesystem::remove_all(g_childDir, ec);
}
// glog expects its failure function not to return. abort() skips the atexit handlers, so the
// directory has to be removed before it is called.
void removeChildDirAndAbort() {
  removeChildDir();
  std::abort();
}
// Call this inside the death-test statement, ahead of the code that dies: the handlers are then
// installed in the child process and not in the test process itself. The path goes into a global
// because neither handler can take an argument.
void removeOnDeath(const boost::filesystem::path& dir) {
  g_childDir = dir.string();
  std::atexit(removeChildDir);
  google::InstallFailureFunction(&removeChildDirAndAbort);
}

// A ledger over LevelDB stores in a temporary root, laid out by the genesis
// hash as a node lays it out.
class LevelDBLedger : public testing::Test {
 protected:
  // The factory must have run create() before the ledger takes it over. LevelDB lets a directory
  // be open only once at a time, so a ledger from here has to be destroyed before the next open()
  // on the same genesis block or before readLevelDb; that is why the tests wrap it in inner
  // scopes.
  std::unique_ptr<Ledger> open(const std::shared_ptr<Block>& first) {
    auto factory = std::make_unique<DBFactory>(
        DatabaseKind::LevelDB, DatabasePaths(root.path(), first->header->getHash()));
    factory->create();
    return std::make_unique<Ledger>(first, std::move(factory));
  }
  // Computes the path from the same root and hash as open() without opening anything, so it can be
  // used after the ledger is gone.
  boost::filesystem::path blocksDir(const std::shared_ptr<Block>& first) const {
    return DatabasePaths(root.path(), first->header->getHash()).blocksPath();
  }

  // googletest builds a new fixture object for each test, so no store carries over from one test
  // to another. Ledgers local to a test body are destroyed before this member.
  testsupport::TempDir root;
};

TEST_F(LevelDBLedger, FreshStoreHoldsTheGenesisLayout) {
  auto g = genesis();
  // Capturing starts before the ledger is built, because the genesis block is written during
  // construction and must not produce a storage line.
  testsupport::LogCapture log;
  {
    auto ledger = open(g);
    EXPECT_EQ(ledger->ledgerHeight(), 1u);
    EXPECT_EQ(ledger->ledgerIndex(), 1u);
  }
  EXPECT_TRUE(storageLines(log).empty());

  // BlockProto: field 1 (header) holding height 1, index 1, a zero proposer
  // key, a zero parent hash, hash aa..aa, a zero signature, timestamp 100.
  const std::string header = std::string("\x08\x01\x10\x01", 4) + "\x1a\x40" +
                             std::string(64, '\0') + "\x22\x20" + std::string(32, '\0') +
                             "\x2a\x20" + std::string(32, '\xaa') + "\x32\x40" +
                             std::string(64, '\0') + "\x40\x64";
  // 4 bytes for height and index, 66 for the key, 34 for each of the two hashes, 66 for the
  // signature and 2 for the timestamp: 4 + 66 + 34 + 34 + 66 + 2 = 206.
  ASSERT_EQ(header.size(), 206u);
  // 0x0a is field 1 with a length prefix. The length 206 does not fit in seven bits, so its varint
  // takes two bytes: 0xce carries 78 plus the continuation bit, and 0x01 adds 128.
  const std::string value = "\x0a\xce\x01" + header;

  // Compares the whole store, so a stray extra key fails as well. A block sits under H plus its
  // hash, while the h and i keys map a height or an index to hashes.
  EXPECT_EQ(testsupport::readLevelDb(blocksDir(g)), (Contents{{"H" + hex64('a'), value},
                                                              {"LatestHeight", "1"},
                                                              {"LatestIndex", "1"},
                                                              {"h1", hex64('a')},
                                                              {"i1", hex64('a')}}));
  // The directory name is the first eight hex digits of the genesis hash, and the extras store
  // lies inside it.
  EXPECT_TRUE(boost::filesystem::is_directory(root / "aaaaaaaa" / "extras"));
}

TEST_F(LevelDBLedger, ChildrenOfOneParentAreListedInStoringOrder) {
  auto g = genesis();
  {
    auto ledger = open(g);
    // cc..cc is stored before bb..bb on purpose: were the list sorted by hash instead of kept in
    // storing order, the checks below would fail.
    EXPECT_TRUE(ledger->storageNewBlock(makeBlock(2, 2, hex64('a'), 200, hex64('c'))));
    EXPECT_TRUE(ledger->storageNewBlock(makeBlock(2, 2, hex64('a'), 201, hex64('b'))));
    // The ull suffix picks the lookup by height; getBlock also has an overload that takes a hash.
    EXPECT_EQ(hashesOf(ledger->getBlock(2ull)), (std::vector<std::string>{hex64('c'), hex64('b')}));
    EXPECT_EQ(hashesOf(ledger->getBlockByIndex(2)),
              (std::vector<std::string>{hex64('c'), hex64('b')}));
  }
  const Contents stored = testsupport::readLevelDb(blocksDir(g));
  // A list is the 64-digit hashes joined without a separator, so two blocks make a value of 128
  // characters.
  EXPECT_EQ(stored.at("h2"), hex64('c') + hex64('b'));
  EXPECT_EQ(stored.at("i2"), hex64('c') + hex64('b'));
  EXPECT_EQ(stored.at("LatestHeight"), "2");
  EXPECT_EQ(stored.at("LatestIndex"), "2");
  EXPECT_EQ(stored.count("H" + hex64('b')), 1u);
  EXPECT_EQ(stored.count("H" + hex64('c')), 1u);
  // Three H entries, two h lists, two i lists and the two latest values make nine, so nothing else
  // was written.
  EXPECT_EQ(stored.size(), 9u);
}

TEST_F(LevelDBLedger, HeightsAndIndexesAreKeyedInShortLowerCaseHex) {
  auto g = genesis();
  {
    auto ledger = open(g);
    // Heights may jump, here from 1 to 16 and then to 255, but the index has to go up by exactly
    // one from parent to child. The keys then show 16 as 10 and 255 as ff, without padding or
    // prefix.
    ASSERT_TRUE(ledger->storageNewBlock(makeBlock(16, 2, hex64('a'), 200, hex64('b'))));
    ASSERT_TRUE(ledger->storageNewBlock(makeBlock(255, 3, hex64('b'), 300, hex64('c'))));
    EXPECT_EQ(ledger->ledgerHeight(), 255u);
    EXPECT_EQ(ledger->ledgerIndex(), 3u);
  }
  const Contents stored = testsupport::readLevelDb(blocksDir(g));
  EXPECT_EQ(stored.at("h10"), hex64('b'));
  EXPECT_EQ(stored.at("hff"), hex64('c'));
  EXPECT_EQ(stored.at("i2"), hex64('b'));
  EXPECT_EQ(stored.at("i3"), hex64('c'));
  EXPECT_EQ(stored.at("LatestHeight"), "ff");
  EXPECT_EQ(stored.at("LatestIndex"), "3");
}

TEST_F(LevelDBLedger, StoredBlockReadsBackEqual) {
  auto g = genesis();
  auto b = makeBlock(2, 2, hex64('a'), 200, hex64('b'));
  b->header->setExtraData("extra");
  b->setProposerPubKey(bytes<64>(std::string(128, '7')));
  b->setSignature(bytes<64>(std::string(128, '9')));
  auto ledger = open(g);
  ASSERT_TRUE(ledger->storageNewBlock(b));
  std::shared_ptr<Block> back = ledger->getBlock(bytes<32>(hex64('b')));
  ASSERT_NE(back, nullptr);
  // The caller owns the message toProto returns, hence the unique_ptr. Comparing the serialized
  // bytes covers the fields the message carries without naming them one by one.
  std::unique_ptr<BlockProto> expected(b->toProto(true)), got(back->toProto(true));
  EXPECT_EQ(got->SerializeAsString(), expected->SerializeAsString());
  EXPECT_EQ(back->header->getExtraData(), "extra");
  EXPECT_TRUE(ledger->blockExist(bytes<32>(hex64('b'))));
  EXPECT_FALSE(ledger->blockExist(bytes<32>(hex64('e'))));
  EXPECT_EQ(ledger->getBlock(bytes<32>(hex64('e'))), nullptr);
}

TEST_F(LevelDBLedger, StoredBlockIsHandedOutAsItsStoredBytesReadNotAsGiven) {
  auto g = genesis();
  auto b = makeBlock(2, 2, hex64('a'), 200, hex64('b'));
  b->header->setExtraData("extra");
  // Reading a vote drops a "0x" before its number: the block handed out
  // after the store must be the one a read gives, not the object given.
  auto vote = std::make_shared<dev::core::Vote>();
  vote->number = "0xab";
  b->setVotes({vote});
  std::string storedBytes;
  {
    auto ledger = open(g);
    ASSERT_TRUE(ledger->storageNewBlock(b));
    // Both the block and its vote are changed after the store, so a ledger that had kept either of
    // the caller's objects would show the new values below.
    b->header->setExtraData("changed after the store");
    vote->number = "cd";
    const std::shared_ptr<Block> kept = ledger->getBlock(bytes<32>(hex64('b')));
    ASSERT_NE(kept, nullptr);
    EXPECT_NE(kept, b);
    EXPECT_EQ(kept->header->getExtraData(), "extra");
    ASSERT_EQ(kept->getVotes().size(), 1u);
    EXPECT_EQ(kept->getVotes()[0]->number, "ab");
    const std::unique_ptr<BlockProto> message(kept->toProto(true));
    storedBytes = message->SerializeAsString();
  }
  // A reopened ledger parses the stored bytes: the same block.
  auto reopened = open(g);
  const std::shared_ptr<Block> read = reopened->getBlock(bytes<32>(hex64('b')));
  ASSERT_NE(read, nullptr);
  const std::unique_ptr<BlockProto> message(read->toProto(true));
  EXPECT_EQ(message->SerializeAsString(), storedBytes);
}

TEST_F(LevelDBLedger, ReopenRestoresLatestValuesAndWritesNothing) {
  auto g = genesis();
  {
    auto ledger = open(g);
    ASSERT_TRUE(ledger->storageNewBlock(makeBlock(5, 2, hex64('a'), 200, hex64('b'))));
  }
  // Read while no ledger is open. The same dump after the second open must be equal, which shows
  // that opening neither writes the genesis block again nor sets the latest values back to 1.
  const Contents before = testsupport::readLevelDb(blocksDir(g));
  {
    testsupport::LogCapture log;
    auto ledger = open(g);
    EXPECT_EQ(ledger->ledgerHeight(), 5u);
    EXPECT_EQ(ledger->ledgerIndex(), 2u);
    EXPECT_EQ(hashesOf(ledger->getHighestBlocks()), (std::vector<std::string>{hex64('b')}));
    EXPECT_TRUE(storageLines(log).empty());
  }
  EXPECT_EQ(testsupport::readLevelDb(blocksDir(g)), before);
}

TEST_F(LevelDBLedger, StoreOfAnotherChainIsFatal) {
  auto g = genesis();
  // Creates the store with the first chain's genesis block and closes it at once, so that the
  // child process can open the same directory.
  open(g).reset();
  // Same first four bytes, so the same directory.
  auto other = makeBlock(1, 1, "", 100, "aaaaaaaa" + std::string(56, 'f'));
  // The test depends on this: if the two hashes led to different directories, the second open
  // would simply create a new store and nothing would die.
  ASSERT_EQ(blocksDir(other), blocksDir(g));
  EXPECT_DEATH(
      {
        removeOnDeath(root.path());
        open(other);
      },
      "The database is already used by another chain");
}

// A memory store whose commit fails while armed.
class FailingCommitDB : public dev::db::MemoryDB {
 public:
  // Throws before the base class sees the batch, so a failed commit leaves the stored contents as
  // they were. The status string attached here is the text the exit test looks for in the log.
  void commit(std::unique_ptr<dev::db::WriteBatchFace> batch) override {
    if (failing)
      BOOST_THROW_EXCEPTION(dev::db::DatabaseError()
                            << dev::db::errinfo_dbStatusCode(dev::db::DatabaseStatus::IOError)
                            << dev::db::errinfo_dbStatusString("IO error: disk full"));
    MemoryDB::commit(std::move(batch));
  }
  // Starts out false because the ledger's constructor commits the genesis block; a test arms it
  // only after SetUp.
  bool failing = false;
};

// A ledger over memory stores; the test keeps a view of the blocks store.
class MemoryLedger : public testing::Test {
 protected:
  void SetUp() override {
    auto factory = std::make_unique<DBFactory>(DatabaseKind::MemoryDB,
                                               DatabasePaths("/nonexistent", bytes<32>()));
    factory->create();
    // Replaces the blocks store that create() made. The raw pointer has to be taken before the
    // move, since afterwards the factory, and through it the ledger, owns the store.
    auto failing = std::make_unique<FailingCommitDB>();
    store = failing.get();
    factory->blocksDB = std::move(failing);
    ledger = std::make_unique<Ledger>(genesis(), std::move(factory));
  }

  // Not owned: it is valid only as long as the ledger lives. Writing through it bypasses the
  // ledger's checks, which lets tests plant entries the ledger would not write.
  FailingCommitDB* store = nullptr;
  std::unique_ptr<Ledger> ledger;
};

TEST_F(MemoryLedger, ParentRulesDecideWhatIsStored) {
  // Parent p at height 5, index 2, timestamp 200, child of the genesis block.
  ASSERT_TRUE(ledger->storageNewBlock(makeBlock(5, 2, hex64('a'), 200, hex64('b'))));
  struct Case {
    const char* name;
    std::shared_ptr<Block> block;
    bool stored;
  };
  // Each refused row with a parent breaks a single rule and satisfies the others: the parent is
  // stored, the height is not below its height, the index is one above its index, and the
  // timestamp is strictly later. The two accepted rows come last because they change the store.
  const Case cases[] = {
      {"unknown parent", makeBlock(6, 3, hex64('d'), 300, hex64('1')), false},
      {"height below the parent's", makeBlock(4, 3, hex64('b'), 300, hex64('2')), false},
      {"index equal to the parent's", makeBlock(6, 2, hex64('b'), 300, hex64('3')), false},
      {"index two above the parent's", makeBlock(6, 4, hex64('b'), 300, hex64('4')), false},
      {"timestamp equal to the parent's", makeBlock(6, 3, hex64('b'), 200, hex64('5')), false},
      {"timestamp before the parent's", makeBlock(6, 3, hex64('b'), 199, hex64('6')), false},
      {"height 0 without a parent", makeBlock(0, 1, "", 300, hex64('7')), false},
      {"height equal to the parent's", makeBlock(5, 3, hex64('b'), 201, hex64('8')), true},
      {"height 1 needs no parent", makeBlock(1, 9, hex64('d'), 50, hex64('9')), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each row, so a refused block is compared with the state right before it and
    // not with the state at the start.
    const Contents before = readStore(*store);
    EXPECT_EQ(ledger->storageNewBlock(c.block), c.stored);
    EXPECT_EQ(ledger->blockExist(c.block->header->getHash()), c.stored);
    if (!c.stored) {
      EXPECT_EQ(readStore(*store), before);
    }
  }
  // The two latest values are maxima kept apart from each other. The accepted heights 5 and 1
  // leave the height at 5, while the block at height 1 alone lifts the index from 2 to 9.
  EXPECT_EQ(ledger->ledgerHeight(), 5u);
  EXPECT_EQ(ledger->ledgerIndex(), 9u);
}

TEST_F(MemoryLedger, ListsAtOrBelowTheLatestValuesAreExtended) {
  // b at height 5, index 2; then c, also on the genesis block, at height 3
  // (below the latest height, no list yet) and index 2 (the latest index).
  ASSERT_TRUE(ledger->storageNewBlock(makeBlock(5, 2, hex64('a'), 200, hex64('b'))));
  ASSERT_TRUE(ledger->storageNewBlock(makeBlock(3, 2, hex64('a'), 300, hex64('c'))));
  // d on c at height 5 (the latest height, listed already) and index 3.
  ASSERT_TRUE(ledger->storageNewBlock(makeBlock(5, 3, hex64('c'), 400, hex64('d'))));
  const Contents stored = readStore(*store);
  EXPECT_EQ(stored.at("h1"), hex64('a'));
  EXPECT_EQ(stored.at("h3"), hex64('c'));
  // bb..bb was listed at height 5 first, so dd..dd is appended to it, even though a block at
  // height 3 was stored in between.
  EXPECT_EQ(stored.at("h5"), hex64('b') + hex64('d'));
  EXPECT_EQ(stored.at("i2"), hex64('b') + hex64('c'));
  EXPECT_EQ(stored.at("i3"), hex64('d'));
  // Storing a block at height 3 after one at height 5 must not lower this value.
  EXPECT_EQ(stored.at("LatestHeight"), "5");
  EXPECT_EQ(stored.at("LatestIndex"), "3");
}

TEST_F(MemoryLedger, StoringTwiceChangesNothing) {
  auto b = makeBlock(2, 2, hex64('a'), 200, hex64('b'));
  ASSERT_TRUE(ledger->storageNewBlock(b));
  const Contents once = readStore(*store);
  testsupport::LogCapture log;
  // A block that is already stored counts as success, not as a refusal. Its hash must not be
  // appended to the lists again, which would make h2 128 characters long, and no line is logged.
  EXPECT_TRUE(ledger->storageNewBlock(b));
  EXPECT_EQ(readStore(*store), once);
  EXPECT_EQ(once.at("h2"), hex64('b'));
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(MemoryLedger, StorageLineCarriesTagEmojiAndSummary) {
  ledger->logTag = 7;
  testsupport::LogCapture log;
  // The hash is bc followed by 62 zeros. The line shows its first eight digits and an ellipsis,
  // wrapped in the terminal codes for cyan and reset.
  ASSERT_TRUE(
      ledger->storageNewBlock(makeBlock(2, 2, hex64('a'), 200, "bc" + hex64('0').substr(2))));
  EXPECT_EQ(
      storageLines(log),
      (std::vector<std::string>{
          "7 \xf0\x9f\x94\x97 storage new block height: 2, index: 2, votes count: 0, "
          "transaction count: 0, punish count: 0, hash: \x1b[36m#bc000000\xe2\x80\xa6\x1b[0m"}));
}

TEST_F(MemoryLedger, ListsResolveShortPiecesAndMissingHashes) {
  auto shortHash = makeBlock(1, 5, "", 100, "ab");  // 00..00ab
  ASSERT_TRUE(ledger->storageNewBlock(shortHash));
  // 64 + 64 + 2 characters split into three pieces. The last is shorter than a hash and is read as
  // a number padded with zeros on the left, which matches the block stored above. The unknown
  // ee..ee keeps its place as a null entry.
  store->insert("h9", hex64('a') + hex64('e') + "ab");
  EXPECT_EQ(hashesOf(ledger->getBlock(9ull)),
            (std::vector<std::string>{hex64('a'), "null", std::string(62, '0') + "ab"}));
  EXPECT_TRUE(ledger->getBlock(3ull).empty());
  EXPECT_TRUE(ledger->getBlockByIndex(3).empty());
}

TEST_F(MemoryLedger, StoredBytesThatAreRefusedReadAsNoBlock) {
  // 10 empty votes under a listed hash: refused as a block, nothing thrown.
  std::string tinyVotes;
  // The explicit length 2 is needed because the second byte is zero and would otherwise end the
  // literal. Each pair is field 2 with length 0, so ten of them make 20 bytes.
  for (int i = 0; i < 10; ++i) tinyVotes += std::string("\x12\x00", 2);
  store->insert("H" + hex64('e'), tinyVotes);
  store->insert("h9", hex64('e'));
  testsupport::LogCapture log;
  EXPECT_EQ(ledger->getBlock(bytes<32>(hex64('e'))), nullptr);
  EXPECT_EQ(hashesOf(ledger->getBlock(9ull)), (std::vector<std::string>{"null"}));
  const std::vector<std::string> refused = {"Refused block: an item of 0 bytes cannot be sealed",
                                            "Stored block " + hex64('e') + " is unreadable"};
  // Both lookups log the same two lines, so a failed read is not remembered: the second lookup
  // reads and refuses the bytes again.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{refused[0], refused[1], refused[0], refused[1]}));
}

TEST_F(MemoryLedger, HighestAndMaxIndexBlocksFollowTheLatestValues) {
  ASSERT_TRUE(ledger->storageNewBlock(makeBlock(7, 2, hex64('a'), 200, hex64('b'))));
  ASSERT_TRUE(ledger->storageNewBlock(makeBlock(7, 3, hex64('b'), 300, hex64('c'))));
  // Both blocks are at height 7, so the height lookup returns two, while index 3 belongs to cc..cc
  // alone.
  EXPECT_EQ(hashesOf(ledger->getHighestBlocks()),
            (std::vector<std::string>{hex64('b'), hex64('c')}));
  EXPECT_EQ(hashesOf(ledger->getMaxIndexBlock()), (std::vector<std::string>{hex64('c')}));
}

TEST_F(MemoryLedger, FindNodesBetweenWalksBackToATarget) {
  auto b1 = makeBlock(2, 2, hex64('a'), 200, hex64('b'));
  auto b2 = makeBlock(3, 3, hex64('b'), 300, hex64('c'));
  ASSERT_TRUE(ledger->storageNewBlock(b1));
  ASSERT_TRUE(ledger->storageNewBlock(b2));
  const auto g = ledger->getBlock(bytes<32>(hex64('a')));
  // With no target the walk ends at the genesis block, whose parent is not stored. The result runs
  // from the newest block to the oldest.
  EXPECT_EQ(hashesOf(ledger->findNodesBetween(b2, {})),
            (std::vector<std::string>{hex64('c'), hex64('b'), hex64('a')}));
  // The target is part of the result. The ledger hands out its own copy of a stored block, so b1
  // cannot be matched by pointer.
  EXPECT_EQ(hashesOf(ledger->findNodesBetween(b2, {b1})),
            (std::vector<std::string>{hex64('c'), hex64('b')}));
  // The start block is checked against the targets too, so the walk ends at once and never reaches
  // the other target.
  EXPECT_EQ(hashesOf(ledger->findNodesBetween(b2, {g, b2})),
            (std::vector<std::string>{hex64('c')}));
  const auto path = ledger->findNodesBetween(b2, {});
  // The first entry is the very object passed in, not the ledger's copy of it.
  EXPECT_EQ(path.front(), b2);
  // A block that is not stored itself still leads to its stored ancestry.
  auto loose = makeBlock(4, 4, hex64('c'), 400, hex64('d'));
  EXPECT_EQ(hashesOf(ledger->findNodesBetween(loose, {b1})),
            (std::vector<std::string>{hex64('d'), hex64('c'), hex64('b')}));
}

TEST_F(MemoryLedger, FindNodesBetweenStopsOnAParentLoop) {
  // Height 1 is stored without a parent check, so a block can name itself.
  auto self = makeBlock(1, 4, hex64('e'), 100, hex64('e'));
  ASSERT_TRUE(ledger->storageNewBlock(self));
  auto child = makeBlock(2, 5, hex64('e'), 200, hex64('f'));
  ASSERT_TRUE(ledger->storageNewBlock(child));
  // The block that names itself as parent is listed once; a walk that followed parents without
  // noticing the repeat would not end.
  EXPECT_EQ(hashesOf(ledger->findNodesBetween(child, {})),
            (std::vector<std::string>{hex64('f'), hex64('e')}));
}

// The ERROR lines a dying child captured, written to its standard error on
// the way out so that the parent can match them whole.
testsupport::LogCapture* g_childLog = nullptr;
// Runs as an exit handler. The capture it reads is a local of the death-test statement, but exit()
// does not unwind the stack, so that object is still alive. The count comes first so that the
// pattern can rule out a third line.
void printChildErrorLines() {
  const auto errors = g_childLog->messages(google::GLOG_ERROR);
  std::fprintf(stderr, "error lines: %zu\n", errors.size());
  for (size_t i = 0; i < errors.size(); ++i)
    std::fprintf(stderr, "[%zu] %s\n", i, errors[i].c_str());
}

TEST_F(MemoryLedger, FailedCommitLogsTwoErrorsAndExits255) {
  auto b = makeBlock(2, 2, hex64('a'), 200, hex64('b'));
  // Armed only now, after SetUp has stored the genesis block, so the first commit to fail is the
  // one inside the child.
  store->failing = true;
  EXPECT_EXIT(
      {
        testsupport::LogCapture log;
        g_childLog = &log;
        std::atexit(printChildErrorLines);
        (void)ledger->storageNewBlock(b);
      },
      testing::ExitedWithCode(255),
      "error lines: 2\n"
      "\\[0\\] Error writing to blockchain database: [^\n]*ledger_test\\.cpp.*"
      "\\[dev::db::tag_dbStatusString\\*\\] = IO error: disk full\n.*"
      "\\[1\\] Fail writing to blockchain database\\. Bombing out\\.\n");
}

TEST(Ledger, RefusesAFactoryWithoutBlocksStore) {
  auto factory = std::make_unique<DBFactory>(DatabaseKind::ReservedDisk,
                                             DatabasePaths("/nonexistent", bytes<32>()));
  factory->create();
  // A missing store and a null factory are reported by an exception the caller can catch, unlike a
  // store of another chain, which ends the process.
  EXPECT_THROW(Ledger(genesis(), std::move(factory)), dev::db::DatabaseError);
  EXPECT_THROW(Ledger(genesis(), nullptr), dev::db::DatabaseError);
}

}  // namespace

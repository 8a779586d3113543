// Behaviour shared by both stores, run against each, and the cases in which
// the two stores deliberately differ.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/LevelDB.h"
#include "db/MemoryDB.h"
#include "tests/support/TempDir.h"

namespace {

using dev::db::DatabaseError;
using dev::db::DatabaseFace;
using dev::db::LevelDB;
using dev::db::MemoryDB;

// Gives a placeholder when no comment is attached, so a missing comment shows up as a readable
// mismatch instead of a null dereference.
std::string commentOf(const DatabaseError& e) {
  const std::string* comment = boost::get_error_info<dev::core::errinfo_comment>(e);
  return comment ? *comment : "<no comment>";
}

// The test parameter: a label and a factory. The factory takes the directory even for the memory
// store, so that both kinds fit one signature.
struct StoreKind {
  std::string name;
  std::function<std::unique_ptr<DatabaseFace>(const testsupport::TempDir&)> open;
};

// GoogleTest finds this by argument-dependent lookup and prints the label where it would otherwise
// dump the bytes of the parameter.
void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }

std::unique_ptr<DatabaseFace> openLevelDB(const testsupport::TempDir& dir) {
  return std::make_unique<LevelDB>(dir / "store", LevelDB::defaultReadOptions(),
                                   LevelDB::defaultWriteOptions(), LevelDB::defaultDBOptions());
}

std::unique_ptr<DatabaseFace> openMemoryDB(const testsupport::TempDir&) {
  return std::make_unique<MemoryDB>();
}

class Stores : public testing::TestWithParam<StoreKind> {
 protected:
  // The store is opened here, not in a constructor, and GoogleTest builds a new fixture for each
  // test, so no test sees another's entries.
  void SetUp() override { store = GetParam().open(dir); }

  // Must stay above the store: members are destroyed in reverse order, so the store closes while
  // its directory object still exists.
  testsupport::TempDir dir;
  std::unique_ptr<DatabaseFace> store;
};

TEST_P(Stores, EmptyValueIsStoredAndExists) {
  store->insert("k", "");
  // lookup returns an empty string both for an empty value and for an absent key, so exists is
  // what separates the two.
  EXPECT_TRUE(store->exists("k"));
  EXPECT_EQ(store->lookup("k"), "");
}

TEST_P(Stores, AbsentKeyReadsEmptyAndDoesNotExist) {
  store->insert("present", "v");
  EXPECT_FALSE(store->exists("absent"));
  EXPECT_EQ(store->lookup("absent"), "");
}

TEST_P(Stores, InsertOverwritesAndKillRemoves) {
  store->insert("k", "first");
  store->insert("k", "second");
  EXPECT_EQ(store->lookup("k"), "second");
  store->kill("k");
  EXPECT_FALSE(store->exists("k"));
  EXPECT_EQ(store->lookup("k"), "");
}

TEST_P(Stores, KillOfAbsentKeyIsSilent) {
  store->insert("other", "v");
  EXPECT_NO_THROW(store->kill("never-stored"));
  EXPECT_EQ(store->lookup("other"), "v");
}

TEST_P(Stores, KeysAndValuesMayHoldZeroBytes) {
  // The explicit length is needed because building a string from a plain literal stops at the
  // first zero byte, which would leave just "a".
  const std::string key("a\0b", 3);
  const std::string value("\0\0x\0", 4);
  store->insert(key, value);
  EXPECT_EQ(store->lookup(key), value);
  // These two would be found if keys were cut at the zero byte, since all three would then be "a".
  EXPECT_FALSE(store->exists(std::string("a")));
  EXPECT_FALSE(store->exists(std::string("a\0c", 3)));
}

TEST_P(Stores, BatchAppliesOnlyOnCommit) {
  auto batch = store->createWriteBatch();
  batch->insert("a", "1");
  batch->insert("b", "2");
  EXPECT_FALSE(store->exists("a"));
  store->commit(std::move(batch));
  EXPECT_EQ(store->lookup("a"), "1");
  EXPECT_EQ(store->lookup("b"), "2");
}

TEST_P(Stores, LaterInsertOfSameKeyInBatchWins) {
  auto batch = store->createWriteBatch();
  batch->insert("k", "a");
  batch->insert("k", "b");
  store->commit(std::move(batch));
  EXPECT_EQ(store->lookup("k"), "b");
}

TEST_P(Stores, NullBatchIsRefused) {
  try {
    store->commit(nullptr);
    FAIL() << "commit of a null batch did not throw";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(commentOf(e), "Cannot commit null batch");
    // The store itself refuses the null batch, so there is a comment but no engine status to
    // report.
    EXPECT_EQ(boost::get_error_info<dev::db::errinfo_dbStatusCode>(e), nullptr);
  }
}

TEST_P(Stores, ForEachOnEmptyStoreNeverCalls) {
  int calls = 0;
  store->forEach([&](std::string, std::string) {
    ++calls;
    return true;
  });
  EXPECT_EQ(calls, 0);
}

TEST_P(Stores, ForEachVisitsEveryEntryOnce) {
  const std::map<std::string, std::string> entries{{"a", "1"}, {"b", ""}, {"c", "3"}};
  for (const auto& e : entries) store->insert(e.first, e.second);
  std::map<std::string, std::string> seen;
  store->forEach([&](std::string key, std::string value) {
    // emplace reports false in its second member when the key is already in the map, which catches
    // a repeated visit that the final map comparison could not see.
    EXPECT_TRUE(seen.emplace(key, value).second) << key << " visited twice";
    return true;
  });
  EXPECT_EQ(seen, entries);
}

TEST_P(Stores, ForEachStopsAtFirstFalse) {
  for (std::string k : {"a", "b", "c"}) store->insert(k, "v");
  int calls = 0;
  store->forEach([&](std::string, std::string) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
}

TEST_P(Stores, ForEachWithEmptyFunctionThrowsAtFirstEntry) {
  // An empty std::function fails only when it is called, and an empty store never calls it. With
  // one entry stored, the call throws std::bad_function_call.
  EXPECT_NO_THROW(store->forEach(nullptr));
  store->insert("k", "v");
  EXPECT_THROW(store->forEach(nullptr), std::bad_function_call);
}

TEST_P(Stores, StoreStaysUsableWhenCallbackThrows) {
  store->insert("k", "v");
  EXPECT_THROW(store->forEach(
                   [](std::string, std::string) -> bool { throw std::runtime_error("callback"); }),
               std::runtime_error);
  // The memory store's lock and the engine iterator are released.
  store->insert("k2", "v2");
  EXPECT_EQ(store->lookup("k2"), "v2");
}

INSTANTIATE_TEST_SUITE_P(BothKinds, Stores,
                         testing::Values(StoreKind{"LevelDB", openLevelDB},
                                         StoreKind{"MemoryDB", openMemoryDB}),
                         [](const testing::TestParamInfo<StoreKind>& info) {
                           // The label becomes the test name's suffix, so it must be unique and
                           // made of characters GoogleTest accepts in a name.
                           return info.param.name;
                         });

// Where the two stores differ.

TEST(StoresDiffer, LevelDBBatchKillAfterInsertDeletesTheKey) {
  testsupport::TempDir dir;
  auto store = openLevelDB(dir);
  store->insert("k", "old");
  auto batch = store->createWriteBatch();
  batch->insert("k", "new");
  // The engine applies batch operations in order: the put of "new" comes first, then the deletion,
  // which also hides the "old" value stored earlier.
  batch->kill("k");
  store->commit(std::move(batch));
  EXPECT_FALSE(store->exists("k"));
}

TEST(StoresDiffer, MemoryDBBatchKillOnlyDropsThePendingInsert) {
  MemoryDB store;
  store.insert("k", "old");
  auto batch = store.createWriteBatch();
  batch->insert("k", "new");
  // This takes back the pending insert of "new", so the commit has nothing to write for "k" and
  // the stored "old" remains. The next kill shows that a key with no pending insert is accepted
  // too.
  batch->kill("k");
  batch->kill("other");
  store.commit(std::move(batch));
  EXPECT_EQ(store.lookup("k"), "old");
}

TEST(StoresDiffer, MemoryDBBatchKillNeverRemovesFromStore) {
  MemoryDB store;
  store.insert("k", "v");
  auto batch = store.createWriteBatch();
  // Nothing is pending for "k", so the commit leaves the stored "v" alone. Removing a key from
  // this store takes a direct kill, not a batched one.
  batch->kill("k");
  store.commit(std::move(batch));
  EXPECT_EQ(store.lookup("k"), "v");
}

TEST(StoresDiffer, ForeignBatchIsRefusedWithTheCommittingStoresComment) {
  testsupport::TempDir dir;
  std::unique_ptr<DatabaseFace> level = openLevelDB(dir);
  std::unique_ptr<DatabaseFace> memory = openMemoryDB(dir);
  struct Case {
    DatabaseFace* committer;
    DatabaseFace* creator;
    std::string comment;
  };
  // The two cases swap the roles, and the expected comment names the store that commits, not the
  // one that made the batch.
  for (const Case& c :
       {Case{level.get(), memory.get(), "Invalid batch type passed to LevelDB::commit"},
        Case{memory.get(), level.get(), "Invalid batch type passed to MemoryDB::commit"}}) {
    auto batch = c.creator->createWriteBatch();
    batch->insert("k", "v");
    try {
      c.committer->commit(std::move(batch));
      // Unlike FAIL, this does not return from the test, so the second pairing still runs.
      ADD_FAILURE() << "no throw for " << c.comment;
    } catch (const DatabaseError& e) {
      EXPECT_EQ(commentOf(e), c.comment);
    }
    // The refusal must leave both sides unchanged: nothing reaches the committer, and the
    // creator's batch was never applied to its own store.
    EXPECT_FALSE(c.committer->exists("k"));
    EXPECT_FALSE(c.creator->exists("k"));
  }
}

TEST(StoresDiffer, LevelDBVisitsKeysInBytewiseOrder) {
  testsupport::TempDir dir;
  auto store = openLevelDB(dir);
  // The insertion order differs from the expected order, so the result cannot pass by accident.
  // "\xff" shows that bytes compare as unsigned: as a signed char it would be -1 and sort first.
  for (std::string k : std::vector<std::string>{"b", "a", "B", "\xff", "ab"})
    store->insert(k, "v" + k);
  std::vector<std::string> keys;
  store->forEach([&](std::string key, std::string value) {
    EXPECT_EQ(value, "v" + key);
    keys.push_back(key);
    return true;
  });
  // "B" is 0x42 and "a" is 0x61, so upper case comes first; "a" precedes "ab" because it is a
  // prefix of it, and 0xff comes last.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b", "\xff"}));
}

}  // namespace

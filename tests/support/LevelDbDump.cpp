/*
 * Opens a LevelDB directory, copies its entries into a map in one pass of an iterator, and closes
 * it again on return.
 */
#include "tests/support/LevelDbDump.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <memory>

namespace testsupport {

LevelDbContents readLevelDb(const boost::filesystem::path& dir) {
  leveldb::DB* raw = nullptr;
  const leveldb::Status s = leveldb::DB::Open(leveldb::Options(), dir.string(), &raw);
  EXPECT_TRUE(s.ok()) << s.ToString();
  std::unique_ptr<leveldb::DB> db(raw);
  LevelDbContents out;
  if (!db) return out;
  // Declared after db so that it is destroyed first: LevelDB requires iterators to be gone before
  // their database is deleted.
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next())
    out[it->key().ToString()] = it->value().ToString();
  return out;
}

}  // namespace testsupport

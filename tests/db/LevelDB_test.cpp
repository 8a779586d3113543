// The LevelDB store: opening, default options, and how engine failures are
// reported. Engine read and write failures are injected through an Env.
#include "db/LevelDB.h"

#include <gtest/gtest.h>
#include <leveldb/env.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "tests/support/TempDir.h"

namespace {

using dev::db::DatabaseError;
using dev::db::DatabaseStatus;
using dev::db::LevelDB;

// Returns an owning handle, and the database stays open for as long as that handle lives. A caller
// that drops the result closes the store at the end of the statement, which several tests use to
// leave a database on disk.
std::unique_ptr<LevelDB> openStore(const boost::filesystem::path& path,
                                   leveldb::Options options = LevelDB::defaultDBOptions()) {
  return std::make_unique<LevelDB>(path, LevelDB::defaultReadOptions(),
                                   LevelDB::defaultWriteOptions(), options);
}

// What a DatabaseError carries, with "<none>" for an absent entry.
struct Carried {
  // The numeric status in decimal, so an IOError reads "5".
  std::string code;
  std::string text;
  std::string path;
};

Carried carriedBy(const DatabaseError& e) {
  const auto* code = boost::get_error_info<dev::db::errinfo_dbStatusCode>(e);
  const auto* text = boost::get_error_info<dev::db::errinfo_dbStatusString>(e);
  const auto* path = boost::get_error_info<dev::core::errinfo_path>(e);
  return {code ? std::to_string(static_cast<uint32_t>(*code)) : "<none>", text ? *text : "<none>",
          path ? *path : "<none>"};
}

// Runs `op`, which must throw a DatabaseError, and returns what it carries.
template <typename Op>
Carried failureOf(Op op) {
  // Only DatabaseError is caught. Any other exception type leaves this function and fails the test
  // through GoogleTest, so the helper also checks the type thrown.
  try {
    op();
  } catch (const DatabaseError& e) {
    return carriedBy(e);
  }
  ADD_FAILURE() << "no DatabaseError thrown";
  return {};
}

// An Env whose table reads or log/table writes fail with a chosen status.
class FaultyEnv : public leveldb::EnvWrapper {
 public:
  // Calls that are not overridden here go straight to the default Env, so locking, renaming and
  // directory work behave normally.
  FaultyEnv() : EnvWrapper(leveldb::Env::Default()) {}

  // Files ask the env for the current fault on each call, so a change also affects files the
  // engine has already opened. Passing an OK status switches the fault off again.
  void failReads(leveldb::Status s) { set(m_readFault, s); }
  void failWrites(leveldb::Status s) { set(m_writeFault, s); }
  leveldb::Status readFault() const { return get(m_readFault); }
  leveldb::Status writeFault() const { return get(m_writeFault); }

  leveldb::Status NewRandomAccessFile(const std::string& name,
                                      leveldb::RandomAccessFile** result) override {
    leveldb::Status s = target()->NewRandomAccessFile(name, result);
    // The wrapper takes ownership of the real file and replaces it in the out parameter. This
    // happens only on success, because a failed open leaves no file to wrap.
    if (s.ok()) *result = new Reader(*result, this);
    return s;
  }

  leveldb::Status NewWritableFile(const std::string& name,
                                  leveldb::WritableFile** result) override {
    leveldb::Status s = target()->NewWritableFile(name, result);
    if (s.ok()) *result = new Writer(*result, this);
    return s;
  }

 private:
  class Reader : public leveldb::RandomAccessFile {
   public:
    Reader(leveldb::RandomAccessFile* file, const FaultyEnv* env) : m_file(file), m_env(env) {}
    leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                         char* scratch) const override {
      // The fault is copied once and then tested, so the status returned is the one that was
      // checked even if another thread changes it meanwhile.
      leveldb::Status fault = m_env->readFault();
      if (!fault.ok()) return fault;
      return m_file->Read(offset, n, result, scratch);
    }

   private:
    std::unique_ptr<leveldb::RandomAccessFile> m_file;
    // Not owned: the env must outlive the files it hands out, and so the store that holds them.
    const FaultyEnv* m_env;
  };

  class Writer : public leveldb::WritableFile {
   public:
    Writer(leveldb::WritableFile* file, const FaultyEnv* env) : m_file(file), m_env(env) {}
    // Append is the only faulted call. Close, Flush and Sync still reach the real file, so an
    // injected failure arises from adding data and not from closing or syncing.
    leveldb::Status Append(const leveldb::Slice& data) override {
      leveldb::Status fault = m_env->writeFault();
      if (!fault.ok()) return fault;
      return m_file->Append(data);
    }
    leveldb::Status Close() override { return m_file->Close(); }
    leveldb::Status Flush() override { return m_file->Flush(); }
    leveldb::Status Sync() override { return m_file->Sync(); }

   private:
    std::unique_ptr<leveldb::WritableFile> m_file;
    const FaultyEnv* m_env;
  };

  // The engine may use the env from its background thread while a test changes the fault. A Status
  // is not safe to assign and copy at the same time, so both go through the mutex.
  void set(leveldb::Status& slot, leveldb::Status s) {
    std::lock_guard<std::mutex> lock(m_mutex);
    slot = s;
  }
  // Returns a copy made under the lock; a reference would be read after the lock was released.
  leveldb::Status get(const leveldb::Status& slot) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return slot;
  }

  // Mutable so that the const getters, called from the const Read, can lock it.
  mutable std::mutex m_mutex;
  leveldb::Status m_readFault;
  leveldb::Status m_writeFault;
};

TEST(LevelDB, DefaultOptionsAreTheEngineDefaultsExceptCreateAndOpenFiles) {
  leveldb::ReadOptions read = LevelDB::defaultReadOptions();
  EXPECT_FALSE(read.verify_checksums);
  EXPECT_TRUE(read.fill_cache);
  EXPECT_EQ(read.snapshot, nullptr);
  EXPECT_FALSE(LevelDB::defaultWriteOptions().sync);

  leveldb::Options options = LevelDB::defaultDBOptions();
  // A default-constructed Options supplies the expected values, so these comparisons follow the
  // linked engine version instead of fixed numbers.
  const leveldb::Options engine;
  EXPECT_TRUE(options.create_if_missing);
  EXPECT_EQ(options.max_open_files, 256);
  EXPECT_FALSE(options.error_if_exists);
  EXPECT_EQ(options.block_cache, nullptr);
  EXPECT_EQ(options.filter_policy, nullptr);
  EXPECT_EQ(options.compression, engine.compression);
  EXPECT_EQ(options.write_buffer_size, engine.write_buffer_size);
  EXPECT_EQ(options.block_size, engine.block_size);
  EXPECT_EQ(options.env, engine.env);
}

TEST(LevelDB, OpenCreatesMissingDirectoriesAndAnEmptyDatabase) {
  testsupport::TempDir dir;
  const boost::filesystem::path path = dir / "a" / "b" / "c";
  auto store = openStore(path);
  EXPECT_TRUE(boost::filesystem::is_directory(path));
  // The engine writes CURRENT when it creates a database, so its presence shows that more than the
  // directories was made.
  EXPECT_TRUE(boost::filesystem::exists(path / "CURRENT"));
  int entries = 0;
  // The comma operator counts the entry and then yields true, which asks forEach to go on.
  store->forEach([&](std::string, std::string) { return ++entries, true; });
  EXPECT_EQ(entries, 0);
}

TEST(LevelDB, ContentsSurviveReopening) {
  testsupport::TempDir dir;
  // The unnamed store is destroyed at the end of this statement. That closes the database and
  // releases its lock, without which the next open would be refused.
  openStore(dir / "db")->insert("k", "v");
  auto store = openStore(dir / "db");
  EXPECT_EQ(store->lookup("k"), "v");
}

TEST(LevelDB, OpenOfAHeldDirectoryNamesTheDirectory) {
  testsupport::TempDir dir;
  const boost::filesystem::path path = dir / "db";
  // Keeping this handle alive holds the engine's lock on the directory. The second open comes from
  // the same process, hence the "already held by process" text.
  auto holder = openStore(path);
  try {
    openStore(path);
    FAIL() << "second open did not throw";
  } catch (const DatabaseError& e) {
    Carried c = carriedBy(e);
    EXPECT_EQ(c.code, "5");
    EXPECT_EQ(c.text, "IO error: lock " + path.string() + "/LOCK: already held by process");
    EXPECT_EQ(c.path, path.string());
    const std::string what = e.what();
    EXPECT_NE(what.find(path.string()), std::string::npos) << what;
    EXPECT_NE(what.find("already held by process"), std::string::npos) << what;
  }
  // The first handle is untouched.
  holder->insert("k", "v");
  EXPECT_EQ(holder->lookup("k"), "v");
}

TEST(LevelDB, RefusedOpensMapTheEngineStatus) {
  testsupport::TempDir dir;
  const boost::filesystem::path existing = dir / "existing";
  const boost::filesystem::path corrupt = dir / "corrupt";
  const boost::filesystem::path underFile = dir / "file" / "db";
  // Both stores are closed at once, leaving valid databases that can be reopened or damaged below.
  openStore(existing);
  openStore(corrupt);
  // CURRENT must end with a newline, and this content lacks one. The temporary stream is closed at
  // the end of the statement, so the bytes are on file before the open that reads them.
  std::ofstream(corrupt.string() + "/CURRENT", std::ios::trunc) << "MANIFEST-000001";
  // A regular file now stands where underFile needs a parent directory, so "file/db" cannot be
  // created.
  std::ofstream((dir / "file").string()) << "not a directory";

  leveldb::Options errorIfExists = LevelDB::defaultDBOptions();
  errorIfExists.error_if_exists = true;

  Carried c = failureOf([&] { openStore(existing, errorIfExists); });
  EXPECT_EQ(c.code, "6");
  EXPECT_EQ(c.text,
            "Invalid argument: " + existing.string() + ": exists (error_if_exists is true)");
  EXPECT_EQ(c.path, existing.string());

  c = failureOf([&] { openStore(corrupt); });
  EXPECT_EQ(c.code, "2");
  EXPECT_EQ(c.text, "Corruption: CURRENT file does not end with newline");
  EXPECT_EQ(c.path, corrupt.string());

  c = failureOf([&] { openStore(underFile); });
  EXPECT_EQ(c.code, "5");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message is not pinned down.
  EXPECT_EQ(c.text.rfind("IO error: ", 0), 0u) << c.text;
  EXPECT_EQ(c.path, underFile.string());

  // A path the file system cannot even look up (a name above the 255-byte
  // limit) is a DatabaseError too, not a file-system exception.
  const boost::filesystem::path tooLong = dir / std::string(300, 'n') / "db";
  c = failureOf([&] { openStore(tooLong); });
  EXPECT_EQ(c.code, "5");
  EXPECT_EQ(c.text.rfind("IO error: ", 0), 0u) << c.text;
  EXPECT_EQ(c.path, tooLong.string());
}

TEST(LevelDB, FailingReadsCarryStatusButNoPath) {
  testsupport::TempDir dir;
  // Declared before the store so that it is destroyed after it; the engine keeps using the env
  // until the store has closed.
  FaultyEnv env;
  leveldb::Options options = LevelDB::defaultDBOptions();
  options.env = &env;
  openStore(dir / "db", options)->insert("k", "v");
  // Reopening moves the entry from the log into a table file, which the
  // reads below must fetch through the env.
  auto store = openStore(dir / "db", options);

  struct Case {
    leveldb::Status fault;
    std::string code;
    std::string text;
  };
  // NotSupported and InvalidArgument share code 6, so only the text tells them apart. IOError
  // gives 5 and Corruption gives 2.
  const Case cases[] = {
      {leveldb::Status::IOError("injected read"), "5", "IO error: injected read"},
      {leveldb::Status::Corruption("injected read"), "2", "Corruption: injected read"},
      {leveldb::Status::NotSupported("injected read"), "6", "Not implemented: injected read"},
      {leveldb::Status::InvalidArgument("injected read"), "6", "Invalid argument: injected read"},
  };
  // One store serves all four cases. A failed read caches no block, so each new fault is met by
  // the next lookup.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    env.failReads(c.fault);
    Carried got = failureOf([&] { store->lookup("k"); });
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.text, c.text);
    // The path entry accompanies failed opens; a failed read on an open store carries the engine's
    // code and text alone.
    EXPECT_EQ(got.path, "<none>");
    got = failureOf([&] { store->exists("k"); });
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.path, "<none>");
  }
  env.failReads(leveldb::Status::OK());
  // The same handle reads the value once the fault is cleared, so a read failure does not leave
  // the store unusable.
  EXPECT_EQ(store->lookup("k"), "v");
}

TEST(LevelDB, FailingWritesCarryStatusButNoPathAndChangeNothing) {
  struct Case {
    std::string name;
    // Each case supplies one write operation, run first under the fault and judged afterwards by
    // what the store contains.
    std::function<void(LevelDB&)> write;
  };
  const Case cases[] = {
      {"insert", [](LevelDB& s) { s.insert("new", "v"); }},
      {"kill", [](LevelDB& s) { s.kill("old"); }},
      {"commit",
       [](LevelDB& s) {
         auto batch = s.createWriteBatch();
         batch->insert("new", "v");
         batch->kill("old");
         // The batch is moved because commit takes ownership of it.
         s.commit(std::move(batch));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory, env and store per case keep one failed write from influencing the next.
    // The env again comes before the store, so it outlives it.
    testsupport::TempDir dir;
    FaultyEnv env;
    leveldb::Options options = LevelDB::defaultDBOptions();
    options.env = &env;
    auto store = openStore(dir / "db", options);
    // Written before the fault is set, which gives the kill and commit cases an existing key they
    // could wrongly remove.
    store->insert("old", "kept");
    env.failWrites(leveldb::Status::IOError("injected write"));
    Carried got = failureOf([&] { c.write(*store); });
    EXPECT_EQ(got.code, "5");
    EXPECT_EQ(got.text, "IO error: injected write");
    EXPECT_EQ(got.path, "<none>");
    env.failWrites(leveldb::Status::OK());
    // Both keys are checked in every case. For commit this shows that the batch fails as a whole:
    // "new" was not added and "old" was not deleted.
    EXPECT_FALSE(store->exists("new"));
    EXPECT_EQ(store->lookup("old"), "kept");
  }
}

}  // namespace

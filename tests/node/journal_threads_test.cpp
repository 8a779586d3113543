// The transaction journal under concurrent appends: callers share group
// writes, and the background rewrite keeps every record appended while it
// runs.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "node/TxJournal.h"
#include "tests/support/TempDir.h"

namespace {

using dev::core::Transaction;
using dev::node::TxJournal;
using dev::utils::bytes;
using Transactions = std::vector<std::shared_ptr<Transaction>>;

std::shared_ptr<Transaction> numbered(uint32_t n) {
  auto t = std::make_shared<Transaction>();
  t->timestamp = 1000 + n;
  t->hash[0] = static_cast<unsigned char>(n);
  t->hash[1] = static_cast<unsigned char>(n >> 8);
  t->hash[2] = static_cast<unsigned char>(n >> 16);
  return t;
}

std::multiset<bytes<32>> hashesOf(const Transactions& transactions) {
  std::multiset<bytes<32>> out;
  for (const auto& t : transactions) out.insert(t->hash);
  return out;
}

TEST(JournalThreads, ConcurrentAppendsAreAllOnDiskAndShareWrites) {
  testsupport::TempDir dir;
  constexpr uint32_t threads = 8;
  constexpr uint32_t perThread = 60;
  std::multiset<bytes<32>> expected;
  {
    TxJournal journal(dir / "j", 100000);
    journal.start({}, [](const bytes<32>&) { return false; });
    std::vector<std::thread> workers;
    std::atomic<uint32_t> refused{0};
    for (uint32_t w = 0; w < threads; ++w) {
      workers.emplace_back([&, w] {
        for (uint32_t i = 0; i < perThread; ++i)
          if (!journal.append({numbered(w * perThread + i)})) ++refused;
      });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(refused.load(), 0u);
    EXPECT_EQ(journal.stats().records, threads * perThread);
    EXPECT_EQ(journal.stats().appended, threads * perThread);
    EXPECT_LE(journal.stats().syncs, threads * perThread);
    EXPECT_GE(journal.stats().syncs, 1u);
  }
  for (uint32_t n = 0; n < threads * perThread; ++n) expected.insert(numbered(n)->hash);
  TxJournal reopened(dir / "j", 100000, false);
  const dev::node::JournalRecovery recovery = reopened.recover();
  EXPECT_FALSE(recovery.cutTail);
  EXPECT_EQ(hashesOf(recovery.transactions), expected);
}

TEST(JournalThreads, BackgroundRewriteKeepsWhatIsAppendedMeanwhile) {
  testsupport::TempDir dir;
  std::mutex mutex;
  std::set<bytes<32>> committed;
  auto isCommitted = [&](const bytes<32>& h) {
    std::lock_guard<std::mutex> lock(mutex);
    return committed.count(h) != 0;
  };
  constexpr uint32_t total = 3000;
  constexpr size_t bound = 64;
  {
    TxJournal journal(dir / "j", bound);
    journal.start({}, isCommitted);
    std::thread appender([&] {
      for (uint32_t n = 0; n < total; ++n) ASSERT_TRUE(journal.append({numbered(n)}));
    });
    std::thread committer([&] {
      // Every even number commits, some time after it was appended.
      for (uint32_t n = 0; n < total; n += 2) {
        while (journal.stats().appended <= n) std::this_thread::yield();
        {
          std::lock_guard<std::mutex> lock(mutex);
          committed.insert(numbered(n)->hash);
        }
        journal.noteCommitted(1);
      }
    });
    appender.join();
    committer.join();
    // The rewrites ran on the journal's thread; at least one was forced by
    // the record bound, which the odd records alone pass.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (journal.stats().compactions == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(journal.stats().compactions, 1u);
    EXPECT_LT(journal.stats().records, total);
  }
  TxJournal reopened(dir / "j", bound, false);
  const Transactions back = reopened.recover().transactions;
  std::set<bytes<32>> live;
  for (const auto& t : back) {
    EXPECT_TRUE(live.insert(t->hash).second) << "a second copy";
  }
  // Every odd record is still there; committed ones may be, until the next
  // rewrite.
  for (uint32_t n = 1; n < total; n += 2) EXPECT_EQ(live.count(numbered(n)->hash), 1u) << n;
}

}  // namespace

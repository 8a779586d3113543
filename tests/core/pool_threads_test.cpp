// The pools under contention: adders and poppers on three threads; every item
// comes out exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Pool.h"
#include "core/Transaction.h"

namespace {

using dev::core::Pool;
using dev::core::PoolAddResult;
using dev::core::Transaction;

// Writes n into the first four hash bytes, lowest byte first, so that different numbers give
// different hashes: 20000, or 0x4e20, becomes 20 4e 00 00.
std::shared_ptr<Transaction> numbered(uint32_t n) {
  auto t = std::make_shared<Transaction>();
  auto hash = t->hash;
  for (int i = 0; i < 4; ++i) hash.data()[i] = static_cast<uint8_t>(n >> (8 * i));
  t->hash = hash;
  return t;
}

uint32_t numberOf(const Transaction& t) {
  uint32_t n = 0;
  // The cast comes before the shift because a byte promoted to int could be shifted into the sign
  // bit.
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(t.hash.data()[i]) << (8 * i);
  return n;
}

TEST(PoolThreads, EveryItemComesOutExactlyOnceUnderThreeThreads) {
  constexpr uint32_t c_perAdder = 20000;
  Pool<Transaction> pool(nullptr, 1000);  // small, so adders meet a full pool
  std::vector<std::atomic<int>> seen(2 * c_perAdder);
  std::atomic<int> addersDone{0};

  auto adder = [&](uint32_t first) {
    for (uint32_t n = first; n < first + c_perAdder;) {
      PoolAddResult r = pool.addItem(numbered(n));
      ASSERT_NE(r, PoolAddResult::Known);
      if (r == PoolAddResult::Added)
        ++n;  // Full: try again after the popper made room
      else
        std::this_thread::yield();
    }
    ++addersDone;
  };
  std::thread popper([&] {
    while (true) {
      // Must be read before popping. Read afterwards, an item added between an empty pop and the
      // check would stay in the pool.
      const bool finished = addersDone.load() == 2;
      auto items = pool.popItems(64);
      for (const auto& t : items) ++seen[numberOf(*t)];
      if (finished && items.empty()) break;
    }
  });
  // The adders cover 0 to 19999 and 20000 to 39999, so no hash is offered twice.
  std::thread a(adder, 0);
  std::thread b(adder, c_perAdder);
  a.join();
  b.join();
  popper.join();

  EXPECT_EQ(pool.size(), 0u);
  for (uint32_t n = 0; n < 2 * c_perAdder; ++n) ASSERT_EQ(seen[n].load(), 1) << n;
}

}  // namespace

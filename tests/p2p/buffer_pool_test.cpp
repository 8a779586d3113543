// Recycled arrays for large messages: arrays below c_pooledMinBytes are not
// kept; kept arrays are reused for requests they fit without wasting more
// than half; the pool keeps at most c_poolMaxBuffers arrays and
// c_poolMaxBytes bytes.
#include "p2p/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace dev::p2p;

struct BufferPool : ::testing::Test {
  void SetUp() override { trimPooledBuffers(); }
  void TearDown() override { trimPooledBuffers(); }
};

TEST_F(BufferPool, OnlyArraysFromTheMinimumAreKept) {
  struct Case {
    size_t size;
    size_t kept;
  };
  const std::vector<Case> cases = {{0, 0},
                                   {100, 0},
                                   {c_pooledMinBytes - 1, 0},
                                   {c_pooledMinBytes, c_pooledMinBytes},
                                   // Rounded up to whole 64 KiB.
                                   {c_pooledMinBytes + 1, 2 * c_pooledMinBytes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    trimPooledBuffers();
    {
      auto b = pooledBuffer(c.size);
      ASSERT_NE(b, nullptr);
      if (c.size > 0) std::memset(b.get(), 0xab, c.size);
    }
    EXPECT_EQ(pooledBytes(), c.kept);
  }
}

TEST_F(BufferPool, KeptArrayServesRequestsItFitsWithinTwice) {
  uint8_t* first = nullptr;
  {
    auto b = pooledBuffer(1u << 20);
    first = b.get();
  }
  ASSERT_EQ(pooledBytes(), 1u << 20);
  // Half of the capacity fits; less than half does not, nor does more than
  // the capacity.
  {
    auto small = pooledBuffer((1u << 19) - 1);
    EXPECT_NE(small.get(), first);
    auto large = pooledBuffer((1u << 20) + 1);
    EXPECT_NE(large.get(), first);
    EXPECT_EQ(pooledBytes(), 1u << 20);
    auto half = pooledBuffer(1u << 19);
    EXPECT_EQ(half.get(), first);
    EXPECT_EQ(pooledBytes(), 0u);
  }
}

TEST_F(BufferPool, CountBoundAtTheLimitAndOnePast) {
  for (size_t count : {c_poolMaxBuffers, c_poolMaxBuffers + 1}) {
    SCOPED_TRACE(count);
    trimPooledBuffers();
    std::vector<std::shared_ptr<uint8_t>> held;
    for (size_t i = 0; i < count; ++i) held.push_back(pooledBuffer(c_pooledMinBytes));
    held.clear();
    EXPECT_EQ(pooledBytes(), c_poolMaxBuffers * c_pooledMinBytes);
  }
}

TEST_F(BufferPool, ByteBoundAtTheLimitAndOnePast) {
  constexpr size_t c_size = c_poolMaxBytes / 4;
  std::vector<std::shared_ptr<uint8_t>> held;
  for (int i = 0; i < 5; ++i) held.push_back(pooledBuffer(c_size));
  held.clear();
  EXPECT_EQ(pooledBytes(), c_poolMaxBytes);
  trimPooledBuffers();
  EXPECT_EQ(pooledBytes(), 0u);
}

TEST_F(BufferPool, ThreadsTakeAndReleaseConcurrently) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        const size_t n = c_pooledMinBytes * static_cast<size_t>(1 + (i + t) % 5);
        auto b = pooledBuffer(n);
        b.get()[0] = static_cast<uint8_t>(i);
        b.get()[n - 1] = static_cast<uint8_t>(t);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(pooledBytes(), c_poolMaxBytes);
}

}  // namespace

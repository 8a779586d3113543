#include "utils/RingBuffer.h"

#include <gtest/gtest.h>

#include <vector>

using dev::utils::RingBuffer;

namespace {

std::vector<uint8_t> seq(uint8_t from, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
  return v;
}

std::vector<uint8_t> take(const std::unique_ptr<uint8_t[]>& p, size_t n) {
  return std::vector<uint8_t>(p.get(), p.get() + n);
}

// A ring of capacity 8 holding 6 bytes at indices 5..7 and 0..2.
RingBuffer wrappedRing() {
  RingBuffer r(8);
  EXPECT_TRUE(r.write(seq(100, 5).data(), 5));  // indices 0..4
  r.read(5);                                    // head 5
  EXPECT_TRUE(r.write(seq(1, 6).data(), 6));    // 3 bytes at 5..7, 3 at 0..2
  return r;
}

TEST(RingBuffer, StartsEmpty) {
  RingBuffer r(8);
  EXPECT_EQ(r.size(), 0u);
  EXPECT_EQ(r.capacity(), 8u);
  EXPECT_EQ(r.freeSpace(), 8u);
  EXPECT_FALSE(r.full());
}

TEST(RingBuffer, WrapAroundWriteFillsAndReadReturnsInOrder) {
  RingBuffer r = wrappedRing();
  ASSERT_EQ(r.head(), 5u);
  ASSERT_EQ(r.tail(), 3u);
  ASSERT_EQ(r.size(), 6u);

  ASSERT_TRUE(r.write(seq(7, 2).data(), 2));  // indices 3 and 4
  EXPECT_EQ(r.tail(), 5u);
  EXPECT_TRUE(r.full());
  EXPECT_EQ(r.size(), 8u);
  EXPECT_EQ(r.freeSpace(), 0u);

  auto all = r.read(8);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(take(all, 8), seq(1, 8));
  EXPECT_EQ(r.size(), 0u);
  EXPECT_FALSE(r.full());
  EXPECT_EQ(r.head(), 5u);
}

TEST(RingBuffer, GetPeeksAcrossTheWrap) {
  RingBuffer r = wrappedRing();
  auto first4 = r.get(4);
  ASSERT_NE(first4, nullptr);
  EXPECT_EQ(take(first4, 4), seq(1, 4));
  EXPECT_EQ(r.size(), 6u);
  EXPECT_EQ(r.front(), 1);
  auto part = r.read(4);
  EXPECT_EQ(take(part, 4), seq(1, 4));
  EXPECT_EQ(r.head(), 1u);
  EXPECT_EQ(take(r.read(2), 2), seq(5, 2));
}

TEST(RingBuffer, GetAndReadBeyondSizeReturnNullAndConsumeNothing) {
  RingBuffer r = wrappedRing();
  EXPECT_EQ(r.get(7), nullptr);
  EXPECT_EQ(r.read(7), nullptr);
  EXPECT_EQ(r.size(), 6u);
  EXPECT_EQ(r.head(), 5u);
  RingBuffer empty(4);
  EXPECT_EQ(empty.read(1), nullptr);
}

TEST(RingBuffer, ZeroLengthOperations) {
  RingBuffer r(8);
  EXPECT_TRUE(r.write(nullptr, 0));
  r.commitWrite(0);
  EXPECT_EQ(r.size(), 0u);
  EXPECT_FALSE(r.full());
  EXPECT_NE(r.get(0), nullptr);
  EXPECT_NE(r.read(0), nullptr);
  EXPECT_EQ(r.head(), 0u);
}

TEST(RingBuffer, WriteIsAllOrNothing) {
  RingBuffer r = wrappedRing();
  EXPECT_FALSE(r.write(seq(0, 3).data(), 3));
  EXPECT_EQ(r.size(), 6u);
  EXPECT_EQ(r.tail(), 3u);
  EXPECT_FALSE(r.full());
}

TEST(RingBuffer, CopyEndingAtStorageEndContinuesAtZero) {
  RingBuffer r(8);
  ASSERT_TRUE(r.write(seq(1, 8).data(), 8));  // tail == capacity, head 0
  EXPECT_EQ(r.tail(), 8u);
  EXPECT_FALSE(r.full());  // the indices differ; the size rule still counts 8
  EXPECT_EQ(r.size(), 8u);
  EXPECT_EQ(r.freeSpace(), 0u);
  EXPECT_EQ(r.writeSpan(), std::make_pair(static_cast<uint8_t*>(nullptr), size_t{0}));
  EXPECT_EQ(take(r.read(8), 8), seq(1, 8));  // head == capacity
  EXPECT_EQ(r.size(), 0u);
  ASSERT_TRUE(r.write(seq(20, 3).data(), 3));
  EXPECT_EQ(r.size(), 3u);
  EXPECT_EQ(r.front(), 20);
  EXPECT_EQ(take(r.read(3), 3), seq(20, 3));
}

TEST(RingBuffer, WriteSpanAndCommit) {
  RingBuffer r = wrappedRing();  // head 5, tail 3
  auto span = r.writeSpan();
  ASSERT_NE(span.first, nullptr);
  EXPECT_EQ(span.second, 2u);
  span.first[0] = 7;
  span.first[1] = 8;
  r.commitWrite(2);
  EXPECT_TRUE(r.full());
  EXPECT_EQ(r.writeSpan(), std::make_pair(static_cast<uint8_t*>(nullptr), size_t{0}));
  r.commitWrite(1);  // beyond free space: no change
  EXPECT_EQ(r.size(), 8u);
  EXPECT_EQ(take(r.read(8), 8), seq(1, 8));

  RingBuffer fresh(4);
  auto s = fresh.writeSpan();
  EXPECT_EQ(s.second, 4u);
  fresh.commitWrite(5);  // more than free: ignored
  EXPECT_EQ(fresh.size(), 0u);
}

TEST(RingBuffer, WriteSpanAtEndOfStorageContinuesAtZero) {
  RingBuffer r(8);
  ASSERT_TRUE(r.write(seq(1, 8).data(), 8));
  EXPECT_EQ(take(r.read(3), 3), seq(1, 3));  // head 3, tail 8
  auto span = r.writeSpan();
  // The free bytes are storage[0..3): the span starts there rather than
  // being an empty region at the end, so a device reader always progresses.
  ASSERT_NE(span.first, nullptr);
  EXPECT_EQ(span.second, 3u);
  span.first[0] = 9;
  span.first[1] = 10;
  r.commitWrite(2);
  EXPECT_EQ(r.tail(), 2u);
  EXPECT_EQ(r.size(), 7u);
  EXPECT_EQ(take(r.read(7), 7), seq(4, 7));
}

TEST(RingBuffer, ClearEmptiesWithoutTouchingStorage) {
  RingBuffer r = wrappedRing();
  r.clear();
  EXPECT_EQ(r.size(), 0u);
  EXPECT_EQ(r.head(), 0u);
  EXPECT_EQ(r.tail(), 0u);
  EXPECT_FALSE(r.full());
}

TEST(RingBuffer, PeekCopiesAcrossTheWrapWithoutConsuming) {
  RingBuffer r = wrappedRing();  // holds 1..6 at indices 5..7, 0..2
  uint8_t out[6] = {0};
  ASSERT_TRUE(r.peek(1, out, 4));  // 2, 3 before the wrap; 4, 5 after
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), seq(2, 4));
  ASSERT_TRUE(r.peek(4, out, 2));  // entirely after the wrap
  EXPECT_EQ(std::vector<uint8_t>(out, out + 2), seq(5, 2));
  EXPECT_TRUE(r.peek(6, out, 0));
  EXPECT_FALSE(r.peek(5, out, 2));  // one past what is held
  EXPECT_FALSE(r.peek(7, out, 0));
  EXPECT_EQ(r.size(), 6u);
  EXPECT_EQ(r.head(), 5u);
}

TEST(RingBuffer, DiscardConsumesAcrossTheWrap) {
  RingBuffer r = wrappedRing();
  EXPECT_FALSE(r.discard(7));  // more than held: no change
  EXPECT_EQ(r.size(), 6u);
  ASSERT_TRUE(r.discard(4));  // 1..3 before the wrap, 4 after it
  EXPECT_EQ(r.head(), 1u);
  EXPECT_EQ(take(r.read(2), 2), seq(5, 2));
  // Discarding from a full ring clears its full flag.
  RingBuffer full(4);
  ASSERT_TRUE(full.write(seq(1, 4).data(), 4));
  ASSERT_TRUE(full.discard(1));
  EXPECT_FALSE(full.full());
  EXPECT_EQ(full.size(), 3u);
}

}  // namespace

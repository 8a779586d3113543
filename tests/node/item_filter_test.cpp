// The item filter on its own: no false negatives, a false-positive rate under
// its bound, and both kept as the filter grows past its first planned count.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "node/ItemFilter.h"

namespace {

using dev::node::ItemFilter;
using dev::utils::bytes;

// What the filter promises for any number of items: the planned rates of all
// its Bloom filters together stay under this.
constexpr double c_falsePositiveBound = 0.01;

// Uniform 32-byte values, as SHA-256 outputs are.
std::vector<bytes<32>> randomHashes(std::mt19937_64& rng, size_t n) {
  std::vector<bytes<32>> out(n);
  for (auto& hash : out)
    for (size_t i = 0; i < 32; i += 8) {
      const uint64_t word = rng();
      for (size_t j = 0; j < 8; ++j) hash[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
  return out;
}

// Adds fresh random hashes until the filter has taken `taken` of them (a
// hash it already seems to contain is not taken); gives every hash added.
std::vector<bytes<32>> fillTo(ItemFilter& filter, std::mt19937_64& rng, uint64_t taken) {
  std::vector<bytes<32>> added;
  while (filter.count() < taken) {
    added.push_back(randomHashes(rng, 1)[0]);
    filter.add(added.back());
  }
  return added;
}

struct GrowthCase {
  uint64_t firstPlanned;
  uint64_t taken;
  size_t filters;
  double maxRate;  // what the filled filters' planned rates allow, with room for noise
};

class ItemFilterGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(ItemFilterGrowth, NeverMissesAnAddedHashAndKeepsFalsePositivesUnderTheBound) {
  const GrowthCase c = GetParam();
  std::mt19937_64 rng(20261216);
  ItemFilter filter(c.firstPlanned);
  const auto added = fillTo(filter, rng, c.taken);
  EXPECT_EQ(filter.filters(), c.filters);
  // Only hashes the growing filter already seemed to hold were not taken.
  EXPECT_LT(double(added.size() - c.taken) / double(added.size()), c.maxRate);
  for (const auto& hash : added) ASSERT_TRUE(filter.mayContain(hash)) << hash.toString(false);

  const size_t asked = 200000;
  size_t positives = 0;
  for (const auto& hash : randomHashes(rng, asked)) positives += filter.mayContain(hash) ? 1 : 0;
  const double rate = double(positives) / double(asked);
  EXPECT_LT(rate, c.maxRate);
  EXPECT_LT(rate, c_falsePositiveBound);
}

INSTANTIATE_TEST_SUITE_P(Cases, ItemFilterGrowth,
                         ::testing::Values(
                             // At the first filter's planned count: one filter at its 0.2 %.
                             GrowthCase{20000, 20000, 1, 0.003},
                             // One past it: a second filter, planned for twice as many, holds one.
                             GrowthCase{20000, 20001, 2, 0.003},
                             // 20000 + 40000 + 80000 + 160000: four full filters, 0.2 + 0.16 +
                             // 0.128 + 0.1024 = 0.59 % together.
                             GrowthCase{20000, 300000, 4, 0.0075},
                             // The default first count, filled, and one past it.
                             GrowthCase{dev::node::c_firstPlannedItems, 65536, 1, 0.003},
                             GrowthCase{dev::node::c_firstPlannedItems, 65537, 2, 0.003}));

TEST(ItemFilter, AnEmptyFilterContainsNothing) {
  std::mt19937_64 rng(7);
  const ItemFilter filter;
  for (const auto& hash : randomHashes(rng, 1000)) EXPECT_FALSE(filter.mayContain(hash));
  EXPECT_FALSE(filter.mayContain(bytes<32>()));
  EXPECT_EQ(filter.count(), 0u);
}

TEST(ItemFilter, AHashAddedTwiceCountsOnce) {
  ItemFilter filter(4);
  const bytes<32> hash("5e4f000000000000000000000000000000000000000000000000000000000001");
  EXPECT_TRUE(filter.add(hash));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(filter.add(hash)) << i;
  EXPECT_EQ(filter.count(), 1u);
  EXPECT_EQ(filter.filters(), 1u);  // the repeats did not fill the first filter
  EXPECT_TRUE(filter.mayContain(hash));
}

TEST(ItemFilter, MemoryOfTheFirstFilter) {
  // 65536 items * ln(500) / ln(2)^2 = 847,701.1 bits, rounded up to whole
  // 64-bit words: 13,246 words = 105,968 bytes, 12.94 bits per item.
  EXPECT_EQ(ItemFilter().memoryBytes(), 105968u);
  // The second filter, at 0.16 % for 131072 items: 1,756,277.8 bits =
  // 27,442 words = 219,536 bytes.
  ItemFilter filter(dev::node::c_firstPlannedItems);
  std::mt19937_64 rng(11);
  fillTo(filter, rng, dev::node::c_firstPlannedItems);
  EXPECT_EQ(filter.memoryBytes(), 105968u);
  fillTo(filter, rng, dev::node::c_firstPlannedItems + 1);
  EXPECT_EQ(filter.memoryBytes(), 105968u + 219536u);
}

}  // namespace

/*
 * Exercises ConnectionTable without sockets, to fix which connection gives way when a new one
 * arrives. A table takes a total cap and a per-address share; admit() reports whether the newcomer
 * got in, its id, and the id it pushed out, if there was one. setBusy shields a connection from
 * replacement, and setIdle puts it back at the end of the line. The last test checks the key that
 * groups addresses for the share.
 */
#include "rpc/ConnectionTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dev::rpc::addressShareKey;
using dev::rpc::ConnectionTable;

TEST(ConnectionTable, AdmitsUpToTheCapThenReplacesTheConnectionIdleTheLongest) {
  ConnectionTable table(3, 3);
  std::vector<ConnectionTable::Id> ids;
  // Each address is new here, so the share of 3 plays no part and the total cap alone decides.
  for (int i = 0; i < 3; ++i) {
    const auto admission = table.admit("a" + std::to_string(i));
    ASSERT_TRUE(admission.admitted);
    EXPECT_FALSE(admission.evicted);
    ids.push_back(admission.id);
  }
  EXPECT_EQ(table.size(), 3u);
  // The first was answered since, so the second is idle the longest.
  table.setIdle(ids[0]);
  const auto fourth = table.admit("b");
  ASSERT_TRUE(fourth.admitted);
  ASSERT_TRUE(fourth.evicted);
  EXPECT_EQ(*fourth.evicted, ids[1]);
  EXPECT_FALSE(table.contains(ids[1]));
  EXPECT_EQ(table.size(), 3u);
  // The line is now ids[2], ids[0], fourth, so the next two admissions evict in that order.
  const auto fifth = table.admit("b");
  ASSERT_TRUE(fifth.evicted);
  EXPECT_EQ(*fifth.evicted, ids[2]);
  const auto sixth = table.admit("c");
  ASSERT_TRUE(sixth.evicted);
  EXPECT_EQ(*sixth.evicted, ids[0]);
}

TEST(ConnectionTable, NeverReplacesABusyConnectionAndRefusesWhenAllAreBusy) {
  ConnectionTable table(2, 2);
  const auto first = table.admit("a");
  const auto second = table.admit("a");
  table.setBusy(first.id);
  const auto third = table.admit("b");
  ASSERT_TRUE(third.admitted);
  // The first is busy, which leaves the second as the only candidate.
  EXPECT_EQ(*third.evicted, second.id);
  table.setBusy(third.id);
  const auto fourth = table.admit("b");
  EXPECT_FALSE(fourth.admitted);
  EXPECT_FALSE(fourth.evicted);
  EXPECT_EQ(table.size(), 2u);
  // Answered, the connection may be replaced again, and is last in line.
  table.setIdle(first.id);
  // The third is still busy, so the first goes although it became idle only just now.
  const auto fifth = table.admit("c");
  ASSERT_TRUE(fifth.admitted);
  EXPECT_EQ(*fifth.evicted, first.id);
}

TEST(ConnectionTable, KeepsEachAddressToItsShare) {
  ConnectionTable table(10, 2);
  const auto a1 = table.admit("a");
  const auto b1 = table.admit("b");
  const auto a2 = table.admit("a");
  EXPECT_EQ(table.countOf("a"), 2u);
  // At its share, a third from "a" replaces a's longest idle, not b's,
  // although b's is idle longer and the cap is far.
  const auto a3 = table.admit("a");
  ASSERT_TRUE(a3.admitted);
  ASSERT_TRUE(a3.evicted);
  EXPECT_EQ(*a3.evicted, a1.id);
  EXPECT_TRUE(table.contains(b1.id));
  EXPECT_EQ(table.countOf("a"), 2u);
  // With both of a's busy, a fourth from "a" is refused; others still come.
  table.setBusy(a2.id);
  table.setBusy(a3.id);
  EXPECT_FALSE(table.admit("a").admitted);
  EXPECT_TRUE(table.admit("b").admitted);
  EXPECT_EQ(table.countOf("b"), 2u);
  table.remove(a2.id);
  table.remove(a2.id);  // twice: ignored
  // Only a3 is left, so one of a's two places is free again.
  EXPECT_EQ(table.countOf("a"), 1u);
  EXPECT_TRUE(table.admit("a").admitted);
}

TEST(ConnectionTable, BoundsAtTheLimitAndOnePast) {
  struct Case {
    size_t max;
    size_t perAddress;
    size_t opened;  // from one address, none answered
    size_t held;
    size_t evictions;
  };
  // With {8, 3, 4, 3, 1} the fourth connection exceeds the share of 3, one is evicted and 3 stay.
  // A limit of 0 refuses the newcomer and evicts nothing.
  const Case cases[] = {
      {4, 4, 4, 4, 0}, {4, 4, 5, 4, 1}, {8, 3, 3, 3, 0}, {8, 3, 4, 3, 1},
      {1, 1, 1, 1, 0}, {1, 1, 2, 1, 1}, {0, 1, 1, 0, 0}, {1, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max) + "/" + std::to_string(c.perAddress) + " opened " +
                 std::to_string(c.opened));
    ConnectionTable table(c.max, c.perAddress);
    size_t evictions = 0;
    for (size_t i = 0; i < c.opened; ++i) evictions += table.admit("x").evicted ? 1 : 0;
    EXPECT_EQ(table.size(), c.held);
    EXPECT_EQ(evictions, c.evictions);
  }
}

TEST(ConnectionTable, CountsIpv6AddressesPerSlash64) {
  // An IPv4-mapped address shares the key of its IPv4 form, IPv6 keeps its first four groups, and
  // text that does not parse is its own key.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::1", "::/64"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(addressShareKey(c.first), c.second) << c.first;
}

}  // namespace

// The bounded memories of peer IDs and reported equivocations, at their
// bounds and one past.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "node/PeerMemory.h"

namespace {

using dev::node::c_maxReportedEquivocations;
using dev::node::c_maxSeenPeers;
using dev::node::insertBounded;
using dev::node::rememberSession;

TEST(PeerMemory, SeenSessionsStopAtTheBoundAndMakeRoomWhenOneEnds) {
  ASSERT_EQ(c_maxSeenPeers, 1024u);
  std::unordered_map<std::string, std::weak_ptr<int>> seen;
  std::vector<std::shared_ptr<int>> alive;
  for (size_t i = 0; i < c_maxSeenPeers; ++i) {
    alive.push_back(std::make_shared<int>(static_cast<int>(i)));
    ASSERT_TRUE(rememberSession(seen, "id" + std::to_string(i), alive.back())) << i;
  }
  EXPECT_EQ(seen.size(), c_maxSeenPeers);
  // One past the bound, every session alive: not remembered.
  auto extra = std::make_shared<int>(-1);
  EXPECT_FALSE(rememberSession(seen, "extra", extra));
  EXPECT_EQ(seen.size(), c_maxSeenPeers);
  EXPECT_EQ(seen.count("extra"), 0u);
  // A known ID is always renewed.
  auto renewed = std::make_shared<int>(7);
  EXPECT_TRUE(rememberSession(seen, "id7", renewed));
  EXPECT_EQ(seen.at("id7").lock(), renewed);
  // Two sessions end: both are forgotten and the new ID fits.
  alive[3].reset();
  alive[5].reset();
  EXPECT_TRUE(rememberSession(seen, "extra", extra));
  EXPECT_EQ(seen.size(), c_maxSeenPeers - 1);
  EXPECT_EQ(seen.count("id3") + seen.count("id5"), 0u);
}

TEST(PeerMemory, ReportedEquivocationsForgetTheLowestHeightsPastTheBound) {
  ASSERT_EQ(c_maxReportedEquivocations, 1024u);
  std::set<std::pair<uint64_t, std::string>> reported;
  for (uint64_t h = 1; h <= c_maxReportedEquivocations; ++h)
    insertBounded(reported, {h, "k"}, c_maxReportedEquivocations);
  EXPECT_EQ(reported.size(), c_maxReportedEquivocations);
  EXPECT_EQ(reported.begin()->first, 1u);
  insertBounded(reported, {c_maxReportedEquivocations + 1, "k"}, c_maxReportedEquivocations);
  EXPECT_EQ(reported.size(), c_maxReportedEquivocations);
  EXPECT_EQ(reported.begin()->first, 2u);
  EXPECT_EQ(reported.count({c_maxReportedEquivocations + 1, "k"}), 1u);
}

}  // namespace

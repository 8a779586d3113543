// The node table without its workers: bucket placement, entries and
// replacements, closest nodes, connection shares, revalidation, and the
// find-node answer window.
#include "p2p/table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/p2p/IdentityKey.h"
#include "tests/p2p/RecordingSink.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace dev::p2p;
using dev::utils::bytes;
using p2ptest::idAtDistance;

// Own ID: zero in the bytes the test key hashes, so a node's distance from
// it is the one idAtDistance gives.
bytes<64> selfId() {
  bytes<64> id;
  // The nonzero byte matters: a table whose own ID is all zero ignores its bootstrap list, as
  // ZeroOwnIdIgnoresTheBootstrapList shows.
  id[63] = 0xee;
  return id;
}

// The same distance and tag give the same ID in a new object, so tests can offer a known node
// again, or move it by passing another port. The one port fills both port arguments.
std::shared_ptr<Node> nodeAt(unsigned distance, uint8_t tag, uint16_t port = 30000) {
  return std::make_shared<Node>(
      std::make_shared<NodeInfo>(idAtDistance(distance, tag), "10.0.0.1", port, port));
}

// The table works through pointers to these members, so they must outlive it; each test holds its
// table in a local, which is gone before the fixture is. Tests call doRevalidate and findNode
// themselves and then read what the sink recorded.
class TableTest : public ::testing::Test {
 protected:
  TableTest() : self(selfId(), "127.0.0.1", 30303, 30303) {}

  std::unique_ptr<Table> makeTable(const std::vector<std::string>& bootstrap = {},
                                   TableOptions options = fastOptions()) {
    return std::make_unique<Table>(&self, bootstrap, &sink, nullptr, &key, &stop, options);
  }
  // Static because makeTable calls it in a default argument, where no object is available.
  static TableOptions fastOptions() {
    TableOptions o;
    o.revalidateInterval = std::chrono::milliseconds(1);
    return o;
  }

  NodeInfo self;
  p2ptest::IdentityKey key;
  p2ptest::RecordingSink sink;
  std::atomic<bool> stop{false};
};

// Distances up to 240 share bucket 0 and each one above has its own: 241 - 240 = 1, 255 - 240 =
// 15, 256 - 240 = 16. That makes 17 buckets, and an index past the last yields null.
TEST_F(TableTest, BucketOfADistance) {
  auto table = makeTable();
  struct Case {
    unsigned distance;
    unsigned bucket;
  };
  for (const Case& c :
       std::vector<Case>{{0, 0}, {200, 0}, {240, 0}, {241, 1}, {255, 15}, {256, 16}}) {
    SCOPED_TRACE(c.distance);
    EXPECT_EQ(Table::bucketIndexAtDistance(c.distance), c.bucket);
    if (c.distance > 0) {
      // Compares pointers: lookup by ID and lookup by index must reach the same bucket object.
      EXPECT_EQ(table->bucket(idAtDistance(c.distance)), table->bucket(c.bucket));
    }
  }
  EXPECT_NE(table->bucket(16u), nullptr);
  EXPECT_EQ(table->bucket(17u), nullptr);
}

TEST_F(TableTest, FullBucketKeepsTenNewestReplacements) {
  auto table = makeTable();
  // All these nodes lie at distance 256, so they land in bucket 16 and fill its 16 places.
  for (uint8_t tag = 1; tag <= 16; ++tag) table->addSeenNode(nodeAt(256, tag), true);
  Bucket* b = table->bucket(16u);
  ASSERT_EQ(b->entries.size(), 16u);
  table->addSeenNode(nodeAt(256, 17), true);
  EXPECT_EQ(b->entries.size(), 16u);
  ASSERT_EQ(b->replacements.size(), 1u);
  EXPECT_EQ(b->replacements[0]->nodeInfo->id, idAtDistance(256, 17));

  // Nine more join tag 17, which makes exactly ten. New ones go in at the front, so 17 has moved
  // to the back.
  for (uint8_t tag = 18; tag <= 26; ++tag) table->addSeenNode(nodeAt(256, tag), true);
  ASSERT_EQ(b->replacements.size(), 10u);
  EXPECT_EQ(b->replacements.back()->nodeInfo->id, idAtDistance(256, 17));
  // The eleventh pushes out the oldest; the newest is first.
  table->addSeenNode(nodeAt(256, 27), true);
  ASSERT_EQ(b->replacements.size(), 10u);
  EXPECT_EQ(b->replacements.front()->nodeInfo->id, idAtDistance(256, 27));
  EXPECT_EQ(b->replacements.back()->nodeInfo->id, idAtDistance(256, 18));
  // Replacements are not counted: 16 entries, although ten more nodes are held in reserve.
  EXPECT_EQ(table->nodeCount(), 16u);
}

TEST_F(TableTest, SeeingANodeAgainMovesItToTheBackAndClearsItsChecks) {
  auto table = makeTable();
  auto first = nodeAt(256, 1);
  table->addSeenNode(first, true);
  table->addSeenNode(nodeAt(256, 2), true);
  first->setLiveChecks(2);
  // A fresh object with the same ID at the same endpoint refreshes the
  // stored entry.
  table->addSeenNode(nodeAt(256, 1), true);
  Bucket* b = table->bucket(16u);
  ASSERT_EQ(b->entries.size(), 2u);
  // A pointer comparison: the table kept the stored object and dropped the fresh one, and the
  // order is now tag 2, tag 1.
  EXPECT_EQ(b->entries[1], first);
  EXPECT_EQ(first->liveChecks.load(), 0);
  // Without the flag the checks stay.
  first->setLiveChecks(2);
  table->addSeenNode(nodeAt(256, 2), false);
  table->addSeenNode(nodeAt(256, 1), false);
  EXPECT_EQ(first->liveChecks.load(), 2);
  // At another endpoint, the new object takes the entry's place.
  auto moved = nodeAt(256, 1, 40000);
  table->addSeenNode(moved, true);
  // Still two entries, so the old object was replaced and the ID is not held twice.
  ASSERT_EQ(b->entries.size(), 2u);
  EXPECT_EQ(b->entries[1], moved);
  EXPECT_EQ(b->entries[1]->nodeInfo->udpPort, 40000);
  // The own ID changes nothing.
  table->addSeenNode(std::make_shared<Node>(std::make_shared<NodeInfo>(self)), true);
  EXPECT_EQ(table->nodeCount(), 2u);
}

TEST_F(TableTest, ClosestNodesAreCutAtSixteenAndSkipPendingPings) {
  auto table = makeTable();
  for (uint8_t tag = 1; tag <= 16; ++tag) table->addSeenNode(nodeAt(256, tag), true);
  for (uint8_t tag = 1; tag <= 3; ++tag) table->addSeenNode(nodeAt(250, tag), true);
  auto pending = nodeAt(250, 4);
  table->addSeenNode(pending, true);
  // One outstanding check is enough to keep a node out of the answer, although it lies nearer than
  // the sixteen at 256.
  pending->setLiveChecks(1);

  const auto urls = table->findClosestNodes(selfId());
  ASSERT_EQ(urls.size(), 16u);
  for (uint8_t tag = 1; tag <= 3; ++tag) {
    EXPECT_EQ(urls[tag - 1], nodeAt(250, tag)->nodeInfo->enode);
  }
  // Three places are taken, so 16 - 3 = 13 remain: tag 1 is at index 3 and tag 13 at index 15. Had
  // the pending node been listed, it would have taken one of them. Nodes at equal distance come in
  // the order they were added.
  for (uint8_t tag = 1; tag <= 13; ++tag) {
    EXPECT_EQ(urls[2 + tag], nodeAt(256, tag)->nodeInfo->enode);
  }
  EXPECT_TRUE(makeTable()->findClosestNodes(selfId()).empty());
}

TEST_F(TableTest, ConnectionSharesFollowTheBucketFill) {
  auto table = makeTable();
  // Distances 201 to 203 all fall in bucket 0. With one node in bucket 1 and sixteen in bucket 2,
  // the table holds 20.
  for (uint8_t tag = 1; tag <= 3; ++tag) table->addSeenNode(nodeAt(200 + tag, tag), true);
  table->addSeenNode(nodeAt(241, 1), true);
  for (uint8_t tag = 1; tag <= 16; ++tag) table->addSeenNode(nodeAt(242, tag), true);
  struct Case {
    unsigned count;
    std::vector<int> firstThree;
  };
  // The shares match dealing one per bucket in rounds, skipping buckets that have run out. For 11,
  // the rounds give 1,1,1, then 2,1,2, then 3,1,3, which uses 7; the last 4 go to bucket 2, giving
  // 3,1,7. Above 20, the fill is the limit.
  for (const Case& c : std::vector<Case>{{0, {0, 0, 0}},
                                         {2, {1, 1, 0}},
                                         {11, {3, 1, 7}},
                                         {20, {3, 1, 16}},
                                         {21, {3, 1, 16}},
                                         {1000, {3, 1, 16}}}) {
    SCOPED_TRACE(c.count);
    const auto wanted = table->nodeCountBucketWanted(c.count);
    ASSERT_EQ(wanted.size(), 17u);
    EXPECT_EQ(std::vector<int>(wanted.begin(), wanted.begin() + 3), c.firstThree);
    for (size_t i = 3; i < 17; ++i) EXPECT_EQ(wanted[i], 0);
  }
}

TEST_F(TableTest, NodeIsDroppedAtItsFourthUnansweredPing) {
  auto table = makeTable();
  auto node = nodeAt(256, 1, 30305);
  table->addSeenNode(node, true);
  const std::string ping = p2ptest::headerOnly(1, self.enode);
  testsupport::LogCapture log;
  // The sink only records, so no ping is answered and each pass adds one check. The node stays in
  // the table through the third.
  for (int pass = 1; pass <= 3; ++pass) {
    table->doRevalidate();
    EXPECT_EQ(node->liveChecks.load(), pass);
    EXPECT_EQ(table->nodeCount(), 1u);
  }
  EXPECT_TRUE(log.messages().empty());
  table->doRevalidate();
  EXPECT_EQ(table->nodeCount(), 0u);
  const auto sent = sink.sent();
  // The fourth pass sends its ping as well, though it also removes the node.
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.bytes, ping);
    EXPECT_EQ(s.ip, "10.0.0.1");
    EXPECT_EQ(s.port, 30305);
  }
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].file, "table.cpp");
  EXPECT_EQ(log.lines()[0].message,
            "30303 Removed dead node, info: address: 10.0.0.1:30305, nodeID: " +
                idAtDistance(256, 1).toString(false));
}

TEST_F(TableTest, EmptyTablePingsTheBootstrapNodes) {
  const std::string a = "enode://" + std::string(127, '0') + "1@10.0.0.7:30401";
  const std::string own = "enode://" + selfId().toString(false) + "@10.0.0.8:30401";
  // Capturing starts before the table is made, because the bad URL is logged while the bootstrap
  // list is read.
  testsupport::LogCapture log;
  auto table = makeTable({a, own, "junk"});
  ASSERT_EQ(table->bootstrapNodes().size(), 2u);  // the own URL is left out
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Invalid nodeInfo: junk"});
  table->doRevalidate();
  const auto sent = sink.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].ip, "10.0.0.7");
  EXPECT_EQ(sent[0].port, 30401);
  EXPECT_EQ(sent[0].bytes, p2ptest::headerOnly(1, self.enode));
  EXPECT_EQ(sent[1].ip, "");  // the invalid text, kept as a zero node
  EXPECT_EQ(sent[1].port, 30303);
}

TEST_F(TableTest, ZeroOwnIdIgnoresTheBootstrapList) {
  NodeInfo nobody(bytes<64>(), "127.0.0.1", 30303, 30303);
  // Built directly, as makeTable always uses the fixture's nonzero ID. The URL is well formed, so
  // an empty list can only come from the own ID.
  Table table(&nobody, {"enode://" + std::string(127, '0') + "1@10.0.0.7:30401"}, &sink, nullptr,
              &key, &stop);
  EXPECT_TRUE(table.bootstrapNodes().empty());
}

TEST_F(TableTest, FindNodeAsksTheFirstSixteenEntries) {
  auto table = makeTable();
  for (uint8_t tag = 1; tag <= 16; ++tag) table->addSeenNode(nodeAt(256, tag), true);
  // Added last but in bucket 1, so finding it first shows that bucket order decides, not the order
  // of adding. Of 17 nodes, one in bucket 16 is not asked.
  table->addSeenNode(nodeAt(241, 1, 31000), true);
  table->findNode();
  const auto sent = sink.sent();
  ASSERT_EQ(sent.size(), 16u);
  EXPECT_EQ(sent[0].port, 31000);  // lowest bucket first
  EXPECT_EQ(sent[0].bytes, p2ptest::headerOnly(3, self.enode));
}

TEST_F(TableTest, NeighboursAreAcceptedOnceWithinTheAnswerWindow) {
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  TableOptions options = fastOptions();
  options.findNodeReplyWindow = std::chrono::milliseconds(100);
  // The table reads this variable by reference, so the test moves time without sleeping; it is
  // declared before the table and so outlives it.
  options.clock = [&now] { return now; };
  auto table = makeTable({}, options);
  auto asked = nodeAt(256, 1, 30500);
  const auto id = asked->nodeInfo->id;

  EXPECT_FALSE(table->acceptNeighbours(id, "10.0.0.1", 30500));  // never asked
  table->noteFindNodeSent(*asked);
  EXPECT_FALSE(table->acceptNeighbours(idAtDistance(256, 2), "10.0.0.1", 30500));  // other ID
  EXPECT_FALSE(table->acceptNeighbours(id, "10.0.0.1", 30501));                    // other port
  now += std::chrono::milliseconds(100);                                           // at the bound
  // Accepted although two wrong answers came before: a mismatch in ID or port does not use up the
  // request.
  EXPECT_TRUE(table->acceptNeighbours(id, "10.0.0.1", 30500));
  EXPECT_FALSE(table->acceptNeighbours(id, "10.0.0.1", 30500));  // one answer per request

  table->noteFindNodeSent(*asked);
  now += std::chrono::milliseconds(101);  // one past the bound
  EXPECT_FALSE(table->acceptNeighbours(id, "10.0.0.1", 30500));
}

TEST_F(TableTest, PendingFindNodesAreCappedOldestFirst) {
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  TableOptions options = fastOptions();
  options.clock = [&now] { return now; };
  auto table = makeTable({}, options);
  std::vector<std::shared_ptr<Node>> asked;
  // Runs to the cap inclusive, so one request too many is noted and the first has to go.
  for (size_t i = 0; i <= c_maxPendingFindNodes; ++i) {
    asked.push_back(nodeAt(256, static_cast<uint8_t>(i), static_cast<uint16_t>(20000 + i)));
    table->noteFindNodeSent(*asked.back());
    // By the end, request 1 is as many milliseconds old as the cap, so the default answer window,
    // not set here, must be at least that long for it to be accepted.
    now += std::chrono::milliseconds(1);
  }
  // An accepted answer consumes its request, so each index can succeed only once.
  auto accepts = [&](size_t i) {
    return table->acceptNeighbours(asked[i]->nodeInfo->id, "10.0.0.1", asked[i]->nodeInfo->udpPort);
  };
  EXPECT_FALSE(accepts(0));  // pushed out by the one past the cap
  EXPECT_TRUE(accepts(1));
  EXPECT_TRUE(accepts(c_maxPendingFindNodes));
}

}  // namespace

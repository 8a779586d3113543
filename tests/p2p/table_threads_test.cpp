// The node table's workers and its event channel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "p2p/table.h"
#include "tests/p2p/IdentityKey.h"
#include "tests/p2p/RecordingSink.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace dev::p2p;
using Clock = std::chrono::steady_clock;
using dev::utils::bytes;

bytes<64> selfId() {
  bytes<64> id;
  id[63] = 0xee;
  return id;
}

std::shared_ptr<Node> nodeAt(unsigned distance, uint8_t tag) {
  return std::make_shared<Node>(
      std::make_shared<NodeInfo>(p2ptest::idAtDistance(distance, tag), "10.0.0.1", 30000, 30000));
}

// The default intervals are seconds long, so a stop that returns within 500 ms must have cut the
// workers' sleeps short instead of waiting them out.
TEST(TableWorkers, StopWakesTheLongSleepsAtOnce) {
  NodeInfo self(selfId(), "127.0.0.1", 30303, 30303);
  p2ptest::IdentityKey key;
  p2ptest::RecordingSink sink;
  std::atomic<bool> stop{false};
  testsupport::LogCapture log;
  Table table(&self, {}, &sink, nullptr, &key, &stop);  // 13 s, 5 s and 15 s intervals
  // The node is added before the workers start, so that their first pass has somebody to ping and
  // to ask.
  table.addSeenNode(nodeAt(256, 1), true);
  table.start_work();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].file, "table.h");
  EXPECT_EQ(log.lines()[0].message, "Started P2P networking nodeID=" + selfId().toString(false));
  // The first revalidation ping and find-node go out at once.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // Polls until both datagrams are there; the deadline turns a worker that sends nothing into a
  // failed check and not a hang.
  while (sink.sent().size() < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(sink.sent().size(), 2u);
  const auto started = Clock::now();
  table.stop();
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(500));
}

// Here the flag is already raised when stop() is called. It must still end the workers and return
// quickly, however far they have got by then.
TEST(TableWorkers, SharedStopFlagEndsTheWorkersWithinOnePoll) {
  NodeInfo self(selfId(), "127.0.0.1", 30303, 30303);
  p2ptest::IdentityKey key;
  p2ptest::RecordingSink sink;
  std::atomic<bool> stop{false};
  Table table(&self, {}, &sink, nullptr, &key, &stop);
  table.start_work();
  stop = true;
  const auto started = Clock::now();
  table.stop();
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(500));
}

// A push waits for a reader, so the consumer runs before the first node is added. One arrival, one
// refresh and the drop on the last unanswered ping must give two events, both carrying the stored
// node object.
TEST(TableWorkers, EventsForArrivalsAndDeparturesButNotRefreshes) {
  NodeInfo self(selfId(), "127.0.0.1", 30303, 30303);
  p2ptest::IdentityKey key;
  p2ptest::RecordingSink sink;
  std::atomic<bool> stop{false};
  NodeTableEventChannel events;
  TableOptions options;
  options.revalidateInterval = std::chrono::milliseconds(1);
  Table table(&self, {}, &sink, &events, &key, &stop, options);

  std::vector<NodeTableEvent> seen;
  std::thread consumer([&] {
    NodeTableEvent e;
    while (events.pop(e) == boost::fibers::channel_op_status::success) seen.push_back(e);
  });
  auto node = nodeAt(256, 1);
  table.addSeenNode(node, true);
  table.addSeenNode(nodeAt(256, 1), true);  // a refresh
  for (int pass = 0; pass < c_maxLiveChecks; ++pass) table.doRevalidate();
  // Closing ends the consumer's pop loop. Only after the join is seen read, which is why it needs
  // no lock.
  events.close();
  consumer.join();

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].eventType, c_nodeAdded);
  EXPECT_EQ(seen[0].node, node);
  EXPECT_EQ(seen[1].eventType, c_nodeDropped);
  EXPECT_EQ(seen[1].node, node);
}

// With no reader the push inside addSeenNode waits, and the raised flag is what frees it. The
// event is lost but the node stays in the table. A push that ignored the flag would leave the join
// hanging.
TEST(TableWorkers, EventPushGivesUpWhenTheTableStops) {
  NodeInfo self(selfId(), "127.0.0.1", 30303, 30303);
  p2ptest::IdentityKey key;
  p2ptest::RecordingSink sink;
  std::atomic<bool> stop{false};
  NodeTableEventChannel events;  // nobody pops
  Table table(&self, {}, &sink, &events, &key, &stop);
  std::thread adder([&] { table.addSeenNode(nodeAt(256, 1), true); });
  // Gives the adder time to reach the push; the outcome is the same if it gets there after the
  // flag is set.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  adder.join();  // returns once the push sees the flag
  EXPECT_EQ(table.nodeCount(), 1u);
}

}  // namespace

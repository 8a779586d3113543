// The rendezvous channel between OS threads.
#include "p2p/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using dev::p2p::RendezvousChannel;
using Status = boost::fibers::channel_op_status;

TEST(RendezvousChannel, PushReturnsOnceTheValueIsTaken) {
  RendezvousChannel<std::shared_ptr<int>> channel;
  std::shared_ptr<int> got;
  std::thread consumer([&] { EXPECT_EQ(channel.pop(got), Status::success); });
  EXPECT_EQ(channel.push(std::make_shared<int>(7)), Status::success);
  consumer.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, 7);
}

TEST(RendezvousChannel, CloseReleasesAWaitingPushAndEndsPops) {
  RendezvousChannel<int> channel;
  Status pushed = Status::success;
  std::thread producer([&] { pushed = channel.push(1); });
  channel.close();
  producer.join();
  EXPECT_EQ(pushed, Status::closed);
  int value = 0;
  EXPECT_EQ(channel.pop(value), Status::closed);
  EXPECT_EQ(channel.push(2), Status::closed);
}

TEST(RendezvousChannel, EveryValueArrivesExactlyOnceEvenWhenClosedMidway) {
  // Several producers and consumers; the channel is closed while values are
  // in flight. A value is either reported taken to its producer and seen by
  // exactly one consumer, or reported closed and seen by none.
  constexpr int c_producers = 4;
  constexpr int c_perProducer = 2000;
  RendezvousChannel<int> channel;
  std::vector<int> taken(c_producers * c_perProducer, 0);
  std::vector<int> delivered(c_producers * c_perProducer, 0);
  std::vector<std::thread> threads;
  for (int p = 0; p < c_producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < c_perProducer; ++i) {
        const int v = p * c_perProducer + i;
        if (channel.push(v) == Status::success) delivered[v] = 1;
      }
    });
  }
  std::vector<std::vector<int>> seen(2);
  std::atomic<int> popped{0};
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&, c] {
      int v;
      while (channel.pop(v) == Status::success) {
        seen[c].push_back(v);
        if (++popped == 3000) channel.close();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) {
    for (int v : s) ++taken[v];
  }
  EXPECT_EQ(taken, delivered);
}

}  // namespace

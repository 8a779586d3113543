// The polling scheduler of the delivery threads: values pushed through an
// unbuffered channel arrive in order and none is lost whether the consumer
// keeps up or not; a consumer slower than the polling time shortens it to
// its minimum and the producer then sleeps; with polling off, or with the
// consumer on the producer's processor, the producer sleeps at once; fibers
// that sleep for a time still wake at that time.
#include "p2p/spinning_scheduler.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <boost/fiber/operations.hpp>
#include <boost/fiber/unbuffered_channel.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using dev::p2p::SpinningScheduler;
using Channel = boost::fibers::unbuffered_channel<int>;
using namespace std::chrono_literals;

// Pins the calling thread to one processor; false where that is not
// possible.
bool pinTo(int cpu) {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
#else
  (void)cpu;
  return false;
#endif
}

// Whether processors 0 and `other` are both available for pinning.
bool canPin(int other) {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_ISSET(0, &set) &&
         CPU_ISSET(other, &set);
#else
  (void)other;
  return false;
#endif
}

struct Counts {
  uint64_t spin = 0;
  uint64_t sleep = 0;
  std::chrono::nanoseconds spinTime{0};
};

// Pushes 0..n-1 from a thread running the polling scheduler, pinned to
// processor `cpu` unless it is -1; records what the scheduler counted.
std::thread producer(Channel& channel, int n, Counts& counts, bool polling = true, int cpu = -1) {
  return std::thread([&channel, n, &counts, polling, cpu] {
    if (cpu >= 0 && !pinTo(cpu)) return;
    SpinningScheduler* algorithm = SpinningScheduler::install();
    algorithm->setPolling(polling);
    for (int i = 0; i < n; ++i) {
      if (channel.push(i) != boost::fibers::channel_op_status::success) break;
    }
    counts.spin = algorithm->spinWakeups();
    counts.sleep = algorithm->sleepWakeups();
    counts.spinTime = algorithm->spinTime();
  });
}

// Pops n values, waiting `pause` before each; they must be 0..n-1.
void popSlowly(Channel& channel, int n, std::chrono::milliseconds pause) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_for(pause);
    ASSERT_EQ(channel.pop(v), boost::fibers::channel_op_status::success);
    EXPECT_EQ(v, i);
  }
}

TEST(SpinningScheduler, FastConsumerReceivesEveryValueInOrder) {
  Channel channel;
  Counts counts;
  constexpr int c_values = 5000;
  std::thread p = producer(channel, c_values, counts);
  std::vector<int> got;
  int v = 0;
  while (got.size() < c_values && channel.pop(v) == boost::fibers::channel_op_status::success) {
    got.push_back(v);
  }
  p.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(c_values));
  for (int i = 0; i < c_values; ++i) ASSERT_EQ(got[i], i);
  // Every push waited for the consumer once, and each wait ended either
  // while polling or after sleeping.
  EXPECT_GE(counts.spin + counts.sleep, 1u);
}

TEST(SpinningScheduler, SlowConsumerShortensPollingToItsMinimum) {
  Channel channel;
  Counts counts;
  // Producer and consumer on different processors (where threads can be
  // pinned), so that the producer polls for every value.
  const bool pinned = canPin(1);
  // Six halvings take 50 us below 1 us; two more stay at the minimum.
  constexpr int c_values = 8;
  std::thread p = producer(channel, c_values, counts, true, pinned ? 0 : -1);
  std::thread c([&] {
    if (pinned) ASSERT_TRUE(pinTo(1));
    popSlowly(channel, c_values, 10ms);
  });
  p.join();
  c.join();
  EXPECT_EQ(counts.spinTime, SpinningScheduler::c_minSpin);
  EXPECT_GE(counts.sleep, static_cast<uint64_t>(c_values) - 1);
}

TEST(SpinningScheduler, WithPollingOffTheProducerSleepsAtOnce) {
  Channel channel;
  Counts counts;
  constexpr int c_values = 3;
  std::thread p = producer(channel, c_values, counts, false);
  popSlowly(channel, c_values, 10ms);
  p.join();
  // Nothing polled, so nothing timed out: the polling time is unchanged.
  EXPECT_EQ(counts.spinTime, SpinningScheduler::c_maxSpin);
  EXPECT_GE(counts.sleep, static_cast<uint64_t>(c_values));
}

#if defined(__linux__)
// With the consumer on the producer's processor, the producer does not poll
// once it has seen the consumer there: only the first wait (before any
// notification) polls and times out, halving the polling time once.
TEST(SpinningScheduler, ConsumerOnTheSameProcessorIsNotPolledFor) {
  Channel channel;
  Counts counts;
  constexpr int c_values = 6;
  if (!canPin(1)) GTEST_SKIP() << "needs processors 0 and 1";
  std::thread p = producer(channel, c_values, counts, true, 0);
  std::thread c([&] {
    ASSERT_TRUE(pinTo(0));
    popSlowly(channel, c_values, 10ms);
  });
  p.join();
  c.join();
  EXPECT_EQ(counts.spinTime, SpinningScheduler::c_maxSpin / 2);
}
#endif

TEST(SpinningScheduler, ClosingTheChannelReleasesASleepingProducer) {
  Channel channel;
  Counts counts;
  std::thread p = producer(channel, 1, counts);
  std::this_thread::sleep_for(20ms);
  channel.close();
  p.join();
  EXPECT_GE(counts.sleep, 1u);
}

TEST(SpinningScheduler, TimedSleepWakesOnTime) {
  std::chrono::steady_clock::duration slept{};
  std::thread t([&slept] {
    SpinningScheduler::install();
    const auto start = std::chrono::steady_clock::now();
    boost::this_fiber::sleep_for(5ms);
    slept = std::chrono::steady_clock::now() - start;
  });
  t.join();
  EXPECT_GE(slept, 5ms);
  EXPECT_LT(slept, 1s);
}

}  // namespace

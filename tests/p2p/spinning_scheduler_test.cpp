// The polling scheduler of the delivery threads: values pushed through an
// unbuffered channel arrive in order and none is lost whether the consumer
// keeps up or not; a consumer slower than the polling time shortens it to
// its minimum and the producer then sleeps; with polling off, or with the
// consumer on the producer's processor, the producer sleeps at once; fibers
// that sleep for a time still wake at that time.
#include "p2p/spinning_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/fiber/operations.hpp>
#include <boost/fiber/unbuffered_channel.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using dev::p2p::SpinningScheduler;
using dev::p2p::SpinPolicy;
using Channel = boost::fibers::unbuffered_channel<int>;
using namespace std::chrono_literals;

struct Counts {
  uint64_t spin = 0;
  uint64_t sleep = 0;
  std::chrono::nanoseconds spinTime{0};
};

// Pushes 0..n-1 from a thread running the polling scheduler; records what
// the scheduler counted.
std::thread producer(Channel& channel, int n, Counts& counts, bool polling = true) {
  return std::thread([&channel, n, &counts, polling] {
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

// A consumer slower than the polling time makes every wait give up: six
// halvings take 50 us below 1 us, so the sixth wait leaves the minimum and
// further ones stay there; one wake-up while polling doubles it again.
TEST(SpinningScheduler, SlowConsumerShortensPollingToItsMinimum) {
  using End = dev::p2p::SpinPolicy::WaitEnd;
  const std::vector<std::chrono::nanoseconds> after = {25000ns, 12500ns, 6250ns, 3125ns,
                                                       1562ns,  1000ns,  1000ns, 1000ns};
  std::chrono::nanoseconds spin = SpinningScheduler::c_maxSpin;
  for (size_t i = 0; i < after.size(); ++i) {
    spin = SpinPolicy::next(spin, End::PollingGaveUp, true);
    EXPECT_EQ(after[i], spin) << "after wait " << i + 1;
  }
  EXPECT_EQ(SpinningScheduler::c_minSpin, spin);
  EXPECT_EQ(2000ns, SpinPolicy::next(spin, End::Woken, true));
  // Doubling stops at the maximum; with polling off a wake-up changes
  // nothing, and neither does a wait that was not cut short by polling.
  EXPECT_EQ(SpinningScheduler::c_maxSpin, SpinPolicy::next(40000ns, End::Woken, true));
  EXPECT_EQ(SpinningScheduler::c_maxSpin,
            SpinPolicy::next(SpinningScheduler::c_maxSpin, End::Woken, true));
  EXPECT_EQ(4000ns, SpinPolicy::next(4000ns, End::Woken, false));
  EXPECT_EQ(4000ns, SpinPolicy::next(4000ns, End::Other, true));
}

// The same consumer over a real channel: every value arrives, in order, and
// the polling time stays within its bounds.
TEST(SpinningScheduler, SlowConsumerReceivesEveryValueInOrder) {
  Channel channel;
  Counts counts;
  constexpr int c_values = 8;
  std::thread p = producer(channel, c_values, counts);
  popSlowly(channel, c_values, 2ms);
  p.join();
  EXPECT_GE(counts.spinTime, SpinningScheduler::c_minSpin);
  EXPECT_LE(counts.spinTime, SpinningScheduler::c_maxSpin);
}

TEST(SpinningScheduler, WithPollingOffTheProducerSleepsAtOnce) {
  // With polling off no wait polls, wherever the threads run.
  EXPECT_FALSE(SpinPolicy::polls(false, -1, -1));
  EXPECT_FALSE(SpinPolicy::polls(false, 0, 1));
  Channel channel;
  Counts counts;
  constexpr int c_values = 3;
  std::thread p = producer(channel, c_values, counts, false);
  popSlowly(channel, c_values, 10ms);
  p.join();
  // Nothing polled, so nothing timed out: the polling time is unchanged.
  EXPECT_EQ(counts.spinTime, SpinningScheduler::c_maxSpin);
}

// With the consumer on the producer's processor, the producer does not poll
// once it has seen the consumer there: only the first wait (before any
// notification) polls and times out, halving the polling time once.
TEST(SpinningScheduler, ConsumerOnTheSameProcessorIsNotPolledFor) {
  using End = dev::p2p::SpinPolicy::WaitEnd;
  struct Case {
    int here;
    int notifier;
    bool polls;
  };
  const Case cases[] = {
      {0, -1, true},   // nobody has woken this thread yet
      {0, 1, true},    // the waker ran elsewhere
      {3, 3, false},   // the waker ran here: it needs the processor
      {-1, -1, true},  // processors unknown
      {-1, 2, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.polls, SpinPolicy::polls(true, c.here, c.notifier))
        << "here " << c.here << ", notifier " << c.notifier;
  }
  // The waits of such a producer: the first polls and gives up, the rest do
  // not poll, and a wake-up found without polling still counts as one.
  std::chrono::nanoseconds spin = SpinningScheduler::c_maxSpin;
  spin = SpinPolicy::next(spin, End::PollingGaveUp, true);
  for (int i = 0; i < 5; ++i) spin = SpinPolicy::next(spin, End::Other, true);
  EXPECT_EQ(SpinningScheduler::c_maxSpin / 2, spin);
}

TEST(SpinningScheduler, ClosingTheChannelReleasesASleepingProducer) {
  Channel channel;
  std::atomic<SpinningScheduler*> installed{nullptr};
  uint64_t sleeps = 0;
  std::thread p([&] {
    SpinningScheduler* algorithm = SpinningScheduler::install();
    installed.store(algorithm);
    EXPECT_EQ(boost::fibers::channel_op_status::closed, channel.push(1));
    sleeps = algorithm->sleepWakeups();
  });
  // Closed only once the producer sleeps, so the close is what wakes it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((installed.load() == nullptr || installed.load()->sleepsBegun() == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  SpinningScheduler* algorithm = installed.load();
  const uint64_t begun = algorithm != nullptr ? algorithm->sleepsBegun() : 0;
  channel.close();
  p.join();
  EXPECT_EQ(1u, begun);
  EXPECT_EQ(1u, sleeps);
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

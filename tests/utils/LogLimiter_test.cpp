#include "utils/LogLimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LogCapture.h"

using dev::utils::c_logLinesPerWindow;
using dev::utils::c_logWindow;
using dev::utils::LogLimiter;
using dev::utils::LogPeerScope;
using testsupport::LogCapture;
using namespace std::chrono_literals;

namespace {

// A clock that moves only when the test moves it.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  LogLimiter::Clock fn() {
    return [this] { return now; };
  }
};

// Writes one line of the kind through the process-wide limiter.
void logBadFrame(int i) { LOG_LIMITED(INFO, "bad frame") << "frame " << i << " refused"; }

class GlobalLimiter : public ::testing::Test {
 protected:
  GlobalLimiter() { LogLimiter::global().setClock(clock.fn()); }
  ~GlobalLimiter() override { LogLimiter::global().setClock(LogLimiter::steadyNow); }
  FakeClock clock;
};

TEST(LogLimiter, LetsTheBudgetThroughPerKindAndPeerAndHoldsBackTheRest) {
  FakeClock clock;
  LogLimiter limiter(clock.fn());
  for (size_t i = 0; i < c_logLinesPerWindow; ++i) {
    const auto a = limiter.admit("bad frame", "10.0.0.1");
    EXPECT_TRUE(a.write) << i;
    EXPECT_EQ(a.heldBack, 0u);
  }
  // One past the budget.
  EXPECT_FALSE(limiter.admit("bad frame", "10.0.0.1").write);
  // Another peer and another kind each have their own budget.
  EXPECT_TRUE(limiter.admit("bad frame", "10.0.0.2").write);
  EXPECT_TRUE(limiter.admit("bad url", "10.0.0.1").write);
}

TEST(LogLimiter, WindowRollsOverExactlyAtItsLengthAndReportsTheHeldBackCount) {
  FakeClock clock;
  LogLimiter limiter(clock.fn());
  for (size_t i = 0; i < c_logLinesPerWindow + 3; ++i) (void)limiter.admit("bad frame", "p");
  clock.now += c_logWindow - 1ns;  // the last instant of the window
  EXPECT_FALSE(limiter.admit("bad frame", "p").write);
  clock.now += 1ns;
  const auto a = limiter.admit("bad frame", "p");
  EXPECT_TRUE(a.write);
  EXPECT_EQ(a.heldBack, 4u);
  // Reported once; the new window has its full budget.
  for (size_t i = 1; i < c_logLinesPerWindow; ++i) {
    const auto b = limiter.admit("bad frame", "p");
    EXPECT_TRUE(b.write);
    EXPECT_EQ(b.heldBack, 0u);
  }
  EXPECT_FALSE(limiter.admit("bad frame", "p").write);
}

TEST(LogLimiter, PeersBeyondTheTrackedNumberShareOneBudget) {
  FakeClock clock;
  LogLimiter limiter(clock.fn(), 1, 60s, 2);
  EXPECT_TRUE(limiter.admit("k", "a").write);
  EXPECT_TRUE(limiter.admit("k", "b").write);
  const auto c = limiter.admit("k", "c");
  EXPECT_TRUE(c.write);
  EXPECT_EQ(c.peer, "other peers");
  EXPECT_FALSE(limiter.admit("k", "d").write);
  EXPECT_FALSE(limiter.admit("k", "a").write);
  // Once their windows are over, quiet peers are forgotten and new ones are
  // tracked again; the shared budget reports what it held back.
  clock.now += 60s;
  const auto e = limiter.admit("k", "e");
  EXPECT_TRUE(e.write);
  EXPECT_EQ(e.peer, "e");
  // "a" had a line held back, so it is still tracked and reports it.
  const auto a = limiter.admit("k", "a");
  EXPECT_TRUE(a.write);
  EXPECT_EQ(a.heldBack, 1u);
  const auto f = limiter.admit("k", "f");
  EXPECT_EQ(f.peer, "other peers");
  EXPECT_EQ(f.heldBack, 1u);
}

TEST_F(GlobalLimiter, LinesKeepTheirTextAndTheNoteCountsWhatWasHeldBack) {
  LogCapture capture;
  {
    LogPeerScope scope("10.0.0.7:30303");
    for (int i = 0; i < 8; ++i) logBadFrame(i);
    clock.now += c_logWindow;
    logBadFrame(8);
  }
  logBadFrame(9);  // no peer in scope
  const std::vector<std::string> expected = {
      "frame 0 refused", "frame 1 refused",
      "frame 2 refused", "frame 3 refused",
      "frame 4 refused", "bad frame from 10.0.0.7:30303: 3 similar lines held back",
      "frame 8 refused", "frame 9 refused",
  };
  EXPECT_EQ(capture.messages(google::GLOG_INFO), expected);
  for (const auto& line : capture.lines()) EXPECT_EQ(line.file, "LogLimiter_test.cpp");
}

TEST(LogLimiter, HeldBackNoteWithoutAPeer) {
  EXPECT_EQ(LogLimiter::heldBackNote("bad url", "", 12), "bad url: 12 similar lines held back");
}

TEST(LogPeerScope, InnermostScopeWinsAndIsRestored) {
  EXPECT_EQ(LogPeerScope::current(), "");
  {
    LogPeerScope outer("a");
    {
      LogPeerScope inner("b");
      EXPECT_EQ(LogPeerScope::current(), "b");
      std::string seen = "unset";
      std::thread([&] { seen = LogPeerScope::current(); }).join();
      EXPECT_EQ(seen, "");  // per thread
    }
    EXPECT_EQ(LogPeerScope::current(), "a");
  }
  EXPECT_EQ(LogPeerScope::current(), "");
}

TEST(LogLimiter, ThreadsSharingALimiterGetTheBudgetOnceInAll) {
  FakeClock clock;
  LogLimiter limiter(clock.fn());
  std::atomic<size_t> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (limiter.admit("k", "same peer").write) ++written;
        (void)limiter.admit("k", "peer " + std::to_string(t * 1000 + i));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(written.load(), c_logLinesPerWindow);
}

}  // namespace

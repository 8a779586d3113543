// A fiber scheduling algorithm for a thread that hands values to another
// thread through unbuffered channels, one after another.
//
// A push on an unbuffered channel suspends the pushing thread until the
// consumer has taken the value. With Boost's round-robin algorithm the thread
// then sleeps on a condition variable, and every value costs a sleep and a
// wake-up in the kernel on both sides of the channel. This algorithm first
// polls for the wake-up for a while, and sleeps only when none comes within
// that time. A consumer that keeps up then resumes the producer without a
// system call and, when the two threads run on different processors, finds
// the next value waiting when it comes back for it.
//
// The polling time adapts, as an adaptive mutex's spinning does: it doubles
// (up to c_maxSpin) after a wait that polling ended, and halves (down to
// c_minSpin) after one it did not, so a consumer that is slower than the
// polling time costs the producer little processor time. While polling, the
// thread gives its processor away every c_yieldEvery, in case the thread it
// waits for is waiting for that processor; and when the thread that last
// woke it ran on the same processor (on Linux, where that is known), it does
// not poll at all: that thread needs the processor to answer.
//
// Polling pays only while the thread has more values to hand over: a lone
// value is followed by a sleep anyway, and polling for it takes processor
// time from the threads that are about to take it. The owner therefore turns
// polling on (setPolling) only while more values wait; with polling off the
// algorithm sleeps at once, as Boost's round-robin does.
//
// Install it at the start of the thread, before its first fiber operation,
// with install(). The decisions (whether a wait polls, how the polling time
// changes after it) are SpinPolicy's, pure functions of what the wait saw,
// so that they are tested without the clock or the processors.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/fiber/algo/round_robin.hpp>
#include <chrono>
#include <cstdint>

namespace dev {
namespace p2p {

// What SpinningScheduler decides, apart from the clock and the processors.
// Pure functions; safe from any thread.
struct SpinPolicy {
  static constexpr std::chrono::nanoseconds c_maxSpin{std::chrono::microseconds(50)};
  static constexpr std::chrono::nanoseconds c_minSpin{std::chrono::microseconds(1)};

  // How a wait ended.
  enum class WaitEnd {
    // The wake-up came while polling (or before the wait began).
    Woken,
    // Polling gave up before the wait's own time point: the peer is slow.
    PollingGaveUp,
    // Anything else: no polling, or polling reached the wait's time point
    // (a sleeping fiber, no sign of a slow peer).
    Other,
  };

  // Whether a wait polls before it sleeps: only with polling on, and not
  // when the thread that last woke this one ran on this same processor
  // (`here` and `notifierCpu` are processor numbers, -1 where unknown).
  static bool polls(bool pollingOn, int here, int notifierCpu) {
    return pollingOn && !(here >= 0 && notifierCpu == here);
  }

  // The polling time after a wait that ended as `end`: doubled (up to
  // c_maxSpin) after a wake-up while polling is on, halved (down to
  // c_minSpin) after polling gave up, unchanged otherwise.
  static std::chrono::nanoseconds next(std::chrono::nanoseconds spin, WaitEnd end, bool pollingOn) {
    switch (end) {
      case WaitEnd::Woken:
        return pollingOn ? std::min<std::chrono::nanoseconds>(c_maxSpin, spin * 2) : spin;
      case WaitEnd::PollingGaveUp:
        return std::max<std::chrono::nanoseconds>(c_minSpin, spin / 2);
      case WaitEnd::Other:
        break;
    }
    return spin;
  }
};

class SpinningScheduler : public boost::fibers::algo::round_robin {
 public:
  static constexpr std::chrono::nanoseconds c_maxSpin = SpinPolicy::c_maxSpin;
  static constexpr std::chrono::nanoseconds c_minSpin = SpinPolicy::c_minSpin;
  static constexpr std::chrono::nanoseconds c_yieldEvery{std::chrono::microseconds(4)};
  // Pause instructions between looks at the clock.
  static constexpr int c_pauseRounds = 16;

  // Makes a new instance the calling thread's algorithm and returns it. The
  // thread's scheduler owns it; the pointer is valid until the thread ends.
  static SpinningScheduler* install();

  // Whether waits poll before sleeping (on at installation). Called on the
  // scheduler's own thread.
  void setPolling(bool on) { m_polling = on; }

  void suspend_until(const std::chrono::steady_clock::time_point& until) noexcept override;
  void notify() noexcept override;

  // Wake-ups taken while polling and after sleeping, and the current polling
  // time (for tests; read on the scheduler's own thread).
  uint64_t spinWakeups() const { return m_spinWakeups; }
  uint64_t sleepWakeups() const { return m_sleepWakeups; }
  std::chrono::nanoseconds spinTime() const { return m_spin; }
  // Sleeps begun (any thread may read it): a test waits for a thread to be
  // asleep before it wakes it.
  uint64_t sleepsBegun() const { return m_sleepsBegun.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> m_notified{false};
  bool m_polling = true;
  // The processor of the thread that last called notify(), -1 if unknown.
  std::atomic<int> m_notifierCpu{-1};
  std::chrono::nanoseconds m_spin{c_maxSpin};
  uint64_t m_spinWakeups = 0;
  uint64_t m_sleepWakeups = 0;
  std::atomic<uint64_t> m_sleepsBegun{0};
};

}  // namespace p2p
}  // namespace dev

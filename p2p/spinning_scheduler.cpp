#include "p2p/spinning_scheduler.h"

#include <sched.h>

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace dev {
namespace p2p {

namespace {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

void SpinningScheduler::suspend_until(
    const std::chrono::steady_clock::time_point& until) noexcept {
  const auto start = std::chrono::steady_clock::now();
  const auto spinEnd = std::min(until, start + m_spin);
  auto yieldAt = start + c_yieldEvery;
  int round = 0;
  bool timedOut = false;
  while (!m_notified.load(std::memory_order_acquire)) {
    if (++round < c_pauseRounds) {
      cpuRelax();
      continue;
    }
    round = 0;
    const auto now = std::chrono::steady_clock::now();
    if (now >= spinEnd) {
      timedOut = true;
      break;
    }
    if (now >= yieldAt) {
      ::sched_yield();
      yieldAt = now + c_yieldEvery;
    }
  }
  if (m_notified.exchange(false, std::memory_order_acq_rel)) {
    ++m_spinWakeups;
    m_spin = std::min<std::chrono::nanoseconds>(c_maxSpin, m_spin * 2);
    return;
  }
  // A wait for a time point (a sleeping fiber) that polling reached is no
  // sign of a slow peer; only a wait polling gave up on shortens the next.
  if (timedOut && spinEnd < until) {
    m_spin = std::max<std::chrono::nanoseconds>(c_minSpin, m_spin / 2);
  }
  if (std::chrono::steady_clock::now() >= until) return;
  // The base class sleeps until its own notify() or the time point. A
  // notification that arrives around this sleep may leave a flag set; the
  // next call then returns at once and the dispatcher looks again, a
  // harmless extra round.
  round_robin::suspend_until(until);
  ++m_sleepWakeups;
}

void SpinningScheduler::notify() noexcept {
  m_notified.store(true, std::memory_order_release);
  // Sets the base class's flag under its mutex; its condition variable makes
  // a system call only when the thread sleeps on it.
  round_robin::notify();
}

}  // namespace p2p
}  // namespace dev

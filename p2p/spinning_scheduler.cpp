#include "p2p/spinning_scheduler.h"

#include <sched.h>

#include <boost/fiber/context.hpp>
#include <boost/fiber/scheduler.hpp>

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

// The processor the calling thread runs on, or -1 where that is unknown.
inline int currentCpu() {
#if defined(__linux__)
  return ::sched_getcpu();
#else
  return -1;
#endif
}

}  // namespace

SpinningScheduler* SpinningScheduler::install() {
  auto* algorithm = new SpinningScheduler;
  boost::fibers::context::active()->get_scheduler()->set_algo(algorithm);
  return algorithm;
}

void SpinningScheduler::suspend_until(const std::chrono::steady_clock::time_point& until) noexcept {
  const auto start = std::chrono::steady_clock::now();
  const auto spinEnd = std::min(until, start + m_spin);
  auto yieldAt = start + c_yieldEvery;
  int round = 0;
  bool timedOut = false;
  const bool poll =
      SpinPolicy::polls(m_polling, currentCpu(), m_notifierCpu.load(std::memory_order_relaxed));
  while (poll && !m_notified.load(std::memory_order_acquire)) {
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
    m_spin = SpinPolicy::next(m_spin, SpinPolicy::WaitEnd::Woken, m_polling);
    return;
  }
  // A wait for a time point (a sleeping fiber) that polling reached is no
  // sign of a slow peer; only a wait polling gave up on shortens the next.
  m_spin = SpinPolicy::next(
      m_spin,
      timedOut && spinEnd < until ? SpinPolicy::WaitEnd::PollingGaveUp : SpinPolicy::WaitEnd::Other,
      m_polling);
  if (std::chrono::steady_clock::now() >= until) return;
  // The base class sleeps until its own notify() or the time point. The
  // notification that ended the sleep has set the polling flag too; it is
  // cleared, or the next wait would end at once and count as a wake-up while
  // polling. A notification racing with the clearing is not lost: it has set
  // the base class's flag, so the next sleep returns at once.
  m_sleepsBegun.fetch_add(1, std::memory_order_release);
  round_robin::suspend_until(until);
  m_notified.store(false, std::memory_order_release);
  ++m_sleepWakeups;
}

void SpinningScheduler::notify() noexcept {
  m_notifierCpu.store(currentCpu(), std::memory_order_relaxed);
  m_notified.store(true, std::memory_order_release);
  // Sets the base class's flag under its mutex; its condition variable makes
  // a system call only when the thread sleeps on it.
  round_robin::notify();
}

}  // namespace p2p
}  // namespace dev

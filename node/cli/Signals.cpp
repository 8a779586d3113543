#include "node/cli/Signals.h"

#include <pthread.h>

#include <cerrno>

namespace dev {
namespace cli {

SignalWaiter::SignalWaiter() {
  sigemptyset(&m_set);
  sigaddset(&m_set, SIGINT);
  sigaddset(&m_set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &m_set, &m_previous);
}

SignalWaiter::~SignalWaiter() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }

int SignalWaiter::wait(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  for (;;) {
    const int signal = sigtimedwait(&m_set, nullptr, &ts);
    if (signal > 0) return signal;
    // EINTR: another signal (with a handler) interrupted the wait; the
    // remaining time is not tracked, the loops calling this poll anyway.
    if (errno != EINTR) return 0;
  }
}

void unblockSignalsInChild() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace cli
}  // namespace dev

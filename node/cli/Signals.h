// SIGINT and SIGTERM as events a loop waits for, instead of handlers.
//
// The constructor blocks both signals for the whole process; it must run
// before any thread is started, so that every thread inherits the blocked
// mask and the signals stay pending until wait() takes them. Child
// processes must unblock them before exec (unblockSignalsInChild).
//
// One object per process, used from the thread that created it.
#pragma once

#include <signal.h>

#include <chrono>

namespace dev {
namespace cli {

class SignalWaiter {
 public:
  SignalWaiter();
  ~SignalWaiter();  // restores the mask it found
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  // Waits up to `timeout` for SIGINT or SIGTERM; the signal number taken, or
  // 0 when none arrived in time.
  int wait(std::chrono::milliseconds timeout);

 private:
  sigset_t m_set;
  sigset_t m_previous;
};

// In a forked child before exec: SIGINT and SIGTERM unblocked and at their
// default action.
void unblockSignalsInChild();

}  // namespace cli
}  // namespace dev

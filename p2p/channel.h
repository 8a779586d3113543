// An unbuffered (rendezvous) channel between OS threads: push() returns once
// a pop() has taken the value, or reports `closed` when the channel was
// closed before anyone took it; pop() waits for a value and reports `closed`
// once the channel is closed and no value is offered. The same contract as
// boost::fibers::unbuffered_channel, whose close() may wake a waiting
// producer while a consumer is still moving its value out of the producer's
// stack; here the value lives in the channel and close() is safe at any time
// from any thread.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <boost/fiber/channel_op_status.hpp>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace dev {
namespace p2p {

template <class T>
class RendezvousChannel {
 public:
  using Status = boost::fibers::channel_op_status;

  RendezvousChannel() = default;
  RendezvousChannel(const RendezvousChannel&) = delete;
  RendezvousChannel& operator=(const RendezvousChannel&) = delete;
  ~RendezvousChannel() { close(); }

  Status push(T value) {
    std::unique_lock<std::mutex> lock(mutex_);
    free_.wait(lock, [this] { return closed_ || !full_; });
    if (closed_) return Status::closed;
    slot_ = std::move(value);
    full_ = true;
    const uint64_t ticket = ++offered_;
    offered_cv_.notify_one();
    taken_cv_.wait(lock, [this, ticket] { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return Status::success;
    // Closed before anyone took it: withdraw the value.
    slot_ = T();
    full_ = false;
    free_.notify_one();
    return Status::closed;
  }

  Status pop(T& value) {
    std::unique_lock<std::mutex> lock(mutex_);
    offered_cv_.wait(lock, [this] { return closed_ || full_; });
    if (!full_) return Status::closed;
    value = std::move(slot_);
    slot_ = T();
    full_ = false;
    ++taken_;
    taken_cv_.notify_all();
    free_.notify_one();
    return Status::success;
  }

  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    free_.notify_all();
    offered_cv_.notify_all();
    taken_cv_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable free_;
  std::condition_variable offered_cv_;
  std::condition_variable taken_cv_;
  T slot_{};
  bool full_ = false;
  bool closed_ = false;
  uint64_t offered_ = 0;
  uint64_t taken_ = 0;
};

}  // namespace p2p
}  // namespace dev

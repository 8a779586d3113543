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
    std::unique_lock<std::mutex> lock(m_mutex);
    m_free.wait(lock, [this] { return m_closed || !m_full; });
    if (m_closed) return Status::closed;
    m_slot = std::move(value);
    m_full = true;
    const uint64_t ticket = ++m_offered;
    offered_cv_.notify_one();
    taken_cv_.wait(lock, [this, ticket] { return m_taken >= ticket || m_closed; });
    if (m_taken >= ticket) return Status::success;
    // Closed before anyone took it: withdraw the value.
    m_slot = T();
    m_full = false;
    m_free.notify_one();
    return Status::closed;
  }

  Status pop(T& value) {
    std::unique_lock<std::mutex> lock(m_mutex);
    offered_cv_.wait(lock, [this] { return m_closed || m_full; });
    if (!m_full) return Status::closed;
    value = std::move(m_slot);
    m_slot = T();
    m_full = false;
    ++m_taken;
    taken_cv_.notify_all();
    m_free.notify_one();
    return Status::success;
  }

  void close() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_closed = true;
    }
    m_free.notify_all();
    offered_cv_.notify_all();
    taken_cv_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_free;
  std::condition_variable offered_cv_;
  std::condition_variable taken_cv_;
  T m_slot{};
  bool m_full = false;
  bool m_closed = false;
  uint64_t m_offered = 0;
  uint64_t m_taken = 0;
};

}  // namespace p2p
}  // namespace dev

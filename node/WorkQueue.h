// A bounded queue between threads that can be stopped: push() waits while
// the queue is full and pop() while it is empty, and both give up once
// stop() has been called, so no thread stays blocked on it.
//
// Thread safety: every operation may run on any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace dev {
namespace node {

template <class T>
class WorkQueue {
 public:
  explicit WorkQueue(size_t capacity) : m_capacity(capacity) {}

  // False (the value is dropped) once stopped.
  bool push(T value) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_notFull.wait(lock, [&] { return m_stopped || m_items.size() < m_capacity; });
    if (m_stopped) return false;
    m_items.push_back(std::move(value));
    m_notEmpty.notify_one();
    return true;
  }

  // Nothing once stopped (items still queued are dropped).
  std::optional<T> pop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_notEmpty.wait(lock, [&] { return m_stopped || !m_items.empty(); });
    if (m_stopped) return std::nullopt;
    T value = std::move(m_items.front());
    m_items.pop_front();
    m_notFull.notify_one();
    return value;
  }

  void stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_notEmpty.notify_all();
    m_notFull.notify_all();
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items.size();
  }
  size_t capacity() const { return m_capacity; }

 private:
  const size_t m_capacity;
  mutable std::mutex m_mutex;
  std::condition_variable m_notEmpty;
  std::condition_variable m_notFull;
  std::deque<T> m_items;
  bool m_stopped = false;
};

}  // namespace node
}  // namespace dev

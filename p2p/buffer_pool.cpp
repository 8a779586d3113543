#include "p2p/buffer_pool.h"

#include <mutex>
#include <vector>

namespace dev {
namespace p2p {

namespace {

struct Pooled {
  uint8_t* data;
  size_t capacity;
};

class Pool {
 public:
  // A kept array of capacity in [n, 2n], the smallest such; null if none.
  uint8_t* take(size_t n, size_t& capacity) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t best = m_free.size();
    for (size_t i = 0; i < m_free.size(); ++i) {
      const size_t c = m_free[i].capacity;
      if (c >= n && c / 2 <= n && (best == m_free.size() || c < m_free[best].capacity)) best = i;
    }
    if (best == m_free.size()) return nullptr;
    const Pooled p = m_free[best];
    m_free[best] = m_free.back();
    m_free.pop_back();
    m_bytes -= p.capacity;
    capacity = p.capacity;
    return p.data;
  }

  void give(uint8_t* data, size_t capacity) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_free.size() < c_poolMaxBuffers && m_bytes + capacity <= c_poolMaxBytes) {
        m_free.push_back({data, capacity});
        m_bytes += capacity;
        return;
      }
    }
    delete[] data;
  }

  void trim() {
    std::vector<Pooled> kept;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      kept.swap(m_free);
      m_bytes = 0;
    }
    for (const Pooled& p : kept) delete[] p.data;
  }

  size_t bytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<Pooled> m_free;
  size_t m_bytes = 0;
};

// Never destroyed: arrays may be released by threads that outlive static
// destruction.
Pool& pool() {
  static Pool* const p = new Pool;
  return *p;
}

}  // namespace

std::shared_ptr<uint8_t> pooledBuffer(size_t n) {
  if (n < c_pooledMinBytes) {
    return std::shared_ptr<uint8_t>(new uint8_t[n == 0 ? 1 : n], std::default_delete<uint8_t[]>());
  }
  size_t capacity = 0;
  uint8_t* data = pool().take(n, capacity);
  if (data == nullptr) {
    // Rounded up to 64 KiB, so that slightly larger requests fit later.
    capacity = (n + c_pooledMinBytes - 1) / c_pooledMinBytes * c_pooledMinBytes;
    data = new uint8_t[capacity];
  }
  return std::shared_ptr<uint8_t>(data, [capacity](uint8_t* d) { pool().give(d, capacity); });
}

size_t pooledBytes() { return pool().bytes(); }

void trimPooledBuffers() { pool().trim(); }

}  // namespace p2p
}  // namespace dev
